// The file routes of the local API: list, stat, read (whole or one byte range, optionally sealed
// end to end), mkdir, mv and rm in one session's folder or anywhere on the host, and the parted
// uploads of localapi/upload. Every path is confined to the token's root: ".." is never accepted,
// an absolute path only for the host, and a link that leads outside the root is refused. `rm` and
// `mv` act on a link itself, never on what it points to; `read` follows it.
//
// Sealed bodies are a stream of 262,144-byte chunks, each sealed under the request's content key
// for "<wid>/fs/<path>@<offset>" ("!end" appended to the last) and framed by its little-endian
// 32-bit length.
//
// Thread-safe: every file-system call runs on the blocking pool; no lock is held, so two requests
// on one path race as the file system lets them.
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
#include "foundation/keywrap.hpp"
#include "localapi/server.hpp"

namespace tarn::localapi {

inline constexpr size_t kFsChunk = 262'144;
// A sealed frame's length prefix and seal around one chunk.
inline constexpr size_t kFsFrameOverhead = 33;

// The folder that confines a request, canonical; absolute paths only for the host.
struct FsRoot {
    std::filesystem::path dir;
    bool absolute_allowed = false;
};

enum class PathErrorKind { absolute, parent, escape, io };
struct PathError {
    PathErrorKind kind;
    std::string text;  // io only
};

// The per-request content key, with what its chunk contexts name.
struct ContentKey {
    std::array<uint8_t, 32> key{};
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
// are joined to the nearest existing ancestor, which must itself lie inside the root.
std::expected<std::filesystem::path, PathError> fs_resolve_path(const FsRoot& root, std::string_view text,
                                                                bool allow_missing);
// As fs_resolve_path (the same refusals), then the path with only its directory resolved, so that
// a link named last is the link itself. Its directory must lie inside the root too.
std::expected<std::filesystem::path, PathError> fs_resolve_entry(const FsRoot& root, std::string_view text,
                                                                 bool allow_missing);
Response fs_path_error_reply(const PathError& e);
// 404 for not-found, 403 for permission denied, else 500; `code` "ENOENT" or "EIO". The error's
// own text unless `text` is given.
Response fs_io_error_reply(const std::error_code& ec, std::optional<std::string> text = std::nullopt);
// A directory (links followed) with at least one write bit set.
bool fs_dir_writable(const std::filesystem::path& p);
std::string fs_chunk_context(std::string_view wid, std::string_view path, uint64_t offset, bool last);
// The content type of a file, by its extension.
std::string_view fs_content_type(const std::filesystem::path& p);

// The `fs` family handler.
FamilyHandler file_api_handler(FileApiDeps deps);

}  // namespace tarn::localapi
