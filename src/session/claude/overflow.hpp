// A turn the model provider refused because the conversation grew past what it accepts: telling
// such a refusal from other turn errors, the notice that names the figures, and the repair of the
// Claude transcript in place. The repair appends a compaction boundary and a mechanical summary
// (the last user turns, verbatim and cut) to the conversation file, so the next resumed turn sends
// only the summary; nothing in the file is rewritten or removed. The turn is then continued by the
// resume driver.
// Thread-safe: the functions keep no state; the repair touches only the transcript file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// An object's `error` member when that is an object, else the object itself; none for a non-object.
std::optional<Json> api_error_object(const Json& value);

// The figures of a provider's refusal: how large the request was and the limit it broke.
enum class FigureMode { tokens, size };
struct LimitFigures {
    std::optional<uint64_t> used;
    std::optional<uint64_t> limit;
    bool operator==(const LimitFigures&) const = default;
};
LimitFigures limit_figures(std::string_view message, FigureMode mode);

// A refusal for size: in which unit its figures are (tokens or bytes) and the figures.
struct OverflowFinding {
    FigureMode mode = FigureMode::tokens;
    LimitFigures figures;
    bool operator==(const OverflowFinding&) const = default;
};

// Whether a result line whose turn error is `error` is a refusal for size: a structured error of
// type "request_too_large" (in the `error` member, or as JSON embedded in the error text), else a
// known phrase of the error text. None when it is some other error.
std::optional<OverflowFinding> overflow_detect(const Json& result_line, std::string_view error);

// "this session could not send its request: …" with the figures that are known.
std::string overflow_notice_text(const OverflowFinding& finding);

// Whether a resume id can name a file: not empty, not "." or "..", and free of "/", "\" and NUL.
// The id comes from a shared document, so anything else could steer a path elsewhere.
bool resume_id_is_file_name(std::string_view id);

// The conversation file of `resume_id`: under the slug folder of `workdir`, else the first
// folder of `projects` that holds it (logged). None when nothing holds it.
std::optional<std::filesystem::path> claude_transcript_find(const std::filesystem::path& projects,
                                                            std::string_view workdir, std::string_view resume_id);

struct RepairDone {
    std::string boundary_uuid;
    std::string summary_uuid;
    uint64_t records_before = 0;
    uint32_t turns_kept = 0;
};
struct RepairAlreadyCompacted {};
struct RepairError {
    std::string text;
};
using RepairOutcome = std::variant<RepairDone, RepairAlreadyCompacted, RepairError>;

// Appends the boundary and the summary to the session's conversation file (found from the
// metadata's `claudeResumeId` and `path`), in one write to the file opened for appending only,
// then checks that the conversation now walks through the boundary. A file whose last record is
// already a summary is left alone. Blocking.
RepairOutcome claude_transcript_repair(const std::string& session_id, const Json& metadata,
                                       const std::optional<std::filesystem::path>& projects);

// The summary that stands in for the history: the last (at most 25) of the user turns, oldest
// first, each trimmed and cut at 2000 characters.
std::string compact_summary_text(const std::vector<std::string>& turns, std::string_view transcript);

// A new random version-4 UUID in lowercase 8-4-4-4-12 form.
std::string uuid_new();

// The projects folder the manager's repairs use: the one set on the manager, else the user's.
std::optional<std::filesystem::path> session_claude_projects(const SessionManager& m);

// The repair run from the event loop after the overflow notice: reads the session's state
// document, repairs on the blocking pool and tells the user the outcome; a repaired turn leaves
// `turn_errors`, is recorded as interrupted by the overflow and handed to the resume driver.
asio::awaitable<void> context_overflow_repair(ManagerHandle m, std::string session_id);

}  // namespace tarn::session
