// Uploads through the file routes: the body goes to a part file beside the target and is renamed
// onto it only when the client says the upload is complete, so a broken transfer never leaves a
// torn target. An upload may come in several requests (`offset`, `final`, `total`) that resume
// after a broken connection; its whole state is the part file, flushed to disk before each answer.
// Part names end in "tarnkit-part": listings hide them and the daemon's sweep removes stale ones.
//
// Thread-safe as the file routes are: no lock guards a part; distinct upload ids keep two uploads
// to one target apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "localapi/files.hpp"
#include "localapi/server.hpp"

namespace tarn::localapi {

using QueryMap = std::map<std::string, std::string>;

// The `upload` parameter's ASCII letters, digits and dashes, at most 64; nothing when none.
std::optional<std::string> fs_upload_id(const QueryMap& q);
// "<target name>.<id>.tarnkit-part", or "<target name>.tarnkit-part" without an id, beside the target.
std::filesystem::path fs_part_path(const std::filesystem::path& target, const std::optional<std::string>& id);
// The part's size; 0 when it is missing or unreadable.
uint64_t fs_part_len(const std::filesystem::path& part);

// PUT write: the request steps before it (content key, root, role) have passed.
boost::asio::awaitable<Response> fs_write(const Request& req, const RouteCtx& ctx, const FsRoot& root, const QueryMap& q,
                                          const std::optional<ContentKey>& key);
// GET write-status: {"success": true, "bytes": part length}.
boost::asio::awaitable<Response> fs_write_status(const FsRoot& root, const QueryMap& q);

}  // namespace tarn::localapi
