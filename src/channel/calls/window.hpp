// A channel's call window: `<id>.window.jsonl` in its store (older name `<id>.calls.jsonl`), one
// compact JSON row per event of a call, oldest first, read to enforce `calls_per_hour` and to list
// recent calls; and the record's `last_calls`, the newest 20 for quick display. Recording holds the
// channel's lock (store.hpp) across the append, a compaction and the `last_calls` save, so neither a
// compaction nor a concurrent save drops another writer's row. Readers take no lock. Nothing here
// fails as a call: failures are logged or, where a record of an exchange is best effort, swallowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

// A window file at or above this size is compacted after an append.
inline constexpr uint64_t kWindowCompactBytes = 524'288;
// Events older than this are dropped by a compaction.
inline constexpr uint64_t kWindowSpanMs = 43'200'000;
inline constexpr size_t kLastCallsKept = 20;

// `<store>/<id>.window.jsonl`, after moving an older `<id>.calls.jsonl` there when only that exists.
// The id must already have passed `chan_id_valid`.
std::filesystem::path chan_window_path(const std::filesystem::path& store_dir, std::string_view id);

// Calls this process has admitted past the hourly budget and not yet recorded in the window. Held
// from the count that admitted a call to its first row, they are counted beside the window, so
// calls arriving together cannot all pass one count; a call whose first row is `failed` gives its
// place back. Admitting takes the count and the place in one job of the channel's turn
// (`chan_on_pool`); the table itself is guarded by its own mutex, held for one lookup or update.
size_t chan_calls_in_flight(const std::filesystem::path& store_dir, std::string_view id);
void chan_hold_place(const std::filesystem::path& store_dir, std::string_view id, std::string_view call_id);
// Idempotent; a call without a place is ignored.
void chan_drop_place(const std::filesystem::path& store_dir, std::string_view id, std::string_view call_id);

// Records one event (an object; anything else records as `{}`) with `at` = now, in the window and
// first in `last_calls`. A channel that does not load records nothing. Takes the channel's lock.
void chan_record_call(const ChannelStore& store, std::string_view id, const Json& event, uint64_t now);
// The same on a record the caller has loaded under the channel's lock and saves itself, so an
// event can share one save with another change of the record.
void chan_record_call_into(const ChannelStore& store, std::string_view id, ChannelRecord& record, const Json& event,
                           uint64_t now);

// The channel's recent rows, newest first: the window's parsable lines reversed, or — when the
// window cannot be read — the record's `last_calls`; `limit` 0 means all. With a limit the window
// is read from its end only as far back as those rows.
std::vector<Json> chan_recent_calls(const std::filesystem::path& store_dir, std::string_view id, size_t limit);

// The first non-empty text member `key` of the call's rows, newest first. The window is read from
// its end only as far back as that row, so a recent call is found at the same cost however long
// the window has grown; a window that cannot be read (absent, a link, not a regular file) is
// answered from `last_calls`, as the listing above answers.
std::optional<std::string> chan_call_field(const std::filesystem::path& store_dir, std::string_view id,
                                           std::string_view call_id, std::string_view key);
std::optional<std::string> chan_call_from(const std::filesystem::path& store_dir, std::string_view id,
                                          std::string_view call_id);
std::optional<std::string> chan_call_message(const std::filesystem::path& store_dir, std::string_view id,
                                             std::string_view call_id);

// A call delivered into a session and not answered yet, with the caller an answer would go to.
struct OwedCall {
    std::string call_id;
    std::string caller;
    std::string caller_id;  // the delivered row's `callerId`, when it has one
    std::string session;    // the session it was delivered into, when the row says so
};
// Newest first, each call once; a delivered call that names no caller is left out and said so. A
// call with a row in the outbox is answered whatever the window says: the outbox row is written
// first, so a reply cut short before its audit row still counts as the answer.
std::vector<OwedCall> chan_owed_calls(const std::filesystem::path& folder, std::string_view id);

// Records an outbound row (stamped `direction` "out") in the channel's window; says so on standard
// error when the row is not an object or the store does not hold the channel.
void chanrelease_audit_row(const std::filesystem::path& folder, std::string_view id, const Json& row, uint64_t now);

}  // namespace tarn::channel
