/*
 * Recognises when a provider refused a request for being too big, words that refusal for the user,
 * and repairs the conversation by appending to the agent's own transcript file. Detection goes
 * from a typed JSON error to fixed phrases, and both ways take their numbers from the same text
 * scan. The repair finds the transcript by resume id, reads its records, and adds a boundary
 * record plus a summary of recent user turns, then reads the file again to confirm the new end.
 * The coroutine at the bottom drives this for one session: it loads the state document, runs the
 * repair, and for each outcome posts a notice, resuming the turn only after a completed repair.
 * Apart from the manager's mutex-guarded projects directory, the helpers work on values of their
 * own call.
 */
#include "session/claude/overflow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "session/chatlog/notices.hpp"
#include "session/turn/ledger.hpp"
#include "session/turn/resume.hpp"

namespace tarn::session {

namespace {

// A digit run as the half-open range [start, end) of the scanned string, so a unit is looked for
// from `end` on. In "max 32mb" the run has start 4, end 6 and value 32.
struct Number {
    size_t start = 0;
    size_t end = 0;  // one past the last digit
    uint64_t value = 0;
};

// Every run of decimal digits whose value fits 64 bits, in order.
std::vector<Number> numbers_in(std::string_view s) {
    std::vector<Number> out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        // A run too large for 64 bits is left out rather than clamped, so it can never be reported
        // as a figure; the scan still moves past all of it.
        if (auto v = parse_u64_decimal(s.substr(i, j - i))) out.push_back({i, j, *v});
        i = j;
    }
    return out;
}

// Relies on the numbers being in text order: the last one that passes the test is the nearest to
// the left of `pos`. The pointer points into `nums` and is valid only as long as that vector is.
// Null when no number starts before `pos`.
const Number* last_before(const std::vector<Number>& nums, size_t pos) {
    const Number* found = nullptr;
    for (const auto& n : nums)
        if (n.start < pos) found = &n;
    return found;
}

const Number* first_after(const std::vector<Number>& nums, size_t pos) {
    for (const auto& n : nums)
        if (n.start > pos) return &n;
    return nullptr;
}

// The number times the unit written after it ("gb", "gib", "mb", "mib", "kb", "kib"); a product
// past 64 bits is the largest 64-bit value.
uint64_t scaled(std::string_view s, const Number& n) {
    // The unit may touch the number or follow ASCII whitespace, so "32mb" and "32 mb" scale alike.
    // Matching is lower case only, which is why the caller passes its lowered copy, the same
    // string the offsets in `n` were taken from.
    size_t i = n.end;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
        ++i;
    const std::string_view rest = s.substr(i);
    uint64_t unit = 1;
    if (rest.starts_with("gb") || rest.starts_with("gib")) unit = 1073741824ULL;
    else if (rest.starts_with("mb") || rest.starts_with("mib")) unit = 1048576ULL;
    else if (rest.starts_with("kb") || rest.starts_with("kib")) unit = 1024ULL;
    // Dividing tests for overflow without causing it, and the zero check keeps the division
    // defined. For 2^34 written with "gb", the maximum divided by the value is 2^30 - 1, which is
    // less than the unit 2^30, so the result saturates instead of wrapping to 0.
    if (n.value != 0 && unit > std::numeric_limits<uint64_t>::max() / n.value)
        return std::numeric_limits<uint64_t>::max();
    return n.value * unit;
}

}  // namespace

// Accepts both shapes an error arrives in: an object wrapping the details in an `error` object,
// which is unwrapped one level, and the bare details, which come back as they are. Anything but an
// object gives nothing.
std::optional<Json> api_error_object(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    if (const Json* error = json_obj(value, "error")) return *error;
    return value;
}

