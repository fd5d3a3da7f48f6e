// The outbox of a folder's channels, `_outbox.jsonl`: one row per answer released to a caller,
// numbered per channel over the last hour. This file holds the readers (the `/replies` route, the
// reply command and the guardian context read through them); the writers sit beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::channel {

// `<folder>/.tarnkit/channels/_outbox.jsonl` and `<folder>/.tarnkit/channels/_released.jsonl`.
std::filesystem::path outbox_path(const std::filesystem::path& folder);
std::filesystem::path released_stream_path(const std::filesystem::path& folder);

// The outbox rows released in the hour before `now_ms` (every row when `now_ms` is below an hour),
// in file order. A missing file reads as empty; lines that do not parse are skipped.
std::vector<Json> outbox_recent(const std::filesystem::path& folder, uint64_t now_ms);

// The rows of one channel whose `seq` is above `after`: of call `call` when given, else those
// addressed `to`. Only the channel's 200 latest recent rows are looked at; `channelId` is removed
// from each row returned, in file order.
std::vector<Json> outbox_rows_of_call(const std::filesystem::path& folder, std::string_view channel_id, uint64_t after,
                                      std::string_view to, std::optional<std::string_view> call, uint64_t now_ms);

}  // namespace tarn::channel
