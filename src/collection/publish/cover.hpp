// A creation's or a collection's cover: either a local image stored as the artifact's
// "cover.png", or one the service is asked to generate. The artifact's manifest is replaced whole
// by an edit, so naming the cover reads the artifact first and sends its whole manifest back with
// `cover` set; a read that fails leaves the manifest alone. Each operation awaits its requests one after another; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// POST {base}/commit {artifact_id}; a reply holding `error` fails as "commit: {error}".
boost::asio::awaitable<Result<void>> creation_commit(ArtifactContext ctx, std::string id);

// Without a file (none or an empty path): POST {base}/{id}/cover with "{}", giving "cover:
// generated"; a refusal, a transport failure or a reply holding `error` is the error (that text
// alone for the last). With a file: uploads it as "cover.png", reads the artifact, sends its
// manifest back with `cover` "cover.png", commits, giving "cover: uploaded from {path}". A failed
// step ends the operation with its error; an uploaded file stays.
boost::asio::awaitable<Result<std::string>> creation_cover_set(ArtifactContext ctx, std::string id,
                                                               std::optional<std::filesystem::path> file);

}  // namespace tarn::collection
