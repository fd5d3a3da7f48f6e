#include "channel/calls/outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "channel/admission/grants.hpp"
#include "channel/jsonl.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRecentMs = 3'600'000;
constexpr size_t kRowsOfCallWindow = 200;
constexpr size_t kAuditReplyChars = 16384;
constexpr uint64_t kGrantLifetimeMs = 86'400'000;
constexpr size_t kVouchedKept = 16;
constexpr size_t kVouchedChars = 64;

// A ledger opened for appending with its flock held until it is closed.
class LedgerFile {
public:
    static Result<LedgerFile> open_locked(const fs::path& path) {
        if (auto made = plat::create_missing_dirs(path.parent_path()); !made)
            return std::unexpected(made.error());
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(Error::from_errno());
        LedgerFile f(fd);
        int rc;
        do rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return std::unexpected(Error::from_errno());
        return f;
    }
    LedgerFile(LedgerFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    LedgerFile(const LedgerFile&) = delete;
    ~LedgerFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<std::string> read_all() const {
        struct stat st{};
        if (::fstat(fd_, &st) != 0) return std::unexpected(Error::from_errno());
        // Read straight into a buffer of the file's size: the ledger may be many megabytes.
        std::string text(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(Error::from_errno());
            if (n == 0) break;
            got += size_t(n);
        }
        text.resize(got);
        return text;
    }

    // The file's lines from the last to the first through the locked descriptor (jsonl.hpp), so
    // finding the newest rows costs the same however long the ledger has grown.
    Result<bool> lines_backward(const std::function<bool(std::string_view)>& take) const {
        return jsonl_lines_backward(fd_, take);
    }

    // Every writer of the ledger holds its flock, so a tail without a line end is a dead writer's
    // part row: it is cut away, and a write that fails part-way is taken back.
    Result<void> append(std::string_view line) const {
        if (auto r = plat::append_lines(fd_, line, plat::TornTail::cut); !r) return std::unexpected(r.error());
        return {};
    }

private:
    explicit LedgerFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// An unsigned number at the start of `s` followed by `end`; none otherwise.
std::optional<uint64_t> number_then(std::string_view& s, char end) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data() || p == s.data() + s.size() || *p != end) return std::nullopt;
    s.remove_prefix(size_t(p - s.data()) + 1);
    return v;
}

