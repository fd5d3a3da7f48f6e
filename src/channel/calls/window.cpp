#include "channel/calls/window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/jsonl.hpp"
#include "channel/calls/outbox.hpp"
#include "platform/lineappend.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

// Appends one line and answers the file's size after it; nothing on failure. Every writer of the
// window holds the channel's lock, so a torn tail is a dead writer's part row and is cut away.
std::optional<uint64_t> append_line(const fs::path& path, std::string_view line) {
    auto size = plat::append_lines_at(path, line, plat::TornTail::cut);
    if (!size) return std::nullopt;
    return *size;
}

// Drops events past the window span, then the oldest beyond the row ceiling; rewrites the file only
// when something went. Runs under the channel's lock.
void compact_window(const fs::path& path, std::string_view id, uint64_t calls_per_hour, uint64_t now) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return;
    std::vector<std::string_view> lines = jsonl_lines(**text);
    const size_t read = lines.size();
    const uint64_t bound = now > kWindowSpanMs ? now - kWindowSpanMs : 0;
    std::erase_if(lines, [&](std::string_view line) {
        auto row = json_parse(line);
        if (!row) return false;
        auto at = json_u64(*row, "at");
        return at && *at < bound;
    });
    const uint64_t ceiling = std::max<uint64_t>(calls_per_hour > UINT64_MAX / 4 ? UINT64_MAX : calls_per_hour * 4, 5000);
    if (lines.size() > ceiling) {
        const size_t drop = lines.size() - size_t(ceiling);
        log_line(fmt::format("channel {}: enforcement window held {} rows inside the {}h window, above the {}-row "
                             "ceiling — dropping the {} oldest. The rate limit is unaffected (the ceiling is 4x this "
                             "channel's calls_per_hour), but this channel is taking far more traffic than its "
                             "allowance explains.",
                             id, lines.size(), kWindowSpanMs / 3'600'000, ceiling, drop));
        lines.erase(lines.begin(), lines.begin() + ptrdiff_t(drop));
    }
    if (lines.size() == read) return;
    std::string out;
    for (std::string_view l : lines) {
        out += l;
        out += '\n';
    }
    if (auto w = plat::write_private_file_atomic(path, out); !w)
        log_line(fmt::format("channel {}: could not compact the enforcement window ({}); it will keep growing", id,
                             w.error().message));
}

struct Places {
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> calls;  // by `<store>/<id>`
};

Places& places() {
    static Places p;
    return p;
}

std::string place_key(const fs::path& store_dir, std::string_view id) { return (store_dir / id).string(); }

}  // namespace

size_t chan_calls_in_flight(const fs::path& store_dir, std::string_view id) {
    Places& p = places();
    std::lock_guard lock(p.mutex);
    auto it = p.calls.find(place_key(store_dir, id));
    return it == p.calls.end() ? 0 : it->second.size();
}

void chan_hold_place(const fs::path& store_dir, std::string_view id, std::string_view call_id) {
    Places& p = places();
    std::lock_guard lock(p.mutex);
    p.calls[place_key(store_dir, id)].insert(std::string(call_id));
}

void chan_drop_place(const fs::path& store_dir, std::string_view id, std::string_view call_id) {
    Places& p = places();
    std::lock_guard lock(p.mutex);
    auto it = p.calls.find(place_key(store_dir, id));
    if (it == p.calls.end()) return;
    it->second.erase(std::string(call_id));
    if (it->second.empty()) p.calls.erase(it);
}

fs::path chan_window_path(const fs::path& store_dir, std::string_view id) {
    const fs::path window = store_dir / fmt::format("{}.window.jsonl", id);
    const fs::path older = store_dir / fmt::format("{}.calls.jsonl", id);
    // link() never replaces, so a window another writer has just made is never overwritten by the
    // older file; the older name goes only once the window holds its rows.
    if (::access(window.c_str(), F_OK) != 0 && ::link(older.c_str(), window.c_str()) == 0) ::unlink(older.c_str());
    return window;
}

void chan_record_call_into(const ChannelStore& store, std::string_view id, ChannelRecord& record, const Json& event,
                           uint64_t now) {
    Json row = event.is_object() ? event : Json::object();
    row["at"] = now;
    const fs::path window = chan_window_path(store.dir, id);
    if (auto size = append_line(window, json_compact(row) + "\n"); size && *size >= kWindowCompactBytes)
        compact_window(window, id, chan_calls_per_hour(record), now);
    Json calls = Json::array({row});
    if (const Json* before = json_arr(record, "last_calls"))
        for (const Json& c : *before) {
            if (calls.size() >= kLastCallsKept) break;
            calls.push_back(c);
        }
    record["last_calls"] = std::move(calls);
}

void chan_record_call(const ChannelStore& store, std::string_view id, const Json& event, uint64_t now) {
    if (!chan_id_valid(id)) return;
    auto held = chan_lock(store, id);
    if (!held) {
        log_line(fmt::format("channel {}: a call was not recorded ({})", id, held.error().message));
        return;
    }
    auto record = chan_load_by_id(store, id);
    if (!record) return;
    chan_record_call_into(store, id, *record, event, now);
    (void)chan_save(store, *record, *held);
}

