#include "session/chatlog/notices.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "platform/files.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/livetable.hpp"
#include "session/send/message.hpp"
#include "session/statewriter.hpp"
#include "session/turn/compaction.hpp"

namespace tarn::session {

namespace {

constexpr int kNoticeAttempts = 4;
constexpr auto kNoticeRetryWait = std::chrono::milliseconds(150);
constexpr size_t kReplayBatch = 200;

constexpr std::string_view kHeldNoticeBanner =
    "A status notice about this session has not reached the server yet — this machine could not deliver it and is "
    "holding it on disk. It will appear in the transcript by itself as soon as the connection recovers. Nothing is "
    "lost, and do NOT start a new session: that would leave it behind.";
constexpr std::string_view kNoticeLostSignedOut =
    "This session is encrypted, but this machine is signed out or its credential is being refused, so a status "
    "notice about this session — including any report that a turn ended early — is missing from the transcript. Run "
    "`tarn login` on this machine; the session recovers on its own. Do NOT start a new session: nothing is lost.";
constexpr std::string_view kNoticeLostOther =
    "This session is encrypted, but this machine could not write to it, so a status notice about this session — "
    "including any report that a turn ended early — is missing from the transcript. Check this machine's logs, and "
    "start a new session (its key will include this machine).";

std::string spool_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::span<const uint8_t> spool_bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The payload that goes to the log for an unsealed entry: sealed with the session's key, or the
// text itself for a session without one.
Result<std::pair<std::string, std::optional<std::string>>> spool_seal_text(const SealedLog& log,
                                                                            std::string_view text) {
    if (!log.key) return std::pair{std::string(text), std::optional<std::string>()};
    auto box = e2e_seal(log.key->bytes, spool_bytes_of(text), log.context);
    if (!box) return fail(box.error().error());
    return std::pair{std::string(box->begin(), box->end()), std::optional<std::string>("e2e")};
}

// One spool line as a held row; nothing for a line that cannot be replayed.
std::optional<HeldRow> held_row_parse(std::string_view line) {
    auto j = json_parse(line);
    if (!j || !j->is_object()) return std::nullopt;
    auto id = json_str(*j, "id");
    auto b64 = json_str(*j, "b64");
    if (!id || !b64) return std::nullopt;
    auto bytes = base64_decode(*b64);
    if (!bytes) return std::nullopt;
    HeldRow row;
    row.id = std::move(*id);
    row.enc = json_str(*j, "enc");
    row.payload.assign(bytes->begin(), bytes->end());
    auto raw = j->find("raw");
    row.raw = raw != j->end() && raw->is_boolean() && raw->get<bool>();
    return row;
}

std::unexpected<Error> spool_errno_fail(const std::filesystem::path& spool, int err) {
    return failf("{}: {}", spool.string(), spool_errno_text(err));
}

Result<void> spool_pread_all(const std::filesystem::path& spool, int fd, char* into, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t got = ::pread(fd, into, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return spool_errno_fail(spool, errno);
        if (got == 0) return failf("{}: the file ended early", spool.string());
        into += got;
        n -= size_t(got);
        at += uint64_t(got);
    }
    return {};
}

// Writes all of `bytes` at the end of the file; on any failure the file is cut back to `size`, its
// length before, so a failed write leaves nothing behind.
Result<void> spool_write_whole(const std::filesystem::path& spool, int fd, uint64_t size, std::string_view bytes) {
    std::string_view left = bytes;
    int err = 0;
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        left.remove_prefix(size_t(n));
    }
    // A row counts as held only once it is on the disk.
    if (err == 0 && ::fdatasync(fd) != 0) err = errno;
    if (err == 0) return {};
    (void)::ftruncate(fd, off_t(size));
    return spool_errno_fail(spool, err);
}

// A last line without its line end was torn by a write that failed part-way or a process that
// died in it; the next row must not be glued to it. A torn line that still reads as a whole row
// gets its line end; anything else is cut back to the last line end. The file's new length.
Result<uint64_t> spool_mend_torn(const std::filesystem::path& spool, int fd, uint64_t size) {
    if (size == 0) return size;
    char last = 0;
    if (auto r = spool_pread_all(spool, fd, &last, 1, size - 1); !r) return fail(r.error());
    if (last == '\n') return size;
    uint64_t line_end = 0;
    char buf[8192];
    for (uint64_t end = size; end > 0 && line_end == 0;) {
        const size_t n = size_t(std::min<uint64_t>(sizeof buf, end));
        if (auto r = spool_pread_all(spool, fd, buf, n, end - n); !r) return fail(r.error());
        for (size_t i = n; i-- > 0;)
            if (buf[i] == '\n') {
                line_end = end - n + i + 1;
                break;
            }
        end -= n;
    }
    std::string tail(size_t(size - line_end), '\0');
    if (auto r = spool_pread_all(spool, fd, tail.data(), tail.size(), line_end); !r) return fail(r.error());
    if (held_row_parse(tail)) {
        if (auto w = spool_write_whole(spool, fd, size, "\n"); !w) return fail(w.error());
        return size + 1;
    }
    if (::ftruncate(fd, off_t(line_end)) != 0) return spool_errno_fail(spool, errno);
    return line_end;
}

// Rewrites the spool without its first `drop` non-blank lines; removes it when none is left.
Result<void> spool_advance(const std::filesystem::path& spool, size_t drop) {
    auto text = plat::read_private_file(spool);
    if (!text) return fail(text.error());
    std::string rest;
    size_t skipped = 0;
    for (const auto& line : split(text->value_or(""), '\n')) {
        if (trim(line).empty()) continue;
        if (skipped < drop) {
            ++skipped;
            continue;
        }
        rest += line;
        rest += '\n';
    }
    std::error_code ec;
    if (rest.empty()) {
        std::filesystem::remove(spool, ec);
        if (ec) return fail(ec.message());
        return {};
    }
    // Flushed and renamed into place: a crash mid-rewrite must not tear the rows still held.
    if (auto w = plat::write_private_file_atomic(spool, rest); !w) return fail(w.error());
    return {};
}

// The locks of one step on a session's spool: the session's own, then the manager's for the step.
struct SpoolStep {
    KeyedLocks::Guard own;
    AsyncLock::Guard step;
};
asio::awaitable<SpoolStep> spool_step(const ManagerHandle& m, const std::string& session_id) {
    auto own = co_await m->spool_locks.lock(session_id);
    auto step = co_await m->spool_lock.lock();
    co_return SpoolStep{std::move(own), std::move(step)};
}

// Marks a session's spool as being replayed for as long as it lives; `owned` is false when another
// replay of that session was already at work.
class SpoolReplayClaim {
public:
    SpoolReplayClaim(SessionManager& m, std::string session_id) : m_(m), session_id_(std::move(session_id)) {
        std::lock_guard lock(m_.spool_replay_mu);
        owned_ = m_.spool_replaying.insert(session_id_).second;
    }
    SpoolReplayClaim(const SpoolReplayClaim&) = delete;
    SpoolReplayClaim& operator=(const SpoolReplayClaim&) = delete;
    ~SpoolReplayClaim() {
        if (!owned_) return;
        std::lock_guard lock(m_.spool_replay_mu);
        m_.spool_replaying.erase(session_id_);
    }
    bool owned() const { return owned_; }

private:
    SessionManager& m_;
    std::string session_id_;
    bool owned_ = false;
};

// Appends one row to the session's spool under its lock and says so in the log.
asio::awaitable<bool> spool_hold(const ManagerHandle& m, const std::string& session_id, const std::string& idem,
                                 const std::string& payload, const std::optional<std::string>& enc, bool raw) {
    auto guard = co_await spool_step(m, session_id);
    const auto spool = chat_spool_path(m->state_dir, session_id);
    if (auto r = chat_spool_append(spool, idem, payload, enc, raw); !r) {
        log_line(fmt::format("[tarnkit:agent] {}: line LOST — {} AND the row could not be held (idem {}): {}",
                             session_id, raw ? "the key lookup was unreachable" : "the transport budget was spent",
                             idem, r.error().message));
        co_return false;
    }
    const size_t waiting = chat_spool_read(spool).size();
    if (raw)
        log_line(fmt::format("[tarnkit:agent] {}: chat row HELD UNSEALED after the key lookup could not be reached "
                             "(idem {}) — it is sealed and replayed when the Doc is back; {} row(s) waiting",
                             session_id, idem, waiting));
    else
        log_line(fmt::format("[tarnkit:agent] {}: chat row HELD on disk after the transport budget was spent (idem "
                             "{}) — it replays when the Log is reachable; {} row(s) waiting",
                             session_id, idem, waiting));
    co_return true;
}

std::string_view notice_lost_banner(std::string_view last_error) {
    return credential_refused(last_error) ? kNoticeLostSignedOut : kNoticeLostOther;
}

}  // namespace