// `seq`, `ts` and whether the row is the channel's, read without parsing a line in the shape this
// module writes (`{"seq":N,"ts":T,...,"channelId":"<id>"}`), which is most of the rows the search
// for the next number passes. Nothing for any other shape, which is parsed.
struct OutboxHead {
    uint64_t seq = 0;
    uint64_t ts = 0;
    bool ours = false;
    bool dated = true;     // carries a `ts`
    bool numbered = true;  // carries a `seq`
};
std::optional<OutboxHead> outbox_head(std::string_view line, std::string_view tail) {
    constexpr std::string_view seq_key = "{\"seq\":", ts_key = "\"ts\":", to_key = "\"to\":";
    if (!line.starts_with(seq_key)) return std::nullopt;
    line.remove_prefix(seq_key.size());
    OutboxHead head;
    auto seq = number_then(line, ',');
    if (!seq || !line.starts_with(ts_key)) return std::nullopt;
    line.remove_prefix(ts_key.size());
    auto ts = number_then(line, ',');
    if (!ts || !line.starts_with(to_key) || !line.ends_with("\"}")) return std::nullopt;
    // The tail is the last member only when no other member could end like it: the ids of this
    // ledger hold no quote, so `,"channelId":"` before the final quote is that member.
    const size_t key_at = line.rfind(",\"channelId\":\"");
    if (key_at == std::string_view::npos) return std::nullopt;
    const std::string_view id = line.substr(key_at + 14, line.size() - key_at - 16);
    if (id.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    head.seq = *seq;
    head.ts = *ts;
    head.ours = id == tail;
    return head;
}

// `seq`, `ts` and channel of an outbox line: read straight off a line in the shape this module
// writes, parsed otherwise; nothing for a blank line or one that does not parse.
std::optional<OutboxHead> outbox_row_head(std::string_view line, std::string_view channel_id) {
    line = trim(line);
    if (line.empty()) return std::nullopt;
    if (auto head = outbox_head(line, channel_id)) return head;
    auto row = json_parse(line);
    if (!row || !row->is_object()) return std::nullopt;
    OutboxHead head;
    head.ours = json_str(*row, "channelId") == channel_id;
    const auto ts = json_u64(*row, "ts");
    const auto seq = json_u64(*row, "seq");
    head.ts = ts.value_or(0);
    head.seq = seq.value_or(0);
    head.dated = ts.has_value();
    head.numbered = seq.has_value();
    return head;
}

// One more than the `seq` of the channel's newest row of the last hour; 1 for none. Read from the
// end: rows are appended under the lock in time order and a channel's numbers only grow within the
// hour (they start again only after an hour without a row), so the channel's newest row holds its
// greatest number, and a row older than the hour ends the search, every row before it being older.
Result<uint64_t> outbox_next_seq(const LedgerFile& ledger, std::string_view channel_id, uint64_t now_ms) {
    const uint64_t cutoff = now_ms < kRecentMs ? 0 : now_ms - kRecentMs;
    uint64_t top = 0;
    auto scanned = ledger.lines_backward([&](std::string_view line) {
        auto head = outbox_row_head(line, channel_id);
        if (!head) return false;
        if (head->ts < cutoff) return head->dated;
        if (!head->ours || !head->numbered) return false;
        top = head->seq;
        return true;
    });
    if (!scanned) return std::unexpected(scanned.error());
    return top + 1;
}

std::string first_chars(std::string_view text, size_t n) { return std::string(utf8_prefix(text, n)); }

// The grants for the attachments, saved under the channel's lock; answers them and the list as it
// was, so a failed release can put it back.
struct GrantsMade {
    std::vector<Json> released;
    std::vector<Json> before;
};
Result<GrantsMade> grants_make(const fs::path& folder, std::string_view channel_id, std::string_view call_id,
                               const std::vector<ReleaseAttachment>& attachments, uint64_t now_ms) {
    auto held = chan_lock(chan_store_at(folder), channel_id);
    if (!held) return failf("the reply was not sent — grants failed: {}", held.error().message);
    GrantsMade made;
    made.before = chan_grants_load(folder, channel_id, true);
    std::vector<Json> rows = made.before;
    std::erase_if(rows, [&](const Json& g) { return now_ms >= grant_u64(g, "expires") + kGrantLifetimeMs; });
    uint64_t index = 0;
    for (const Json& g : rows)
        if (grant_text(g, "call") == call_id) index = std::max(index, grant_u64(g, "index") + 1);
    for (const ReleaseAttachment& a : attachments) {
        Json g = Json::object();
        g["id"] = "dl_" + hex_lower(random_bytes(5));
        g["channel"] = std::string(channel_id);
        g["call"] = std::string(call_id);
        g["index"] = index;
        g["name"] = a.declared.name;
        g["bytes"] = a.declared.bytes;
        g["media_type"] = a.declared.media_type;
        g["sha256"] = a.declared.sha256;
        g["expires"] = now_ms + kGrantLifetimeMs;
        g["stored"] = a.path.string();
        g["purpose"] = a.declared.purpose;
        Json r = Json::object();
        for (const char* k : {"id", "channel", "call", "name", "media_type", "sha256", "stored", "index", "bytes",
                              "expires"})
            r[k] = g[k];
        made.released.push_back(std::move(r));
        rows.push_back(std::move(g));
        ++index;
    }
    if (auto saved = chan_grants_save(folder, channel_id, true, rows, *held); !saved)
        return failf("the reply was not sent — grants failed: {}", saved.error().message);
    return made;
}

void grants_withdraw(const fs::path& folder, std::string_view channel_id, const std::vector<Json>& before) {
    auto held = chan_lock(chan_store_at(folder), channel_id);
    if (!held || !chan_grants_save(folder, channel_id, true, before, *held))
        log_line(fmt::format("[chanrelease] channel {}: the download grants of an answer that was not released could "
                             "not be withdrawn",
                             channel_id));
}

}  // namespace

fs::path outbox_path(const fs::path& folder) { return chan_store_at(folder).dir / "_outbox.jsonl"; }

fs::path released_stream_path(const fs::path& folder) { return chan_store_at(folder).dir / "_released.jsonl"; }

std::vector<Json> outbox_recent(const fs::path& folder, uint64_t now_ms) {
    auto text = plat::read_private_file(outbox_path(folder));
    if (!text || !*text) return {};
    std::vector<Json> rows = jsonl_values(**text);
    if (now_ms < kRecentMs) return rows;
    std::erase_if(rows, [&](const Json& row) { return json_u64(row, "ts").value_or(0) < now_ms - kRecentMs; });
    return rows;
}