// Picks figures by their position around marker words, leaving a field empty when no number fits.
// In tokens mode "210000 tokens > 200000 maximum" gives used 210000 (the nearest before "tokens")
// and limit 200000 (the first after ">").
LimitFigures limit_figures(std::string_view message, FigureMode mode) {
    const std::string s = to_lower_ascii(message);
    const auto nums = numbers_in(s);
    LimitFigures out;
    const size_t gt = s.find('>');
    if (mode == FigureMode::tokens) {
        if (size_t at = s.find("tokens"); at != std::string::npos)
            if (auto* n = last_before(nums, at)) out.used = n->value;
        if (gt != std::string::npos)
            if (auto* n = first_after(nums, gt)) out.limit = n->value;
        // Only for texts where ">" gave no limit: "210000 tokens exceed the 200000 maximum" still
        // yields 200000, the nearest number before the word.
        if (!out.limit)
            if (size_t at = s.find("maximum"); at != std::string::npos)
                if (auto* n = last_before(nums, at)) out.limit = n->value;
        return out;
    }
    // Size mode trusts a ">" only if a number stands on at least one side of it; otherwise the
    // text falls through to the "max" form. "34000000 > 32 mb" gives used 34000000 and limit 32 *
    // 1048576 = 33554432.
    if (gt != std::string::npos) {
        const Number* before = last_before(nums, gt);
        const Number* after = first_after(nums, gt);
        if (before || after) {
            if (before) out.used = before->value;
            if (after) out.limit = scaled(s, *after);
            return out;
        }
    }
    // Covers messages that name only the ceiling: "too large (max 32MB)" gives limit 33554432 and
    // leaves `used` empty. The search also hits "maximum", since it begins with the same letters.
    if (size_t at = s.find("max"); at != std::string::npos)
        if (auto* n = first_after(nums, at)) out.limit = scaled(s, *n);
    return out;
}

namespace fs = std::filesystem;

namespace {

// Shared by the summary text and by the count of kept turns reported after a repair, so the two
// agree.
constexpr size_t kSummaryTurns = 25;
constexpr size_t kTurnChars = 2000;

// Entries here and in the size list must be lower case, because they are searched for in a lowered
// copy of the error text.
constexpr std::array<std::string_view, 5> kTokenPhrases = {"prompt is too long", "prompt too long",
                                                           "context length exceeded", "maximum context length",
                                                           "exceeds the maximum context"};
constexpr std::array<std::string_view, 4> kSizePhrases = {"request too large", "too large (max",
                                                          "request entity too large", "payload too large"};

// The test of a structured error: none when it has no `type`; a finding, or a plain "not an
// overflow" (an empty optional inside), by its type.
std::optional<std::optional<OverflowFinding>> typed_error(const Json& value) {
    auto object = api_error_object(value);
    if (!object) return std::nullopt;
    auto type = json_str(*object, "type");
    if (!type) return std::nullopt;
    // The outer optional is filled and the inner one empty, which tells the caller that a type was
    // found and was a different one. Returning std::nullopt here would instead read as "no type"
    // and send the caller on to look for embedded JSON.
    if (*type != "request_too_large") return std::optional<OverflowFinding>{};
    return OverflowFinding{FigureMode::size, limit_figures(json_str(*object, "message").value_or(""), FigureMode::size)};
}

// The first JSON value that starts at the text's first "{", whatever follows it: its end is found
// by matching braces outside strings, and only that much is parsed (with the parser's depth limit).
std::optional<Json> embedded_json(std::string_view text) {
    const size_t brace = text.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    // Depth goes to 1 on the opening brace itself and the function returns once it is back at 0,
    // so the unsigned counter cannot drop below zero. Braces and brackets share the one counter; a
    // mismatched pair such as "{]" is left for the parser to reject.
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = brace; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // An escape covers exactly one character, so in "a\"}" the escaped quote does not end
            // the string and the brace after it is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) {
            auto value = json_parse(text.substr(brace, i + 1 - brace));
            if (!value) return std::nullopt;
            return std::move(*value);
        }
    }
    // Reached when the text ends before the braces balance, as in a truncated message; no partial
    // value is parsed.
    return std::nullopt;
}

// Every record of a conversation file: one JSON object per non-blank line; lines that do not
// parse are skipped.
std::vector<Json> transcript_records(std::string_view text) {
    std::vector<Json> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A last line without a newline has `end` at the text's size, which puts `start` one past
        // it and ends the loop.
        start = end + 1;
        if (trim(line).empty()) continue;
        auto value = json_parse_mended(line);
        // Values that parse but are not objects are dropped as well, so callers can look up
        // members in each record without checking.
        if (!value || !value->is_object()) continue;
        out.push_back(std::move(*value));
    }
    return out;
}