std::filesystem::path chat_spool_path(const std::filesystem::path& state_dir, std::string_view session_id) {
    return path_below(state_dir, {"sessions", safe_name(session_id), "unsent-chat.jsonl"});
}

Result<void> chat_spool_append(const std::filesystem::path& spool, std::string_view id, std::string_view payload,
                               const std::optional<std::string>& enc, bool raw) {
    if (auto made = plat::create_missing_dirs(spool.parent_path()); !made) return fail(made.error());
    Json row = Json::object();
    row["id"] = std::string(id);
    row["enc"] = enc ? Json(*enc) : Json(nullptr);
    row["b64"] = base64_encode(spool_bytes_of(payload));
    row["raw"] = raw;
    auto text = json_compact_strict(row);
    if (!text) return fail(text.error());
    *text += '\n';

    int fd = ::open(spool.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return spool_errno_fail(spool, errno);
    ::fchmod(fd, 0600);
    auto appended = [&]() -> Result<void> {
        // The callers' spool lock covers one daemon; this covers anything else writing the file.
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return spool_errno_fail(spool, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return spool_errno_fail(spool, errno);
        const uint64_t size = uint64_t(st.st_size);
        if (size >= kChatSpoolCap)
            return failf("the unsent-chat spool is full ({} bytes, cap {}) — this row cannot be held and is lost",
                         size, kChatSpoolCap);
        auto mended = spool_mend_torn(spool, fd, size);
        if (!mended) return fail(mended.error());
        return spool_write_whole(spool, fd, *mended, *text);
    }();
    if (::close(fd) != 0 && appended) return spool_errno_fail(spool, errno);
    return appended;
}

std::vector<HeldRow> chat_spool_read(const std::filesystem::path& spool) {
    std::vector<HeldRow> rows;
    auto text = plat::read_private_file(spool);
    if (!text || !*text) return rows;
    for (const auto& line : split(**text, '\n')) {
        if (trim(line).empty()) continue;
        if (auto row = held_row_parse(line)) rows.push_back(std::move(*row));
    }
    return rows;
}

bool key_material_unreachable(std::string_view error) {
    return error.find("could not reach the key material") != std::string_view::npos;
}

bool credential_refused(std::string_view error) {
    // Matched without regard to case: servers and libraries spell the status line both ways.
    static constexpr std::array<std::string_view, 7> kWords = {
        "not logged in",           "could not read this workspace's keys",
        "tarn login",              "jwt expired",
        "authentication required", "http 401",
        "401 unauthorized",
    };
    const std::string lower = to_lower_ascii(error);
    for (auto w : kWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

asio::awaitable<Result<mesh::LogHandle>> chat_log_reopen(ManagerHandle m, std::string session_id) {
    co_return co_await m->logs.get(chat_log_name(session_id));
}

asio::awaitable<bool> chat_row_hold(ManagerHandle m, std::string session_id, std::string idem, std::string payload,
                                    std::optional<std::string> enc) {
    co_return co_await spool_hold(m, session_id, idem, payload, enc, false);
}

asio::awaitable<bool> chat_row_hold_unsealed(ManagerHandle m, std::string session_id, std::string idem,
                                             std::string entry_text) {
    const std::optional<std::string> no_enc;  // sealed at replay, so it has no tag yet
    const bool held = co_await spool_hold(m, session_id, idem, entry_text, no_enc, true);
    if (held) co_await encryption_error_set(m, session_id, std::string(kHeldNoticeBanner));
    co_return held;
}

asio::awaitable<size_t> chat_spool_replay(ManagerHandle m, std::string session_id) {
    const auto spool = chat_spool_path(m->state_dir, session_id);
    std::error_code ec;
    if (!std::filesystem::exists(spool, ec)) co_return 0;
    // One replay of a session at a time; the lock is taken only around the file steps, so holds go
    // on while the rows travel. Holds only add lines at the end, and no other replay runs, so the
    // first lines are still the ones replayed when the spool is advanced.
    SpoolReplayClaim claim(*m, session_id);
    if (!claim.owned()) co_return 0;
    std::vector<HeldRow> rows;
    {
        auto guard = co_await spool_step(m, session_id);
        rows = chat_spool_read(spool);
    }
    if (rows.empty()) co_return 0;
    auto conn = co_await chat_log_reopen(m, session_id);
    if (!conn) {
        log_line(fmt::format("[tarnkit:agent] {}: still cannot reach the Log to replay {} held chat row(s): {}",
                             session_id, rows.size(), conn.error().message));
        co_return 0;
    }
    const std::string subject = chat_log_subject(m->workspace, session_id);
    // Looked up once per replay, at the first raw row.
    std::optional<SealedLog> keyed;
    size_t appended = 0;
    for (size_t i = 0; i < rows.size() && i < kReplayBatch; ++i) {
        const HeldRow& row = rows[i];
        std::string bytes = row.payload;
        std::optional<std::string> enc = row.enc;
        if (row.raw) {
            if (!keyed) {
                auto got = co_await session_dek_get(m, session_id);
                if (!got) {
                    log_line(fmt::format("[tarnkit:agent] {}: still cannot reach the keys to seal held row {} ({}) — "
                                         "the rest stay held",
                                         session_id, row.id, got.error().message));
                    break;
                }
                keyed = std::move(*got);
            }
            auto sealed = spool_seal_text(*keyed, row.payload);
            if (!sealed) {
                log_line(fmt::format("[tarnkit:agent] {}: held row {} cannot be sealed ({}) — refusing to append "
                                     "PLAINTEXT to an encrypted log; it stays held",
                                     session_id, row.id, sealed.error().message));
                break;
            }
            bytes = std::move(sealed->first);
            enc = std::move(sealed->second);
        }
        auto r = co_await mesh::log_append(*conn, row.id, subject, enc, std::move(bytes));
        if (!r) {
            log_line(fmt::format("[tarnkit:agent] {}: replay stopped at held row {} of {} ({}) — the rest stay held",
                                 session_id, i + 1, rows.size(), r.error().message));
            break;
        }
        ++appended;
    }
    if (appended == 0) co_return 0;
    size_t waiting = 0;
    {
        auto guard = co_await spool_step(m, session_id);
        if (auto r = spool_advance(spool, appended); !r)
            log_line(fmt::format("[tarnkit:agent] {}: replayed {} held chat row(s) but could not advance the spool "
                                 "({}) — they will be re-appended and deduped",
                                 session_id, appended, r.error().message));
        waiting = chat_spool_read(spool).size();
    }
    log_line(fmt::format("[tarnkit:agent] {}: replayed {} held chat row(s) into the Log; {} still waiting", session_id,
                         appended, waiting));
    if (waiting > 0)
        co_await encryption_error_set(m, session_id, std::string(kHeldNoticeBanner));
    else
        co_await encryption_error_clear(m, session_id);
    co_return appended;
}

bool encryption_error_mark(SessionManager& m, const std::string& session_id) {
    std::lock_guard lock(m.banner_mu);
    return !m.encryption_error_sessions.insert(session_id).second;
}

asio::awaitable<void> encryption_error_set(ManagerHandle m, std::string session_id, std::string text) {
    if (encryption_error_mark(*m, session_id)) co_return;
    Json patch = Json::object();
    patch["encryptionError"] = std::move(text);
    co_await session_touch_activity(m, session_id, std::move(patch));
}

asio::awaitable<void> encryption_error_clear(ManagerHandle m, std::string session_id) {
    bool ours = false;
    bool first_look = false;
    {
        std::lock_guard lock(m->banner_mu);
        ours = m->encryption_error_sessions.erase(session_id) > 0;
        first_look = m->stale_error_checked.insert(session_id).second;
    }
    if (!ours) {
        if (!first_look) co_return;
        if (!co_await encryption_error_present(m, session_id)) co_return;
        log_line(fmt::format("[tarnkit:agent] {}: clearing a stale encryptionError left by an earlier daemon — this "
                             "session's chat log is writable again",
                             session_id));
    }
    Json patch = Json::object();
    patch["encryptionError"] = "";
    co_await session_doc_write_state(m, session_id, std::move(patch), "pump.doc");
}

asio::awaitable<bool> encryption_error_present(ManagerHandle m, std::string session_id) {
    auto conn = co_await m->docs.get("session-" + session_id);
    if (!conn) co_return false;
    auto doc = co_await mesh::doc_get(std::move(*conn));
    if (!doc || !doc->first.is_object()) co_return false;
    auto it = doc->first.find("encryptionError");
    if (it == doc->first.end() || it->is_null()) co_return false;
    co_return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

asio::awaitable<void> session_notice_post(ManagerHandle m, std::string session_id, std::string message,
                                          std::string level, std::optional<std::string> details) {
    // Nobody reads a deleted session's chat: the notice is neither sent nor held for later.
    if (session_deleted(*m, session_id)) co_return;
    Json entry = chat_entry_build(random_id10(), std::nullopt, now_ms(), session_notice_row(message, level, details));
    const std::string id = entry.value("id", "");
    const std::string subject = chat_log_subject(m->workspace, session_id);
    std::optional<SealedValue> payload;
    std::string last_error;
    for (int n = 1; n <= kNoticeAttempts; ++n) {
        if (n > 1) co_await sleep_for(kNoticeRetryWait);
        payload.reset();
        std::string label;
        bool retry = true;
        auto log = co_await session_dek_get(m, session_id);
        if (!log) {
            label = "chat-event log";
            last_error = log.error().message;
            retry = key_material_unreachable(last_error);
        } else if (auto sealed = log_value_seal(*log, entry); !sealed) {
            label = "chat-event seal";
            last_error = sealed.error().message;
            retry = false;
        } else {
            payload = std::move(*sealed);
            auto conn = co_await chat_log_reopen(m, session_id);
            if (!conn) {
                label = "chat-event log reopen";
                last_error = conn.error().message;
            } else {
                auto r = co_await mesh::log_append(*conn, id, subject, payload->enc, payload->bytes);
                if (r) {
                    co_await chat_spool_replay(m, session_id);
                    co_return;
                }
                label = "chat-event";
                last_error = r.error().message;
            }
        }
        log_line(fmt::format("[tarnkit:loop] {} {}: NOT recorded (attempt {}/{}): {}", label, session_id, n,
                             kNoticeAttempts, last_error));
        if (!retry) break;
    }

    std::string lost_banner(notice_lost_banner(last_error));
    if (payload) {
        const bool held = co_await chat_row_hold(m, session_id, id, payload->bytes, payload->enc);
        std::string banner = held ? std::string(kHeldNoticeBanner) : lost_banner;
        co_await encryption_error_set(m, session_id, std::move(banner));
        co_return;
    }
    // The unsealed hold sets its own banner.
    if (auto text = json_compact_strict(entry)) {
        const bool held = co_await chat_row_hold_unsealed(m, session_id, id, std::move(*text));
        if (held) co_return;
    }
    co_await encryption_error_set(m, session_id, std::move(lost_banner));
}

std::optional<std::string> turn_end_notice_take(SessionManager& m, const std::string& session_id) {
    return m.tables.turn_end_notices.remove(session_id);
}

}  // namespace tarn::session
