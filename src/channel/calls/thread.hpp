// A channel's conversation thread, `<id>.thread.jsonl` beside its record: what callers sent, what
// the answering agent said, what the owner did and what the guardian decided, in order. It is a
// record of the exchange, not part of it: a failed write is said on standard error and never fails
// the exchange. An append holds the channel's lock (store.hpp) from reading the next `seq` to the
// end of a trim, so rows are numbered once each and a trim's rewrite never drops a row another
// writer appended meanwhile. Also the readers of a session folder's released stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::channel {

// A thread longer than this is trimmed after an append, to its newest lines within kThreadKeepBytes.
inline constexpr uint64_t kThreadTrimBytes = 4'194'304;
inline constexpr uint64_t kThreadKeepBytes = 3'145'728;

// `<root>/.tarnkit/channels/<id>.thread.jsonl`.
std::filesystem::path chan_thread_path(const std::filesystem::path& root, std::string_view id);

// Appends {channelId, seq, at, kind, from, origin, ...extra} and answers the row (also when the
// write failed); none, with a refusal on standard error, when `extra` is not an object.
std::optional<Json> chanthread_append(const std::filesystem::path& root, std::string_view id, std::string_view kind,
                                      std::string_view from, const Json& extra, uint64_t at);

// Every parsable row in file order; empty when the file is missing or unreadable.
std::vector<Json> chan_thread_read(const std::filesystem::path& root, std::string_view id);
std::vector<Json> chan_thread_tail(const std::filesystem::path& root, std::string_view id, size_t n);

// The released-stream rows of the session whose `seq` is above `cursor`, by `seq` (stable).
std::vector<Json> released_rows_after(const std::filesystem::path& root, std::string_view sid, uint64_t cursor);
uint64_t released_last_seq(const std::filesystem::path& root, std::string_view sid);
// "agent" for "message", "daemon" for "progress", "host" for anything else.
std::string released_origin_of(std::string_view kind);
// The unsigned `at`, else the unsigned `ts`, else 0.
uint64_t row_time_ms(const Json& row);

}  // namespace tarn::channel