// The text of a user turn, when the record is one that counts.
std::optional<std::string> user_turn_text(const Json& rec) {
    // Sidechain records are left out of the summary; a record without the flag counts as part of
    // the main conversation.
    if (json_str(rec, "type") != "user" || json_bool(rec, "isSidechain") == true) return std::nullopt;
    std::string text;
    if (const Json* message = json_obj(rec, "message"); message && message->contains("content")) {
        const Json& content = (*message)["content"];
        if (content.is_string()) {
            text = content.get<std::string>();
        } else if (content.is_array()) {
            // Text parts are joined with one newline and parts of other types are skipped. A turn
            // made only of such parts ends up blank and is rejected below, so it takes none of the
            // summary's places.
            bool first = true;
            for (const Json& part : content) {
                if (!part.is_object() || json_str(part, "type") != "text") continue;
                auto t = json_str(part, "text");
                if (!t) continue;
                if (!first) text += "\n";
                text += *t;
                first = false;
            }
        }
    }
    if (trim(text).empty()) return std::nullopt;
    return text;
}

// Copies the descriptive fields the last record has, so the appended records carry the same
// session id, directory and version as their neighbours. Absent fields stay absent instead of
// becoming null.
Json base_fields(const Json& last) {
    Json out = Json::object();
    for (const char* key : {"cwd", "entrypoint", "gitBranch", "sessionId", "slug", "userType", "version"})
        if (auto it = last.find(key); it != last.end()) out[key] = *it;
    return out;
}

Result<void> append_existing(const fs::path& path, std::string_view bytes) {
    // Appending only, and never creating: a file that vanished is not brought back. The transcript
    // is the agent's own, so a part line at its end is fenced off, never cut.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    auto appended = plat::append_lines(fd, bytes, plat::TornTail::fence);
    // The close comes first in the condition so that the descriptor is released on both paths. Its
    // error is reported only when the append succeeded; otherwise the append's own error, the
    // earlier cause, is returned.
    if (::close(fd) != 0 && appended) return fail(std::strerror(errno));
    if (!appended) return fail(appended.error().message);
    return {};
}

Result<std::string> read_text(const fs::path& path) {
    auto got = plat::read_private_file(path);
    if (!got) return fail(got.error().message);
    // The read tells a missing file apart from a failed one by an empty optional; here both become
    // errors, as the repair needs the content.
    if (!*got) return fail("No such file or directory");
    return std::move(**got);
}

}  // namespace

// Returns nothing when the failure is not about size. `line` is the structured record and `error`
// the text searched for phrases; the structured forms go first because a type is firmer evidence
// than wording.
std::optional<OverflowFinding> overflow_detect(const Json& line, std::string_view error) {
    // 1. A structured error; 2. one embedded in the error's text.
    std::optional<std::optional<OverflowFinding>> typed;
    if (line.is_object())
        if (auto it = line.find("error"); it != line.end()) typed = typed_error(*it);
    // Embedded JSON is tried only while no type was found, as when `error` is a plain string or
    // absent. A text such as 413 {"type":"error","error":{"type":"request_too_large"}} is then cut
    // out, unwrapped and recognised.
    if (!typed) {
        auto text = json_str(line, "result");
        if (!text) text = json_str(line, "error");
        if (text && text->find('{') != std::string::npos)
            if (auto value = embedded_json(*text)) typed = typed_error(*value);
    }
    if (typed && *typed) return *typed;
    // A typed error of another kind still goes to the phrases: the type may be generic while the
    // text names the limit.
    const std::string lower = to_lower_ascii(error);
    // Token phrases are tested before size phrases, so a text matching both is reported in tokens.
    // The order matters because the mode also decides how the figures are read.
    for (auto phrase : kTokenPhrases)
        if (lower.find(phrase) != std::string::npos)
            return OverflowFinding{FigureMode::tokens, limit_figures(error, FigureMode::tokens)};
    for (auto phrase : kSizePhrases)
        if (lower.find(phrase) != std::string::npos)
            return OverflowFinding{FigureMode::size, limit_figures(error, FigureMode::size)};
    return std::nullopt;
}

