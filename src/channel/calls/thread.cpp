/*
 * Keeps each channel's conversation as a file of one JSON object per line and reads back rows from
 * it and from the folder's released stream. An append takes the channel's lock, scans the file for
 * the highest `seq`, writes the next row and then trims the file if it has grown too large, all
 * under that one lock. A failed write is logged and not reported to the caller, because the
 * exchange it describes has already taken place. Reads take no lock and treat an unreadable file
 * as an empty one.
 */
#include "channel/calls/thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/jsonl.hpp"
#include "channel/calls/outbox.hpp"
#include "platform/lineappend.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

// `from` is tested before `kind`, so a message from the caller is "counterparty" and only other
// messages are "agent".
std::string origin_of(std::string_view kind, std::string_view from) {
    if (from == "caller") return "counterparty";
    if (kind == "message") return "agent";
    if (kind == "trimmed") return "daemon";
    return "host";
}

// The `seq` of a whole line in the shape appends write (`{"channelId":"<id>","seq":N,...}`), read
// without parsing the line: every append scans the whole thread for the largest. Nothing for any
// other shape, which is then parsed.
std::optional<uint64_t> leading_seq(std::string_view line) {
    // Depends on `build` in `chanthread_append` setting `channelId` and `seq` first. Another key
    // order still gives the right number, but sends each line through the full parse.
    constexpr std::string_view head = "{\"channelId\":\"", key = ",\"seq\":";
    line = trim(line);
    if (!line.starts_with(head) || !line.ends_with('}')) return std::nullopt;
    line.remove_prefix(head.size());
    // Stops at a backslash as well as a quote: an id with an escape in it is left to the parser,
    // as its closing quote cannot be found by a plain search.
    const size_t quote = line.find_first_of("\"\\");
    if (quote == std::string_view::npos || line[quote] != '"') return std::nullopt;
    line.remove_prefix(quote + 1);
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // The number must be followed by a comma or brace, so 12.5 and 1e3 are turned down and not
    // read as 12 and 1. Reading `*end` stays in bounds because the line is known to end in '}'.
    if (ec != std::errc() || end == line.data() || (*end != ',' && *end != '}')) return std::nullopt;
    return v;
}

// One more than the largest unsigned `seq` of the thread's rows; 1 for none.
uint64_t next_seq(const fs::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return 1;
    uint64_t top = 0;
    for (std::string_view line : jsonl_lines(**text)) {
        if (auto seq = leading_seq(line)) {
            // The maximum, not the last row's value, so the order of the lines does not matter.
            // Rows 5, 6 and an unparsable line give 7.
            top = std::max(top, *seq);
        } else if (!trim(line).empty()) {
            if (auto row = json_parse(line)) top = std::max(top, json_u64(*row, "seq").value_or(0));
        }
    }
    return top + 1;
}

// Keeps the newest lines within the keep bound (the newest always) behind a row saying how many
// went. Runs under the channel's lock, so no append falls between the read and the replace.
void trim_thread(const fs::path& path, std::string_view id, uint64_t at) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) <= kThreadTrimBytes) return;
    auto text = plat::read_private_file(path);
    if (!text || !*text) return;
    const std::vector<std::string_view> lines = jsonl_lines(**text, true);
    uint64_t total = 0;
    size_t first = lines.size();
    // Walks back from the newest line, counting one byte more for each newline. With a bound of
    // 100 and lines of 60, 50 and 40 bytes in all, 40 + 50 fit, the 60 does not, and `first` ends
    // at 1: one line goes.
    while (first > 0) {
        const uint64_t len = lines[first - 1].size() + 1;
        // The second condition admits the newest line even if it alone exceeds the bound. Its
        // survival also lets `next_seq` carry on from the old numbering.
        if (total + len > kThreadKeepBytes && first != lines.size()) break;
        total += len;
        --first;
    }
    if (first == 0) return;
    Json trim_row = Json::object();
    trim_row["channelId"] = std::string(id);
    // Appended rows are numbered from 1, so 0 leaves the numbering untouched and marks this row as
    // outside it.
    trim_row["seq"] = 0;
    trim_row["at"] = at;
    trim_row["kind"] = "trimmed";
    trim_row["from"] = "owner";
    trim_row["dropped"] = first;
    trim_row["note"] = fmt::format("{} earlier entries were trimmed to keep this thread bounded", first);
    std::string out = json_compact(trim_row) + "\n";
    for (size_t i = first; i < lines.size(); ++i) {
        out += lines[i];
        out += '\n';
    }
    if (auto w = plat::write_private_file_atomic(path, out); !w)
        log_line(fmt::format("[chanthread] channel {}: thread trim could not be swapped in ({}) — the thread keeps "
                             "growing",
                             id, w.error().message));
}

