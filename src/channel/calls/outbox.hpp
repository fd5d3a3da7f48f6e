// The outbox of a folder's channels, `_outbox.jsonl`: one row per answer released to a caller,
// numbered per channel over the last hour; and the released stream, `_released.jsonl`: one row per
// event a session's caller-facing side must show, numbered per session. Readers (the `/replies`
// route, the reply command, the guardian context) and writers.
//
// The lock rule of the ledgers: a writer holds an flock on the ledger file itself from the read
// that finds the next `seq` to the end of its one-write append, so two writers — the reply command,
// the daemon's turn end and `channelReply` run in different processes — never share a number. The
// ledgers only grow and are never renamed, so the lock on the file is the lock on the ledger. The
// next number is found by reading back from the file's end to the newest row that settles it.
// Writers block: the daemon calls them on its blocking pool. Readers take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/review/declare.hpp"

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

// One file offered with an answer: what was declared and where the bytes are.
struct ReleaseAttachment {
    Declared declared;
    std::filesystem::path path;
};

// What the append records besides the row: the window's outcome word ("replied" or "ended"), the
// released-stream kind ("message" or "ended") and the guardian's decision when it judged the answer.
// `once`: nothing is appended when the outbox already holds this call's answer to `to` with this
// body, read under the ledger's lock (a held reply approved again after a crash).
struct OutboxExtra {
    std::string outcome;
    std::string kind;
    std::optional<Json> guardian;
    bool once = false;
};

struct OutboxAppended {
    uint64_t seq = 0;
    std::vector<Json> attachments;  // the released attachments, one per grant made
    bool already = false;           // `once` found the answer there; nothing was written
};

// Releases one answer: download grants for the attachments (1 day), the outbox row, the window's
// audit row, the pinned session's released-stream row and the thread row. Nothing but the grants
// is written before the outbox row is, and a failed outbox write fails the whole append (the grants
// it made are withdrawn), so an answer is never counted as released that no caller can read.
Result<OutboxAppended> outbox_append(const std::filesystem::path& folder, std::string_view channel_id,
                                     std::string_view call_id, std::string_view to, std::string_view body,
                                     const std::vector<ReleaseAttachment>& attachments, uint64_t now_ms,
                                     const OutboxExtra& extra);

// Appends one released-stream row of `kind` for the session (adding sid, seq, at, kind, origin and,
// when it settles a call, `final`) and answers the row as built, also when the write failed (said
// on standard error); nothing, with a refusal on standard error, when `row` is not an object.
std::optional<Json> chanrelease_append_row(const std::filesystem::path& folder, std::string_view session_id,
                                           std::string_view kind, const Json& row, uint64_t now_ms);

// What a caller may see of a guardian decision: {band, firing, vouched_firing, unavailable}, the
// lists being the decision's first 16 vouched rule names cut to 64 characters.
Json released_guardian_summary(const Json& decision);

// The view shown in place of a released-stream row that cannot be mapped.
Json chanrelease_row_view(const Json& row, std::string_view note);

}  // namespace tarn::channel
