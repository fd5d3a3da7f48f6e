// The verbs of `tarn artifact` that move file contents: upload (one request through the service,
// or a multipart upload whose parts go straight to presigned storage URLs), download (the bytes,
// or a presigned URL), rm-file, presign and zip. Each runs with its context already resolved and
// sends its requests one after another; a local file is read whole before it is sent and a reply
// is held whole before it is written, and a verb prints its result only once its last request has
// succeeded. Thread-safe: a run shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

asio::awaitable<Result<void>> upload_verb(ArtifactContext ctx, ParsedWords words);
asio::awaitable<Result<void>> download_verb(ArtifactContext ctx, ParsedWords words);
asio::awaitable<Result<void>> rm_file_verb(ArtifactContext ctx, ParsedWords words);
asio::awaitable<Result<void>> presign_verb(ArtifactContext ctx, ParsedWords words);
asio::awaitable<Result<void>> zip_verb(ArtifactContext ctx, ParsedWords words);

inline constexpr uint64_t kMiB = 1024 * 1024;

// The bytes of one multipart part from --part-size (whole MiB): absent, or not an unsigned whole
// number, gives 8 MiB; 5 MiB or less gives 5 MiB, the storage plane's least part but the last.
uint64_t multipart_part_size(const std::optional<std::string>& part_size_mib);

// One part for an empty file (it is sent with an empty body), else the size divided by the part
// size with any remainder counting as one more part.
uint64_t multipart_part_count(uint64_t size, uint64_t part_size);

// An etag header with every leading and trailing double quote removed.
std::string_view etag_unquoted(std::string_view etag);

}  // namespace tarn::collection