std::string overflow_notice_text(const OverflowFinding& f) {
    const bool tokens = f.mode == FigureMode::tokens;
    std::string text = tokens ? "this session could not send its request: the conversation grew past the provider's "
                                "context limit"
                              : "this session could not send its request: it grew past the size the provider accepts, "
                                "which accumulated images and attachments are the usual cause of";
    const char* unit = tokens ? "tokens" : "bytes";
    // The binding goes by position, so changing the field order of the figures struct would swap
    // the two numbers in the notice without a compile error. With 210000 and 200000 in tokens mode
    // the suffix is " (210000 tokens against a limit of 200000)".
    const auto& [used, limit] = f.figures;
    if (used && limit) text += fmt::format(" ({} {} against a limit of {})", *used, unit, *limit);
    else if (used) text += fmt::format(" ({} {})", *used, unit);
    else if (limit) text += fmt::format(" (the limit is {} {})", *limit, unit);
    return text;
}

// Checked before the id becomes part of a path. The separators and ".." would let the name lead
// out of the project directory. The explicit length 3 keeps the NUL in the searched set; built
// from the bare literal, the view would end before it.
bool resume_id_is_file_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.front() != '-' &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Tries the path derived from the working directory first and only then looks for "<id>.jsonl" in
// each entry of the projects directory, which still finds a transcript filed under another
// directory name. The scan returns the first match in directory order, which is unspecified.
std::optional<fs::path> claude_transcript_find(const fs::path& projects, std::string_view workdir,
                                               std::string_view resume_id) {
    if (!resume_id_is_file_name(resume_id)) return std::nullopt;
    if (auto p = claude_transcript_path(projects, workdir, resume_id)) return p;
    const std::string name = std::string(resume_id) + ".jsonl";
    std::error_code ec;
    fs::directory_iterator it(projects, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path candidate = it->path() / name;
        // A separate error code, so a candidate that cannot be examined simply counts as no match
        // and does not mix with the iteration's own status.
        std::error_code ec2;
        if (fs::is_regular_file(candidate, ec2)) {
            log_line(fmt::format("[tarnkit:transcript] found by scan, not by slug: {}", candidate.string()));
            return candidate;
        }
    }
    log_line(fmt::format("[tarnkit:transcript] no transcript {} under {}", name, projects.string()));
    return std::nullopt;
}

std::string compact_summary_text(const std::vector<std::string>& turns, std::string_view transcript) {
    const size_t n = turns.size();
    const size_t k = std::min(n, kSummaryTurns);
    std::string lines;
    // Starts at the last k turns and runs forward, keeping them oldest first: with 40 turns k is
    // 25 and the loop covers indexes 15 to 39. With no turns the excerpt is empty and the text
    // says 0 of 0.
    for (size_t i = n - k; i < n; ++i) {
        std::string_view t = trim(turns[i]);
        const size_t chars = utf8_length(t);
        lines += "user: ";
        // Length and cut are both counted in UTF-8 characters, not bytes, so a multi-byte
        // character is not split. A turn of 2500 characters keeps its first 2000 and is marked
        // "[+500 chars]".
        if (chars > kTurnChars) {
            lines += utf8_prefix(t, kTurnChars);
            lines += fmt::format(" … [+{} chars]", chars - kTurnChars);
        } else {
            lines += t;
        }
        lines += "\n";
    }
    return fmt::format(
        "This session is being continued from a previous conversation that could no longer be sent to the model: the "
        "request had grown past the provider's limit, so the history before this point was compacted "
        "automatically.\n\n⚠ The summary below is MECHANICAL, not written by a model: it is the last {} of {} turns "
        "the user typed, verbatim, with long turns truncated and marked. Treat it as a transcript excerpt rather than "
        "as a synthesis — it states nothing about what was concluded, decided or finished, because nothing summarised "
        "it.\n\nRecent user turns (oldest first):\n{}\nThe full earlier history is still on disk and was not deleted. "
        "Read it at {} if you need detail this excerpt does not carry.",
        k, n, lines, transcript);
}