std::vector<Json> outbox_rows_of_call(const fs::path& folder, std::string_view channel_id, uint64_t after,
                                      std::string_view to, std::optional<std::string_view> call, uint64_t now_ms) {
    std::vector<Json> rows = outbox_recent(folder, now_ms);
    std::erase_if(rows, [&](const Json& row) { return json_str(row, "channelId") != channel_id; });
    if (rows.size() > kRowsOfCallWindow) rows.erase(rows.begin(), rows.end() - ptrdiff_t(kRowsOfCallWindow));
    std::vector<Json> out;
    for (Json& row : rows) {
        auto seq = json_u64(row, "seq");
        if (!seq || *seq <= after) continue;
        if (call ? json_str(row, "correlationId") != *call : json_str(row, "to") != to) continue;
        row.erase("channelId");
        out.push_back(std::move(row));
    }
    return out;
}

Result<OutboxAppended> outbox_append(const fs::path& folder, std::string_view channel_id, std::string_view call_id,
                                     std::string_view to, std::string_view body,
                                     const std::vector<ReleaseAttachment>& attachments, uint64_t now_ms,
                                     const OutboxExtra& extra) {
    OutboxAppended out;
    std::vector<Json> grants_before;
    const fs::path path = outbox_path(folder);
    // Taken before the grants are made, so an answer already there makes none; let go once the
    // row is written.
    auto locked = LedgerFile::open_locked(path);
    if (!locked)
        return failf("the reply was not sent — the outbox {} could not be written: {}", path.string(),
                     locked.error().message);
    std::optional<LedgerFile> ledger(std::move(*locked));
    if (extra.once) {
        // Only a release that must not repeat reads the whole outbox; a plain reply finds its
        // number from the end.
        auto text = ledger->read_all();
        if (!text)
            return failf("the reply was not sent — the outbox {} could not be written: {}", path.string(),
                         text.error().message);
        for (const Json& row : jsonl_values(*text))
            if (json_str(row, "channelId") == channel_id && json_str(row, "correlationId") == call_id &&
                json_str(row, "to") == to && json_str(row, "body") == body) {
                out.already = true;
                out.seq = json_u64(row, "seq").value_or(0);
                return out;
            }
    }
    if (!attachments.empty()) {
        auto made = grants_make(folder, channel_id, call_id, attachments, now_ms);
        if (!made) return std::unexpected(made.error());
        out.attachments = std::move(made->released);
        grants_before = std::move(made->before);
    }

    auto written = [&]() -> Result<uint64_t> {
        auto next = outbox_next_seq(*ledger, channel_id, now_ms);
        if (!next) return std::unexpected(next.error());
        const uint64_t seq = *next;
        Json row = Json::object();
        row["seq"] = seq;
        row["ts"] = now_ms;
        row["to"] = std::string(to);
        row["body"] = std::string(body);
        row["correlationId"] = std::string(call_id);
        row["channelId"] = std::string(channel_id);
        const std::string line = json_compact(row) + "\n";
        if (auto w = ledger->append(line); !w) return std::unexpected(w.error());
        return seq;
    }();
    ledger.reset();
    if (!written) {
        if (!attachments.empty()) grants_withdraw(folder, channel_id, grants_before);
        return failf("the reply was not sent — the outbox {} could not be written: {}", path.string(),
                     written.error().message);
    }
    out.seq = *written;
    // The test build can stop here, between the outbox row and its audit row, so a test can kill a
    // reply at the one point where the ledgers disagree.
    if (test_build() && std::getenv("TARN_TEST_STOP_AFTER_OUTBOX")) ::raise(SIGSTOP);

    Json audit = Json::object();
    audit["callId"] = std::string(call_id);
    audit["from"] = std::string(to);
    audit["outcome"] = extra.outcome;
    audit["seq"] = out.seq;
    audit["attachments"] = out.attachments.size();
    audit["reply"] = first_chars(body, kAuditReplyChars);
    chanrelease_audit_row(folder, channel_id, audit, now_ms);

    if (auto record = chan_load_by_id(chan_store_at(folder), channel_id)) {
        const std::string session(trim(json_str(*record, "session").value_or("")));
        if (!session.empty()) {
            Json row = Json::object();
            row["channelId"] = std::string(channel_id);
            row["callId"] = std::string(call_id);
            row["body"] = std::string(body);
            if (extra.guardian) row["guardian"] = released_guardian_summary(*extra.guardian);
            chanrelease_append_row(folder, session, extra.kind, row, now_ms);
        }
    }

    Json thread = Json::object();
    thread["callId"] = std::string(call_id);
    thread["to"] = std::string(to);
    thread["seq"] = out.seq;
    thread["body"] = std::string(body);
    thread["attachments"] = out.attachments.size();
    thread["outcome"] = extra.outcome;
    chanthread_append(folder, channel_id, extra.kind, "owner", thread, now_ms);
    return out;
}

