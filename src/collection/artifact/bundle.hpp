// Files inside an artifact: the media type a path is sent with, how a path goes into a URL, the
// file name of a local path, the listing of a directory whose files a creation carries, and the
// upload of one such file. The listing runs on the caller's thread; the rest is pure or one
// awaited request. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// By the text after the path's last "." (the whole path when it has none), lower-cased (ASCII):
// txt, json, csv, html, png, jpg/jpeg, pdf, zip; everything else is application/octet-stream.
std::string_view media_type_of(std::string_view path);

// The path split at "/", each segment (empty ones included) through url_encode_component, joined
// again with "/". A "\" is part of a Linux file name and is encoded (%5C), not taken for a
// separator.
std::string encode_file_path(std::string_view path);

// The last component of a local path when it has one (not "." or "..") that is valid UTF-8, else
// the path as written.
std::string file_name_of(std::string_view path);

// One file of a bundle: where it is on disk, and its path inside the artifact ("/"-separated,
// relative to the bundle directory).
struct BundleFile {
    std::filesystem::path local;
    std::string relative;

    bool operator==(const BundleFile&) const = default;
};

// The regular files under `dir`, depth first in the order the system lists each directory. Names
// beginning with "." are skipped at every level, directories included. A link that stays inside
// `dir` counts as what it points to: a link to a directory is descended and a link to a regular
// file listed under the link's own path; a link that leads out of `dir` ends the listing with
// "{link}: is a link out of the folder (to {target}) — refusing to publish what it points to".
// Every other kind of entry (and a link to nothing) is skipped. Each directory is entered once,
// known by its device and inode, so a link back up the tree ends instead of looping. An
// unreadable directory or entry ends the listing with "read {path}: {reason}".
Result<std::vector<BundleFile>> bundle_files(const std::filesystem::path& dir);

// The whole file, as bytes; "read {path}: {reason}" when it cannot be read.
Result<std::string> read_local_file(const std::filesystem::path& path);

// Reads `local` whole and PUTs it to {base}/{id}/files/{relative}, typed by media_type_of. A
// refusal reads "upload {relative} failed (HTTP {status}): {reason}", the reason being the reply's
// `error` or "upload failed".
asio::awaitable<Result<void>> creation_file_upload(ArtifactContext ctx, std::string id, std::filesystem::path local,
                                                   std::string relative);

}  // namespace tarn::collection
