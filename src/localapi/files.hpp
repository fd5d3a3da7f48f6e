// The file routes of the local API: list, stat, read (whole or one byte range, optionally sealed
// end to end), mkdir, mv and rm in one session's folder or anywhere on the host, and the parted
// uploads of localapi/upload. Every path is confined to the token's root: ".." is never accepted,
// an absolute path only for the host, and a link that leads outside the root is refused. `rm` and
// `mv` act on a link itself, never on what it points to; `read` follows it. A relative link moves
// only where it still leads inside the root.
//
// Sealed bodies are a stream of 262,144-byte chunks, each sealed under the request's content key
// for "<wid>/fs/<path>@<offset>" ("!end" appended to the last) and framed by its little-endian
// 32-bit length.
//
// Thread-safe: every file-system call runs on the blocking pool; no lock is held, so two requests
// on one path race as the file system lets them, but never out of the root: each request holds the
// root open and opens every path beneath it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "localapi/server.hpp"
#include "platform/process.hpp"

namespace tarn::localapi {

inline constexpr size_t kFsChunk = 262'144;
// A sealed frame's length prefix and seal around one chunk.
inline constexpr size_t kFsFrameOverhead = 33;

// The folder that confines a request, canonical; absolute paths only for the host.
struct FsRoot {
    std::filesystem::path dir;
    bool absolute_allowed = false;
};

enum class PathErrorKind { absolute, parent, nul, escape, io };
struct PathError {
    PathErrorKind kind;
    std::string text;  // io only
    int err = 0;       // io only: the errno, when a system call failed
};

// The per-request content key, with what its chunk contexts name; wiped with each copy.
struct ContentKey {
    WipedKey<32> key;
    std::string wid;
    std::string path;  // the `path` parameter as decoded, "." when absent
};

// What the file routes need of the daemon.
struct FileApiDeps {
    // The live session's folder and metadata; nothing for a session that is not live.
    std::function<std::optional<std::pair<std::string, Json>>(const std::string& session_id)> session_get;
    // `sandboxes` in the state directory: a contained session's files are under <id>/workspace.
    std::filesystem::path sandboxes;
    // This machine's device key, which unwraps the content keys.
    std::function<boost::asio::awaitable<Result<DevicePrivateKey>>()> device_key;
};

// The canonical path for `text` under the root. With `allow_missing`, missing trailing components
// are joined to the nearest existing ancestor, which must itself lie inside the root. A check only:
// what it answers may be stale by the time it is used.
std::expected<std::filesystem::path, PathError> fs_resolve_path(const FsRoot& root, std::string_view text,
                                                                bool allow_missing);

// Every operation acts through folders opened beneath the request's root rather than on path
// texts checked first: a link swapped in between a check and its use still cannot lead out, since
// the kernel refuses any step of the walk that leaves the root.

// The path text below the root as its plain components ("" for the root itself), with the same
// refusals as fs_resolve_path; an absolute path (host only) is made relative to the root.
std::expected<std::filesystem::path, PathError> fs_relative(const FsRoot& root, std::string_view text);
// The root's folder, held for one request.
std::expected<plat::UniqueFd, PathError> fs_open_root(const FsRoot& root);
// `rel` opened beneath the held root with `flags` (links followed unless the flags say not; close
// on exec always added). A link with an absolute target inside the root is followed through its
// canonical form, which is itself opened beneath the root; leaving the root is the escape refusal.
std::expected<plat::UniqueFd, PathError> fs_open_beneath(const FsRoot& root, int rootfd, const std::filesystem::path& rel,
                                                         int flags);
// Where an open file or folder is, as the kernel names it.
std::optional<std::filesystem::path> fs_path_of(int fd);
// The folder `rel` beneath the held root, made with its missing parents, each made in a folder
// already opened beneath the root; the refusal to answer otherwise.
std::expected<plat::UniqueFd, Response> fs_make_dirs(const FsRoot& root, int rootfd, const std::filesystem::path& rel);

Response fs_path_error_reply(const PathError& e);
// 404 for not-found, 403 for permission denied, else 500; `code` "ENOENT" or "EIO". The error's
// own text unless `text` is given.
Response fs_io_error_reply(const std::error_code& ec, std::optional<std::string> text = std::nullopt);
std::string fs_chunk_context(std::string_view wid, std::string_view path, uint64_t offset, bool last);
// The content type of a file, by its extension.
std::string_view fs_content_type(const std::filesystem::path& p);

// The `fs` family handler.
FamilyHandler file_api_handler(FileApiDeps deps);

}  // namespace tarn::localapi
