// Uploads through the file routes: the body goes to a part file beside the target and is renamed
// onto it only when the client says the upload is complete, so a broken transfer never leaves a
// torn target. An upload may come in several requests (`offset`, `final`, `total`) that resume
// after a broken connection; its whole state is the part file, flushed to disk before each answer.
// Part names end in "tarnkit-part": listings hide them and the daemon's sweep removes stale ones.
//
// Thread-safe as the file routes are: no lock guards a part; distinct upload ids keep two uploads
// to one target apart. A request keeps its part open to its end and removes or publishes it only
// while the name still holds the file it wrote, so a stale request never touches a newer one's
// part; a part that is not a plain file of one name (a planted link or hard link) is never written.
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
// The part's size; 0 when it is missing, unreadable, or not a regular file of one name (a link is
// not followed, a hard link is not a part).
uint64_t fs_part_len(const std::filesystem::path& part);
// As fs_part_len, for the part named `name` in the open folder `dirfd`.
uint64_t fs_part_len_at(int dirfd, const std::string& name);

// PUT write: the request steps before it (content key, root, role) have passed; `rootfd` holds the
// root open and `rel` is the path below it (see fs_relative).
boost::asio::awaitable<Response> fs_write(const Request& req, const RouteCtx& ctx, const FsRoot& root, int rootfd,
                                          const std::filesystem::path& rel, const QueryMap& q,
                                          const std::optional<ContentKey>& key);
// GET write-status: {"success": true, "bytes": part length}.
boost::asio::awaitable<Response> fs_write_status(const FsRoot& root, int rootfd, const std::filesystem::path& rel,
                                                 const QueryMap& q);

}  // namespace tarn::localapi
