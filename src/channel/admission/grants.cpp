/*
 * Keeps a channel's attachment grants as JSON rows in the channel store, builds the names and
 * folders for received files, and hashes and streams file bytes. Grant files come in two kinds,
 * upload and download; loading takes no lock here, while saving demands the channel's held lock.
 * Digests are remembered process-wide under the file's stamp, in a map guarded by one mutex. A
 * download first asks for a known digest, reads the file only if there is none, and then streams
 * from that same descriptor.
 */
#include "channel/admission/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDigestPiece = 65'536;
constexpr size_t kSegmentMax = 64;
constexpr size_t kNameMax = 120;

// Dropping everything but ASCII letters, digits, `_` and `-` means no separator or dot survives,
// so a segment stays one folder name: `a/../b` becomes `ab`. The limit counts kept characters, not
// input ones.
std::string quarantine_segment(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (out.size() == kSegmentMax) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += c;
    }
    return out.empty() ? "unknown" : out;
}

// The code point of the UTF-8 sequence at `s[i]` and its length; a byte outside a sequence is
// itself, one long.
std::pair<uint32_t, size_t> next_char(std::string_view s, size_t i) {
    const std::string_view one = utf8_prefix(s.substr(i), 1);
    const auto* b = reinterpret_cast<const unsigned char*>(one.data());
    // Two-byte sequences are decoded because the C1 controls live there: C2 85 gives 0x02 << 6 |
    // 0x05 = 0x85, which the file name filter replaces.
    if (one.size() == 2) return {uint32_t(b[0] & 0x1F) << 6 | (b[1] & 0x3F), 2};
    if (one.size() <= 1) return {b[0], 1};
    return {0x100, one.size()};  // longer sequences are never replaced
}

}  // namespace

fs::path chan_grants_path(const fs::path& root, std::string_view channel_id, bool download) {
    return chan_store_at(root).dir / fmt::format("{}.{}", channel_id, download ? "dgrants.json" : "grants.json");
}

// An invalid id, a missing or unreadable file, and text that does not parse or has no `grants`
// array all give an empty list; a caller cannot tell them apart.
std::vector<Json> chan_grants_load(const fs::path& root, std::string_view channel_id, bool download) {
    if (!chan_id_valid(channel_id)) return {};
    auto text = plat::read_private_file(chan_grants_path(root, channel_id, download));
    if (!text || !*text) return {};
    auto parsed = json_parse(**text);
    if (!parsed) return {};
    const Json* rows = json_arr(*parsed, "grants");
    if (!rows) return {};
    return {rows->begin(), rows->end()};
}

// Replaces the whole file, so `rows` must be the complete list, not just the changed grants. The
// lock has to match both the channel id and this root's store directory; a lock on the same id in
// another folder is refused.
Result<void> chan_grants_save(const fs::path& root, std::string_view channel_id, bool download,
                              const std::vector<Json>& rows, const ChannelLock& held) {
    if (!chan_id_valid(channel_id) || held.id() != channel_id || held.dir() != chan_store_at(root).dir)
        return failf("the grants of channel {} were about to be saved without its lock", channel_id);
    Json file = Json::object();
    file["grants"] = Json(rows);
    if (auto made = plat::create_missing_dirs(held.dir()); !made) return fail(made.error());
    return plat::write_private_file_atomic(chan_grants_path(root, channel_id, download), json_compact(file));
}

// An absent field reads as empty text or 0, and callers lean on that: a download row without
// `expires` counts as expired, and one without `sha256` matches no digest.
std::string grant_text(const Json& row, std::string_view key) { return json_str(row, key).value_or(""); }
uint64_t grant_u64(const Json& row, std::string_view key) { return json_u64(row, key).value_or(0); }

Json chan_refused_event(std::string_view call, std::string_view outcome, std::string_view attachment,
                        std::string_view reason) {
    Json e = Json::object();
    e["callId"] = std::string(call);
    e["outcome"] = std::string(outcome);
    e["attachment"] = std::string(attachment);
    e["reason"] = std::string(reason);
    return e;
}

std::vector<Json> chan_call_files_of(const std::vector<Json>& rows, std::string_view call_id) {
    std::vector<Json> out;
    for (const Json& row : rows) {
        if (!row.is_object() || grant_text(row, "call") != call_id) continue;
        Json file = row;
        // Works on a copy of the row: the upload token's hash is left out of what callers see,
        // while the stored grant keeps it.
        file.erase("token_sha256");
        file["state"] = grant_text(row, "stored").empty() ? "awaiting_upload" : "received";
        out.push_back(std::move(file));
    }
    // Stable, so rows sharing an index, or lacking one and read as 0, keep their order from the
    // grants file.
    std::stable_sort(out.begin(), out.end(),
                     [](const Json& a, const Json& b) { return grant_u64(a, "index") < grant_u64(b, "index"); });
    return out;
}

std::vector<Json> chan_call_files(const fs::path& root, std::string_view channel_id, std::string_view call_id) {
    return chan_call_files_of(chan_grants_load(root, channel_id, false), call_id);
}

fs::path chan_quarantine_dir(std::string_view channel, std::string_view call) {
    return home_dir() / "channel-uploads" / quarantine_segment(channel) / quarantine_segment(call);
}