std::optional<Json> chanrelease_append_row(const fs::path& folder, std::string_view session_id, std::string_view kind,
                                           const Json& given, uint64_t now_ms) {
    if (!given.is_object()) {
        log_line(fmt::format("[chanrelease] refusing to write a non-object {} entry on the released stream of session "
                             "{}: {}",
                             kind, session_id, json_compact(given)));
        return std::nullopt;
    }
    Json row = given;
    for (const char* k : {"sid", "seq", "at", "kind", "origin", "final"}) row.erase(k);
    const bool settles = (kind == "message" || kind == "refused" || kind == "ended") &&
                         !trim(json_str(row, "callId").value_or("")).empty() && json_bool(row, "held") != true;
    if (row.contains("coalesced")) {
        const Json& c = row["coalesced"];
        const bool kept = kind == "progress" && c.is_number_unsigned() && c.get<uint64_t>() >= 2;
        if (!kept) {
            if (kind != "progress")
                log_line(fmt::format("[chanrelease] dropped a `coalesced` fold count from a {} entry on session      "
                                     "            {}: only `progress` rows may carry one",
                                     kind, session_id));
            row.erase("coalesced");
        }
    }
    const fs::path path = released_stream_path(folder);
    auto ledger = LedgerFile::open_locked(path);
    // The session's newest row holds its greatest number: numbers only grow, so the search from the
    // end stops there; only a session's first row reads the whole stream.
    uint64_t top = 0;
    Result<bool> scanned = fail("not read");
    if (ledger)
        scanned = ledger->lines_backward([&](std::string_view line) {
            line = trim(line);
            if (line.empty()) return false;
            auto r = json_parse(line);
            if (!r || !r->is_object() || json_str(*r, "sid") != session_id) return false;
            auto seq = json_u64(*r, "seq");
            if (seq) top = *seq;
            return seq.has_value();
        });
    Json built = Json::object();
    for (auto& [k, v] : row.items()) built[k] = v;
    built["sid"] = std::string(session_id);
    built["seq"] = top + 1;
    built["at"] = now_ms;
    built["kind"] = std::string(kind);
    built["origin"] = released_origin_of(kind);
    if (settles) built["final"] = true;
    if (!ledger || !scanned || !ledger->append(json_compact(built) + "\n"))
        log_line(fmt::format("[chanrelease] could not append a {} entry to {} — the receiver watching session {} "
                             "will not see it",
                             kind, path.string(), session_id));
    return built;
}

Json released_guardian_summary(const Json& decision) {
    Json vouched = Json::array();
    if (const Json* list = json_arr(decision, "vouched_firing"))
        for (const Json& name : *list) {
            if (vouched.size() >= kVouchedKept) break;
            if (name.is_string()) vouched.push_back(first_chars(name.get_ref<const std::string&>(), kVouchedChars));
        }
    Json s = Json::object();
    s["band"] = json_str(decision, "band").value_or("unknown");
    s["firing"] = vouched;
    s["vouched_firing"] = vouched;
    s["unavailable"] = json_bool(decision, "unavailable").value_or(false);
    return s;
}

Json chanrelease_row_view(const Json& row, std::string_view note) {
    Json payload = Json::object();
    payload["note"] = std::string(note);
    payload["original"] = row;
    Json v = Json::object();
    v["seq"] = row.is_object() ? json_u64(row, "seq").value_or(0) : 0;
    v["kind"] = "unknown";
    v["at"] = row.is_object() ? row_time_ms(row) : 0;
    v["origin"] = "host";
    v["payload"] = std::move(payload);
    return v;
}

}  // namespace tarn::channel