std::string uuid_new() {
    Bytes b = random_bytes(16);
    // Sets the version 4 and variant bits of a random UUID, leaving the other 122 bits random:
    // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The dashes before bytes 4, 6,
    // 8 and 10 give the usual 8-4-4-4-12 grouping.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

// Blocking file work that never rewrites existing records: every check that can refuse comes
// before the single append, and the result is confirmed by reading the file back. Without a
// projects directory or a resume id nothing is opened.
RepairOutcome claude_transcript_repair(const std::string& sid, const Json& meta,
                                       const std::optional<fs::path>& projects) {
    auto resume_id = json_str(meta, "claudeResumeId");
    // Separates a session that has a resume id but no file from one no agent ever answered, since
    // the text ends up in the user's notice.
    auto no_transcript = [&] {
        return RepairError{resume_id ? fmt::format("no transcript on disk for {} (resume id {})", sid, *resume_id)
                                     : fmt::format("{} has no transcript yet — no agent has answered it", sid)};
    };
    if (!projects || !resume_id) return no_transcript();
    const std::string workdir = json_str(meta, "path").value_or(".");
    auto found = claude_transcript_find(*projects, workdir, *resume_id);
    if (!found) return no_transcript();
    const fs::path& path = *found;
    const std::string shown = path.string();

    auto text = read_text(path);
    if (!text) return RepairError{fmt::format("could not read {}: {}", shown, text.error().message)};
    std::vector<Json> records = transcript_records(*text);
    std::vector<std::string> turns;
    for (const Json& rec : records)
        if (auto t = user_turn_text(rec)) turns.push_back(std::move(*t));
    if (records.empty()) return RepairError{fmt::format("{} holds no parseable record", shown)};
    const Json& last = records.back();
    // Compacting again would summarise the summary.
    if (json_bool(last, "isCompactSummary") == true) return RepairAlreadyCompacted{};
    // The new boundary refers back to this record by its uuid, so without one the history could
    // not be linked and the repair stops before writing.
    auto last_uuid = json_str(last, "uuid");
    if (!last_uuid) return RepairError{fmt::format("the last record in {} has no uuid to hang a boundary from", shown)};

    // Both ids are made before either record, because they refer to each other: the boundary lists
    // the summary's id as the preserved segment, and the summary names the boundary as its parent.
    const std::string b = uuid_new();
    const std::string s = uuid_new();
    const std::string at = utc_timestamp_at_ms(now_ms());
    const Json base = base_fields(last);

    Json boundary = base;
    boundary["type"] = "system";
    boundary["subtype"] = "compact_boundary";
    boundary["content"] = "Conversation compacted";
    boundary["level"] = "info";
    boundary["isMeta"] = false;
    boundary["isSidechain"] = false;
    boundary["uuid"] = b;
    // The null parent makes the boundary a new root, so a walk back from the summary stops here
    // and leaves the oversized history out. The logical parent still records where that history
    // ended.
    boundary["parentUuid"] = nullptr;
    boundary["logicalParentUuid"] = *last_uuid;
    boundary["timestamp"] = at;
    boundary["compactMetadata"] = {
        {"trigger", "manual"},
        {"preservedSegment", {{"headUuid", s}, {"anchorUuid", s}, {"tailUuid", s}}},
        {"preservedMessages", {{"anchorUuid", s}, {"uuids", Json::array({s})}, {"allUuids", Json::array({s})}}}};

    Json summary = base;
    summary["type"] = "user";
    summary["isCompactSummary"] = true;
    summary["isVisibleInTranscriptOnly"] = true;
    summary["isSidechain"] = false;
    summary["uuid"] = s;
    // Completes the chain summary, boundary, root. The summary must also be the second line
    // written, as the check below starts from the file's last record.
    summary["parentUuid"] = b;
    summary["timestamp"] = at;
    summary["message"] = {{"role", "user"}, {"content", compact_summary_text(turns, shown)}};

    // One write, so another writer's line cannot fall between the two records.
    const std::string bytes = fmt::format("{}\n{}\n", json_compact(boundary), json_compact(summary));
    if (auto done = append_existing(path, bytes); !done)
        return RepairError{fmt::format("could not append to {}: {}", shown, done.error().message)};

    // The conversation must now walk from its last record into the boundary.
    bool effective = false;
    // Takes the last record now in the file and requires its direct parent to be a boundary whose
    // own parent is an explicit null. A successful write alone does not prove this. The `contains`
    // test must precede the lookup, since indexing a const Json with a missing key is undefined.
    if (auto again = read_text(path)) {
        auto after = transcript_records(*again);
        if (!after.empty())
            if (auto parent = json_str(after.back(), "parentUuid"))
                for (const Json& rec : after)
                    if (json_str(rec, "uuid") == *parent && json_str(rec, "subtype") == "compact_boundary" &&
                        rec.contains("parentUuid") && rec["parentUuid"].is_null()) {
                        effective = true;
                        break;
                    }
    }
    if (!effective)
        return RepairError{fmt::format("appended boundary {} to {} but the conversation still walks past it — the "
                                       "compaction did NOT take effect",
                                       b, shown)};
    // The record count was taken before the append, so it leaves out the two new records. The turn
    // count is capped like the summary: 40 turns report 25, 3 turns report 3.
    return RepairDone{b, s, uint64_t(records.size()), uint32_t(std::min(turns.size(), kSummaryTurns))};
}

std::optional<fs::path> session_claude_projects(const SessionManager& m) {
    {
        // The lock covers only the check and the copy of the manager's own setting, which wins
        // when present; the default directory is worked out after it is released.
        std::lock_guard lock(m.claude_projects_mu);
        if (m.claude_projects) return m.claude_projects;
    }
    return claude_projects_dir();
}

asio::awaitable<void> context_overflow_repair(ManagerHandle m, std::string sid) {
    // An unreadable document does not stop the repair; it reports what it then cannot find.
    Json meta = Json::object();
    // If the connection, the read or the object check fails, `meta` stays empty; the repair then
    // finds no resume id and reports that the session has no transcript yet.
    if (auto conn = co_await doc_conn(m->docs, "session-" + sid))
        if (auto got = co_await mesh::doc_get(std::move(*conn)); got && got->first.is_object())
            meta = std::move(got->first);
    const auto projects = session_claude_projects(*m);
    // The lambda captures by reference, which holds because this coroutine's frame keeps all three
    // values alive until the await finishes.
    RepairOutcome outcome = co_await run_blocking([&sid, &meta, &projects] {
        return claude_transcript_repair(sid, meta, projects);
    });
    if (auto* done = std::get_if<RepairDone>(&outcome)) {
        co_await session_notice(
            m, sid,
            fmt::format("Repaired automatically: this conversation's history was compacted in place. {} records are "
                        "now behind a compaction boundary and a summary of the last {} of your turns stands in for "
                        "them, so the next request fits. Nothing was deleted — the transcript was appended to, not "
                        "rewritten, and every original record is still in the session file on this machine. "
                        "Continuing the turn now; you do not need to do anything.",
                        done->records_before, done->turns_kept),
            "warning");
        // The stored turn error is removed and the interruption recorded before the handoff, so
        // both are already in place when the resume driver takes over the session.
        m->tables.turn_errors.remove(sid);
        interruption_record(m->state_dir, sid, InterruptionCause::context_overflow, now_ms());
        co_await resume_driver_handoff(m, sid);
    } else if (std::holds_alternative<RepairAlreadyCompacted>(outcome)) {
        co_await session_notice(
            m, sid,
            "This conversation was ALREADY compacted and the provider still refused it, so compacting again would "
            "drop the summary itself and leave an empty conversation. Nothing has been changed. Start a fresh session "
            "in this directory — the work is on disk, and the old transcript is kept.",
            "error");
    } else {
        // Takes the one outcome left after the two tests above; std::get would throw if a further
        // kind were added without its own branch.
        const std::string& x = std::get<RepairError>(outcome).text;
        log_line(fmt::format("[tarnkit:session:{}] context overflow: could not repair — {}", sid, x));
        co_await session_notice(
            m, sid,
            fmt::format("This session hit the provider's size limit and the automatic repair could NOT be performed: "
                        "{}. Nothing has been changed. The usual cause is that this machine cannot see the session's "
                        "transcript file; starting a fresh session in the same directory recovers the work, which is "
                        "on disk.",
                        x),
            "error");
    }
}

}  // namespace tarn::session