namespace {

// The record's `last_calls`, newest first: what stands for a window that cannot be read.
std::vector<Json> last_calls_of(const fs::path& store_dir, std::string_view id) {
    std::vector<Json> rows;
    if (auto record = chan_load_by_id({store_dir, ""}, id))
        if (const Json* last = json_arr(*record, "last_calls")) rows.assign(last->begin(), last->end());
    return rows;
}

// The first non-empty text member `key` of the call's rows in `rows`, newest first.
std::optional<std::string> call_field_in(const std::vector<Json>& rows, std::string_view call_id,
                                         std::string_view key) {
    for (const Json& row : rows)
        if (json_str(row, "callId") == call_id)
            if (auto v = json_str(row, key); v && !v->empty()) return v;
    return std::nullopt;
}

// Whether a row this program writes, holding `text` as a string, holds `text` as it is: nothing in
// it is one the writer escapes (quote, backslash, control bytes) or one that may stand as a \u
// escape (non-ASCII).
bool spelled_verbatim(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The window opened for reading from its end, or nothing when it is not a regular file that can
// be opened (absent, a link, anything else). Without blocking: a FIFO at the name is no window, and
// must not hold the caller.
std::optional<plat::UniqueFd> open_window(const fs::path& store_dir, std::string_view id) {
    const fs::path window = chan_window_path(store_dir, id);
    plat::UniqueFd fd(::open(window.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
}

}  // namespace

std::vector<Json> chan_recent_calls(const fs::path& store_dir, std::string_view id, size_t limit) {
    if (!chan_id_valid(id)) return {};
    std::vector<Json> rows;
    if (limit == 0) {
        auto text = plat::read_private_file(chan_window_path(store_dir, id));
        if (!text || !*text) return last_calls_of(store_dir, id);
        rows = jsonl_values(**text);
        std::reverse(rows.begin(), rows.end());
        return rows;
    }
    // The newest few are read from the window's end, however long it has grown.
    auto fd = open_window(store_dir, id);
    if (!fd) rows = last_calls_of(store_dir, id);
    else if (!jsonl_lines_backward(fd->get(), [&](std::string_view line) {
                 line = trim(line);
                 if (line.empty()) return false;
                 if (auto v = json_parse(line)) rows.push_back(std::move(*v));
                 return rows.size() >= limit;
             }))
        rows = last_calls_of(store_dir, id);
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

std::optional<std::string> chan_call_field(const fs::path& store_dir, std::string_view id, std::string_view call_id,
                                           std::string_view key) {
    if (!chan_id_valid(id)) return std::nullopt;
    auto fd = open_window(store_dir, id);
    if (!fd) return call_field_in(last_calls_of(store_dir, id), call_id, key);
    // A reply answers a recent call, so the window is read from its end and only as far back as the
    // call's newest row with the member; a line that cannot hold the id is not parsed.
    const bool prefilter = !call_id.empty() && spelled_verbatim(call_id);
    std::optional<std::string> found;
    auto scanned = jsonl_lines_backward(fd->get(), [&](std::string_view line) {
        if (prefilter && line.find(call_id) == std::string_view::npos) return false;
        line = trim(line);
        if (line.empty()) return false;
        auto row = json_parse(line);
        if (!row || json_str(*row, "callId") != call_id) return false;
        if (auto v = json_str(*row, key); v && !v->empty()) found = std::move(v);
        return found.has_value();
    });
    if (!scanned) return call_field_in(last_calls_of(store_dir, id), call_id, key);
    return found;
}

std::optional<std::string> chan_call_from(const fs::path& store_dir, std::string_view id, std::string_view call_id) {
    return chan_call_field(store_dir, id, call_id, "from");
}

std::optional<std::string> chan_call_message(const fs::path& store_dir, std::string_view id,
                                             std::string_view call_id) {
    return chan_call_field(store_dir, id, call_id, "message");
}

std::vector<OwedCall> chan_owed_calls(const fs::path& folder, std::string_view id) {
    const fs::path dir = chan_store_at(folder).dir;
    const std::vector<Json> rows = chan_recent_calls(dir, id, 0);
    std::set<std::string> answered, listed;
    for (const Json& row : rows) {
        auto call = json_str(row, "callId");
        const auto outcome = json_str(row, "outcome");
        if (call && (outcome == "replied" || outcome == "ended" ||
                     (outcome == "held" && json_str(row, "direction") == "out")))
            answered.insert(*call);
    }
    for (const Json& row : outbox_recent(folder, now_ms()))
        if (json_str(row, "channelId") == id)
            if (auto call = json_str(row, "correlationId")) answered.insert(*call);
    std::vector<OwedCall> out;
    for (const Json& row : rows) {
        auto call = json_str(row, "callId");
        if (json_str(row, "outcome") != "delivered" || !call || answered.contains(*call)) continue;
        if (!listed.insert(*call).second) continue;
        auto from = call_field_in(rows, *call, "from");
        if (!from) {
            log_line(fmt::format("[chanrelease] call {} on channel {} is unanswered but names no caller, so no "
                                 "failure can be addressed to anyone — it stays open rather than being released to "
                                 "nobody",
                                 *call, id));
            continue;
        }
        out.push_back({*call, *from, json_str(row, "callerId").value_or(""), json_str(row, "session").value_or("")});
    }
    return out;
}

void chanrelease_audit_row(const fs::path& folder, std::string_view id, const Json& row, uint64_t now) {
    if (!row.is_object()) {
        log_line(fmt::format("[chanrelease] refusing to write a non-object audit row on channel {}, because it cannot "
                             "carry the `direction` stamp the rate limiter reads: {}",
                             id, json_compact(row)));
        return;
    }
    Json out = row;
    out["direction"] = "out";
    const ChannelStore store = chan_store_at(folder);
    if (!chan_load_by_id(store, id)) {
        log_line(fmt::format("[chanrelease] wrote a reply row on channel {} but the store does not hold that channel, "
                             "so the ledger could not record it: {}",
                             id, json_compact(out)));
        return;
    }
    chan_record_call(store, id, out, now);
}

}  // namespace tarn::channel