std::vector<Json> read_values(const fs::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return {};
    return jsonl_values(**text);
}

}  // namespace

fs::path chan_thread_path(const fs::path& root, std::string_view id) {
    return chan_store_at(root).dir / fmt::format("{}.thread.jsonl", id);
}

// Returns the row as built even when it could not be stored; nothing is returned only when `extra`
// is not an object.
std::optional<Json> chanthread_append(const fs::path& root, std::string_view id, std::string_view kind,
                                      std::string_view from, const Json& extra, uint64_t at) {
    if (!extra.is_object()) {
        log_line(fmt::format("[chanthread] refusing to write a non-object {} entry on channel {}'s thread: {}", kind,
                             id, json_compact(extra)));
        return std::nullopt;
    }
    auto build = [&](uint64_t seq) {
        Json row = Json::object();
        row["channelId"] = std::string(id);
        row["seq"] = seq;
        row["at"] = at;
        row["kind"] = std::string(kind);
        row["from"] = std::string(from);
        row["origin"] = origin_of(kind, from);
        // Laid over last, so a key that `extra` shares with the fixed members replaces their
        // value.
        for (auto& [k, v] : extra.items()) row[k] = v;
        return row;
    };
    const ChannelStore store = chan_store_at(root);
    // Held to the end of the function: if it were released between `next_seq` and the append, two
    // writers could pick the same number.
    auto held = chan_lock(store, id);
    if (!held) {
        log_line(fmt::format("[chanthread] channel {}: cannot open the thread to record a {} entry ({}) — the exchange "
                             "happened and the conversation will not show it",
                             id, kind, held.error().message));
        // Without the lock the file is neither read nor written, so the real number is unknown and
        // the caller gets the row numbered 1.
        return build(1);
    }
    const fs::path path = chan_thread_path(root, id);
    Json row = build(next_seq(path));
    const std::string line = json_compact(row) + "\n";
    // Every writer of the thread holds the channel's lock: a torn tail is a dead writer's part row.
    if (auto w = plat::append_lines_at(path, line, plat::TornTail::cut); !w)
        log_line(fmt::format("[chanthread] channel {}: a {} entry from {} was NOT written to the thread ({}) — the "
                             "exchange happened and the conversation will not show it",
                             id, kind, from, w.error().message));
    trim_thread(path, id, at);
    return row;
}

std::vector<Json> chan_thread_read(const fs::path& root, std::string_view id) {
    // Checked before the id becomes part of a file name; an invalid one reads as an empty thread.
    if (!chan_id_valid(id)) return {};
    return read_values(chan_thread_path(root, id));
}

std::vector<Json> chan_thread_tail(const fs::path& root, std::string_view id, size_t n) {
    std::vector<Json> rows = chan_thread_read(root, id);
    // Drops from the front so the newest `n` remain: 10 rows with n = 3 lose the first 7, and n =
    // 0 leaves none.
    if (rows.size() > n) rows.erase(rows.begin(), rows.end() - ptrdiff_t(n));
    return rows;
}

std::vector<Json> released_rows_after(const fs::path& root, std::string_view sid, uint64_t cursor) {
    std::vector<Json> out;
    for (Json& row : read_values(released_stream_path(root))) {
        auto seq = json_u64(row, "seq");
        // The stream holds rows of several sessions, hence the `sid` test. Rows without a `seq`
        // are left out, which is what allows the sort below to dereference it unchecked.
        if (json_str(row, "sid") == sid && seq && *seq > cursor) out.push_back(std::move(row));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Json& a, const Json& b) { return *json_u64(a, "seq") < *json_u64(b, "seq"); });
    return out;
}

uint64_t released_last_seq(const fs::path& root, std::string_view sid) {
    auto rows = released_rows_after(root, sid, 0);
    // The rows come sorted, so the last holds the highest number; 0 means none, and passed back as
    // a cursor it selects from the start.
    return rows.empty() ? 0 : *json_u64(rows.back(), "seq");
}

std::string released_origin_of(std::string_view kind) {
    if (kind == "message") return "agent";
    if (kind == "progress") return "daemon";
    return "host";
}

uint64_t row_time_ms(const Json& row) {
    // `at` wins when a row has both; a row with neither gives 0 and so sorts as the oldest.
    if (auto at = json_u64(row, "at")) return *at;
    return json_u64(row, "ts").value_or(0);
}

}  // namespace tarn::channel
