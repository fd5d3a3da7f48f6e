// The files a reply offers, declared before anything is released: each must be a non-empty regular
// file within the channel's attachment policy, under a safe name, with a media type inferred from
// that name's extension and the SHA-256 of its bytes. Only names, sizes, types and digests are
// judged; a file's contents are read only to hash them. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::channel {

inline constexpr size_t kPurposeMax = 600;

struct Declared {
    std::string name;
    std::string media_type;
    uint64_t bytes = 0;
    std::string sha256;
    std::string purpose;
};

// The media type of a (safe) file name by its extension; `application/octet-stream` for any other.
std::string chan_media_type_for(std::string_view name);

// Every path declared, in order, each with the path it was made from; or the first refusal, naming
// the path as it was typed. Nothing is written.
Result<std::vector<std::pair<Declared, std::filesystem::path>>> chan_declare_files(
    const Json& record, const std::vector<std::string>& paths, std::string_view note);

}  // namespace tarn::channel
