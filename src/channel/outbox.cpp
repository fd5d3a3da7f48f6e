/*
 * Reads a folder's outbox in two steps: outbox_recent loads and parses the file and applies the
 * age limit, and outbox_rows_of_call narrows that list by channel, position and addressee. Nothing
 * is cached here, so each call reads the file again.
 */
#include "channel/outbox.hpp"

#include "channel/jsonl.hpp"
#include "channel/store.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRecentMs = 3'600'000;
constexpr size_t kRowsOfCallWindow = 200;

}  // namespace

fs::path outbox_path(const fs::path& folder) { return chan_store_at(folder).dir / "_outbox.jsonl"; }

fs::path released_stream_path(const fs::path& folder) { return chan_store_at(folder).dir / "_released.jsonl"; }

std::vector<Json> outbox_recent(const fs::path& folder, uint64_t now_ms) {
    auto text = plat::read_private_file(outbox_path(folder));
    if (!text || !*text) return {};
    std::vector<Json> rows = jsonl_values(**text);
    // Returning early keeps the unsigned subtraction below from wrapping. After that, a row
    // without a usable `ts` counts as 0, so it is dropped once `now_ms` is past the first hour.
    if (now_ms < kRecentMs) return rows;
    std::erase_if(rows, [&](const Json& row) { return json_u64(row, "ts").value_or(0) < now_ms - kRecentMs; });
    return rows;
}

std::vector<Json> outbox_rows_of_call(const fs::path& folder, std::string_view channel_id, uint64_t after,
                                      std::string_view to, std::optional<std::string_view> call, uint64_t now_ms) {
    std::vector<Json> rows = outbox_recent(folder, now_ms);
    std::erase_if(rows, [&](const Json& row) { return json_str(row, "channelId") != channel_id; });
    // The window is cut before the `seq` and call filters: of 250 rows the oldest 50 go, even if
    // they would have matched.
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

}  // namespace tarn::channel