// The one-based prefix keeps equally named attachments of one call apart: index 0 with
// `report.pdf` gives `01-report.pdf`. Two digits is a minimum width, so index 99 gives `100-`.
std::string chan_stored_name(uint64_t index, std::string_view name) {
    std::string safe = chan_safe_file_name(name);
    return fmt::format("{:02}-{}", index + 1, safe.empty() ? "file" : safe);
}

// Cuts by characters rather than bytes, so a multi-byte sequence is not split. `../../etc/passwd`
// first becomes `.._.._etc_passwd`, then loses its leading dots and ends as `_.._etc_passwd`. An
// empty result means nothing usable was left, and the caller must supply a name.
std::string chan_safe_file_name(std::string_view name) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < name.size() && chars < kNameMax; ++chars) {
        auto [cp, len] = next_char(name, i);
        const bool replaced = cp == '/' || cp == '\\' || cp == ':' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (replaced) out += '_';
        else out.append(name.substr(i, len));
        i += len;
    }
    std::string_view t = trim_unicode(out);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    t = trim_unicode(t);
    // `..` can still turn up after the dots are stripped: `. ..` loses its first dot, and the
    // second trim then removes the space.
    if (t.empty() || t == "..") return {};
    return std::string(t);
}

Result<std::string> fd_sha256_hex(int fd) {
    Sha256Stream digest;
    std::string piece(kDigestPiece, '\0');
    off_t at = 0;
    for (;;) {
        // Reads at an explicit offset, leaving the descriptor's own position alone, so the same
        // descriptor can be hashed and streamed in any order.
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
        if (n == 0) break;
        digest.update(std::string_view(piece.data(), size_t(n)));
        at += n;
    }
    return digest.finish_hex();
}

// Change time is included besides modification time because a program can set the latter back
// after a write, which itself updates the former.
std::optional<FileStamp> fd_stamp(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                     int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// Digests of files this process read whole, by the state they were read in. Bounded: past the
// bound it starts afresh, which costs a read per file and nothing else.
constexpr size_t kRememberedMax = 256;
// Guards `remembered`. It is held for lookups and inserts only, not while a file is read, so a
// long hash does not block other downloads.
std::mutex remembered_mutex;
std::map<FileStamp, std::string> remembered;

int64_t wall_clock_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Never reads file contents. None covers both a failed stat and an unknown digest; a changed file
// has a new stamp and so misses.
std::optional<StampedDigest> fd_sha256_known(int fd) {
    const auto now = fd_stamp(fd);
    if (!now) return std::nullopt;
    std::lock_guard lock(remembered_mutex);
    if (auto it = remembered.find(*now); it != remembered.end()) return StampedDigest{it->second, *now};
    return std::nullopt;
}

// Returns the digest with the stamp it was read under. Whether it is also remembered depends on
// how long the file had been unchanged when reading began.
Result<StampedDigest> fd_sha256_remembered(int fd, int64_t settled_ns) {
    const auto before = fd_stamp(fd);
    if (!before) return fail(std::error_code(errno, std::generic_category()).message());
    {
        std::lock_guard lock(remembered_mutex);
        if (auto it = remembered.find(*before); it != remembered.end()) return StampedDigest{it->second, *before};
    }
    const int64_t began = wall_clock_ns();
    auto hex = fd_sha256_hex(fd);
    if (!hex) return fail(hex.error());
    // A failed second stat yields no stamp, which also differs from `before`, so that digest is
    // refused too.
    if (fd_stamp(fd) != before) return fail("the file changed while it was read");
    // Timestamps have limited resolution, so a write soon after the last one might leave the stamp
    // unchanged. With `settled_ns` at 2,000,000,000, a file touched one second before the read is
    // hashed and returned but not remembered.
    if (began - std::max(before->mtime_ns, before->ctime_ns) >= settled_ns) {
        std::lock_guard lock(remembered_mutex);
        if (remembered.size() >= kRememberedMax) remembered.clear();
        remembered.emplace(*before, *hex);
    }
    return StampedDigest{std::move(*hex), *before};
}

Result<std::string> file_sha256_hex(const fs::path& path) {
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(std::error_code(errno, std::generic_category()).message());
    return fd_sha256_hex(fd.get());
}

// Each call yields the next piece; an empty string marks the end. Copies of the callable share one
// `sent` counter and keep the descriptor open. Await one piece at a time and keep the callable
// alive meanwhile, since the coroutine reads its captures from it.
ChannelBodyPieces chan_download_stream(std::shared_ptr<plat::UniqueFd> file, uint64_t length) {
    auto sent = std::make_shared<uint64_t>(0);
    return [file = std::move(file), length, sent]() -> boost::asio::awaitable<Result<std::string>> {
        if (*sent >= length) co_return std::string();
        const size_t want = size_t(std::min<uint64_t>(kDownloadChunk, length - *sent));
        auto read = [&]() -> Result<std::string> {
            std::string piece(want, '\0');
            size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(file->get(), piece.data() + got, want - got, off_t(*sent + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
                // The length was promised in the response header, so a file that ends sooner is an
                // error, not a normal end. Bytes beyond `length` are not sent.
                if (n == 0) return fail("early eof");
                got += size_t(n);
            }
            return piece;
        };
        auto piece = co_await run_blocking(read);
        // Advances only after a full piece, so a failed read leaves the offset where it was.
        if (piece) *sent += piece->size();
        co_return piece;
    };
}

}  // namespace tarn::channel
