// A channel's attachment files: the upload grants the request handler issues (`<id>.grants.json`),
// the download grants a reply's release writes (`<id>.dgrants.json`), both one compact object
// {"grants": [rows]} in the channel store; the per-call file list; the quarantine folders uploads
// are stored in; the attachment name rule; file digests; and the body stream of a download.
//
// The lock rule of the store holds here: every change of a grant file is a re-read, a change and an
// atomic replace made while the channel's lock is held (`chan_lock`), so two uploads of one call
// closing their grants at once never lose each other's `stored`. Readers take no lock.
// Pure functions and blocking file work; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"  // utc_timestamp_from_ms, the form of the times a grant's records carry
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/store.hpp"
#include "platform/process.hpp"

namespace tarn::channel {

inline constexpr uint64_t kUploadGrantLifetimeMs = 1'800'000;
inline constexpr size_t kDownloadChunk = 262'144;

// `<root>/.tarnkit/channels/<id>.grants.json`, or `.dgrants.json` for download grants. The id must
// already have passed `chan_id_valid`.
std::filesystem::path chan_grants_path(const std::filesystem::path& root, std::string_view channel_id, bool download);

// The rows of the file; none when it is missing, unreadable, not JSON or has no `grants` array, or
// when the id could not name a channel.
std::vector<Json> chan_grants_load(const std::filesystem::path& root, std::string_view channel_id, bool download);
// Writes {"grants": rows} compactly and atomically, making the store when missing. The caller holds
// the channel's lock (`held`).
Result<void> chan_grants_save(const std::filesystem::path& root, std::string_view channel_id, bool download,
                              const std::vector<Json>& rows, const ChannelLock& held);

// A row's members as the readers take them: absent or mistyped text is empty, numbers 0.
std::string grant_text(const Json& row, std::string_view key);
uint64_t grant_u64(const Json& row, std::string_view key);

// A refused attachment event for the call window: {callId, outcome, attachment, reason}.
Json chan_refused_event(std::string_view call, std::string_view outcome, std::string_view attachment,
                        std::string_view reason);

// The call's upload grant rows without `token_sha256`, each with `state` "received" (stored) or
// "awaiting_upload", sorted by `index` (stable).
std::vector<Json> chan_call_files_of(const std::vector<Json>& rows, std::string_view call_id);
std::vector<Json> chan_call_files(const std::filesystem::path& root, std::string_view channel_id,
                                  std::string_view call_id);

// `<state>/channel-uploads/<channel>/<call>`, each part cut to its first 64 letters, digits, '_'
// and '-' ("unknown" when none are left). Not created.
std::filesystem::path chan_quarantine_dir(std::string_view channel, std::string_view call);
// `NN-<safe name>` (NN the 1-based index, at least two digits; "file" when the name is not usable).
std::string chan_stored_name(uint64_t index, std::string_view name);

// The attachment name rule: the first 120 characters, with '/', '\', ':', control characters and
// U+007F..U+009F made '_', white space trimmed, leading dots removed, trimmed again; empty for a
// result that is empty or "..".
std::string chan_safe_file_name(std::string_view name);

// The file's SHA-256 in lower-case hex, read in 64 KiB pieces; the file-system error otherwise.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// The same over an open file from its first byte (its offset is not used).
Result<std::string> fd_sha256_hex(int fd);

// One state of a file's contents, told without reading them: a write, a truncation or another file
// in its place changes one of these, and the change time cannot be set back.
struct FileStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    auto operator<=>(const FileStamp&) const = default;
};
std::optional<FileStamp> fd_stamp(int fd);

// A file that stayed put this long before its read began keeps its times until it is written
// again: a write within the file system's clock tick of the last one could leave them as they were.
inline constexpr int64_t kDigestSettledNs = 2'000'000'000;
struct StampedDigest {
    std::string hex;
    FileStamp stamp;  // the state the digest is of
};
// fd_sha256_hex of an open file, and the state it was read in. The digest is remembered by that
// state for the process's lifetime once the file had settled (`settled_ns` before the read began),
// so the same unchanged file served again is not read again. A file that changed while it was read
// gives an error.
Result<StampedDigest> fd_sha256_remembered(int fd, int64_t settled_ns = kDigestSettledNs);
// The remembered digest of the file in its present state, without reading it; none when it is not known.
std::optional<StampedDigest> fd_sha256_known(int fd);

// The pieces of a download body: `length` bytes of the open file from its first byte, read on the
// blocking pool in pieces of at most 256 KiB, then an empty piece. A file that ends early ends the
// stream with "early eof"; a read failure with its error.
using ChannelBodyPieces = std::function<boost::asio::awaitable<Result<std::string>>()>;
ChannelBodyPieces chan_download_stream(std::shared_ptr<plat::UniqueFd> file, uint64_t length);

}  // namespace tarn::channel
