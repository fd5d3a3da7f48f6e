/*
 * Turns one line of agent output into what the event loop acts on. A raw line is parsed, sorted
 * into a kind by its `type`, and mapped to an ordered list of steps, while the caller's flags are
 * updated on the way. For lines that become chat rows, a row id is derived from a prefix and a
 * content hash, and the stored entry is written straight as text, falling back to building the
 * document when a strict write fails. No state is kept between calls; the step tables are
 * constants.
 */
#include "session/turn/events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "foundation/ids/project.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

namespace {

// Shared tail: appended to the steps of a result line and also handed out alone by
// agent_turn_end_steps, so a change here alters both.
constexpr AgentLoopStep kAgentTurnEndSteps[] = {
    AgentLoopStep::release_channel_reply,
    AgentLoopStep::wake_turn_waiters,
    AgentLoopStep::write_idle,
    AgentLoopStep::end_of_turn_handoff,
};

constexpr AgentLoopStep kAgentResultSteps[] = {
    AgentLoopStep::copy_user_rounds,
    AgentLoopStep::expire_question_turn_ended,
    AgentLoopStep::turn_result,
    AgentLoopStep::clear_mid_turn,
};

// Unlike a turn's end, this list has no handoff and no turn_result step, so an owed stop notice is
// dropped, and that happens before idle is written.
constexpr AgentLoopStep kAgentEndOfStreamSteps[] = {
    AgentLoopStep::release_held_compaction,
    AgentLoopStep::clear_mid_turn,
    AgentLoopStep::expire_question_agent_exited,
    AgentLoopStep::release_channel_reply,
    AgentLoopStep::wake_turn_waiters,
    AgentLoopStep::drop_turn_end_notice,
    AgentLoopStep::write_idle,
};

}  // namespace

std::optional<Json> agent_line_parse(std::string_view line) {
    std::string_view text = trim(line);
    if (text.empty()) return std::nullopt;
    auto parsed = json_parse_mended(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A control request whose `request` is missing or not an object falls to other_control, which
// leads to no steps and leaves the flags alone.
ClaudeLineKind claude_line_kind(const Json& line) {
    auto type = json_str(line, "type");
    if (!type) return ClaudeLineKind::other;
    if (*type == "control_request") {
        const Json* request = json_obj(line, "request");
        return request && json_str(*request, "subtype") == "can_use_tool" ? ClaudeLineKind::tool_permission
                                                                          : ClaudeLineKind::other_control;
    }
    if (*type == "assistant") return ClaudeLineKind::assistant;
    if (*type == "user") return ClaudeLineKind::user;
    if (*type == "result") return ClaudeLineKind::result;
    if (*type == "system") return ClaudeLineKind::system;
    if (*type == "rate_limit_event") return ClaudeLineKind::rate_limit;
    return ClaudeLineKind::other;
}

// With a `message` member of whatever type, only that member is hashed, so two lines differing
// just in their outer members get the same hash.
std::string agent_row_hash(const Json& line) {
    const Json* hashed = &line;
    if (line.is_object()) {
        auto it = line.find("message");
        if (it != line.end()) hashed = &*it;
    }
    uint64_t h = fnv1a64(json_compact(*hashed));
    // The mask keeps 48 bits and the padding holds the width at 12: 0x0123456789abcdef gives
    // "456789abcdef".
    return fmt::format("{:012x}", h & 0xffffffffffffULL);
}

namespace {

// Each candidate must be a text; a numeric `id`, for example, is passed over and the next source
// is tried.
std::string agent_row_prefix(const Json& line, const std::function<std::string()>& fresh_prefix) {
    std::optional<std::string> prefix;
    if (const Json* message = json_obj(line, "message")) prefix = json_str(*message, "id");
    if (!prefix) prefix = json_str(line, "uuid");
    if (!prefix) prefix = json_str(line, "id");
    if (!prefix) prefix = fresh_prefix();
    return std::move(*prefix);
}

// Must keep the same hash, mask and format as agent_row_hash, or a row's id would depend on which
// path wrote it.
std::string agent_row_hash_of(std::string_view compact) {
    return fmt::format("{:012x}", fnv1a64(compact) & 0xffffffffffffULL);
}

// The entry built as a document and written out: the form agent_entry_text must equal, used for
// what it does not write itself.
AgentEntryText agent_entry_built(const Json& line, std::string id, uint64_t created_at,
                                 std::optional<uint64_t> answering) {
    Json row = agent_row(line, id);
    if (answering) row["answering"] = *answering;
    auto text = json_compact_strict(chat_entry_build(id, std::nullopt, created_at, std::move(row)));
    return {std::move(id), std::move(text)};
}

}  // namespace

// Calling this twice for a line without ids of its own asks `fresh_prefix` twice, so keep the
// first result if the id is needed again.
std::string agent_row_id(const Json& line, const std::function<std::string()>& fresh_prefix) {
    std::string prefix = agent_row_prefix(line, fresh_prefix);
    return fmt::format("{}-{}", prefix, agent_row_hash(line));
}

// Example: {"type":"user","message":{"id":"m1"}} gets the id "m1-" plus 12 digits, and its `data`
// is the same two members followed by `uuid` with that id. The prefix is taken once, before any
// fallback, so the fallback never asks `fresh_prefix` again.
AgentEntryText agent_entry_text(const Json& line, const std::function<std::string()>& fresh_prefix,
                                uint64_t created_at, std::optional<uint64_t> answering) {
    const Json* hashed = &line;
    if (line.is_object())
        if (auto it = line.find("message"); it != line.end()) hashed = &*it;
    std::string prefix = agent_row_prefix(line, fresh_prefix);
    auto hashed_text = json_compact_strict_fast(*hashed);
    // A text that is not UTF-8 is refused in the writer's own words, as the document would be.
    if (!hashed_text)
        return agent_entry_built(line, fmt::format("{}-{}", prefix, agent_row_hash(line)), created_at, answering);
    std::string id = fmt::format("{}-{}", prefix, agent_row_hash_of(*hashed_text));
    std::string out;
    // The id counts twice because it can appear as both the entry's `id` and the added `uuid`; 160
    // leaves room for the fixed text. Other members may still make the string grow.
    out.reserve(hashed_text->size() + id.size() * 2 + 160);
    out += R"({"id":)";
    json_string_append(out, id);
    out += fmt::format(R"(,"localId":null,"createdAt":{})", created_at);
    out += R"(,"content":{"role":"agent","content":{"type":"output","data":)";
    if (!line.is_object()) {
        out += *hashed_text;
    } else {
        out += '{';
        bool first = true;
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (!first) out += ',';
            first = false;
            const std::string& key = it.key();
            // Only a key with a byte of 0x80 or above can be invalid UTF-8, so just those go
            // through the strict writer. The cast matters where char is signed.
            if (std::any_of(key.begin(), key.end(), [](char c) { return uint8_t(c) >= 0x80; })) {
                auto quoted = json_compact_strict_fast(Json(key));
                if (!quoted) return agent_entry_built(line, std::move(id), created_at, answering);
                out += *quoted;
            } else {
                json_string_append(out, key);
            }
            out += ':';
            // Compares addresses, not values: `hashed` points into `line` itself. Without a
            // `message` it points at the whole line, matches no member, and each member is written
            // separately.
            if (&*it == hashed) {
                out += *hashed_text;
                continue;
            }
            auto member = json_compact_strict_fast(*it);
            if (!member) return agent_entry_built(line, std::move(id), created_at, answering);
            out += *member;
        }
        // Same rule as in agent_row: an existing `uuid`, even one that is not a text, stays as it
        // is. For an empty object `first` is still true, so no comma is written.
        if (!line.contains("uuid")) {
            if (!first) out += ',';
            out += R"("uuid":)";
            json_string_append(out, id);
        }
        out += '}';
    }
    // Closes the inner `content`, so `answering` lands beside `role` in the row; the last two
    // braces close the row and the entry.
    out += '}';
    if (answering) out += fmt::format(R"(,"answering":{})", *answering);
    out += "}}";
    return {std::move(id), std::move(out)};
}

Json agent_row(Json line, std::string_view row_id) {
    if (line.is_object() && !line.contains("uuid")) line["uuid"] = row_id;
    Json content = Json::object();
    content["type"] = "output";
    content["data"] = std::move(line);
    Json row = Json::object();
    row["role"] = "agent";
    row["content"] = std::move(content);
    return row;
}

std::optional<Json> system_resume_patch(const Json& line) {
    auto id = json_str(line, "session_id");
    if (!id || id->empty()) return std::nullopt;
    Json patch = Json::object();
    patch["claudeResumeId"] = *id;
    return patch;
}

std::optional<Json> system_slash_commands_patch(const Json& line) {
    const Json* commands = json_arr(line, "slash_commands");
    if (!commands) return std::nullopt;
    Json patch = Json::object();
    patch["slashCommands"] = *commands;
    return patch;
}

std::vector<AgentLoopStep> agent_line_steps(const Json& line, ClaudeLineKind kind, EventLoopFlags& flags) {
    using S = AgentLoopStep;
    // Run only for kinds that count as agent output. System lines clear lastTurnFinished without
    // setting producedOutput, and a result line sets lastTurnFinished alone.
    auto turn_activity = [&flags] {
        flags.lastTurnFinished = false;
        flags.producedOutput = true;
    };
    switch (kind) {
        case ClaudeLineKind::tool_permission:
            turn_activity();
            // `request_id` is read from the line's top level, not from inside `request`.
            return {json_str(line, "request_id") ? S::answer_permission_request : S::log_missing_request_id};
        case ClaudeLineKind::assistant:
            turn_activity();
            return {S::post_agent_row, S::assistant_bookkeeping};
        case ClaudeLineKind::user:
            turn_activity();
            return {S::post_agent_row, S::tool_result_statuses};
        case ClaudeLineKind::rate_limit:
            turn_activity();
            return {S::post_agent_row};
        case ClaudeLineKind::system: {
            flags.lastTurnFinished = false;
            std::vector<S> steps;
            // Both tests are independent and match the patch functions' own conditions, so a
            // listed step has a patch to write. A system line may yield two steps, one or none.
            if (system_resume_patch(line)) steps.push_back(S::write_resume_id);
            if (json_arr(line, "slash_commands")) steps.push_back(S::write_slash_commands);
            return steps;
        }
        case ClaudeLineKind::result: {
            flags.lastTurnFinished = true;
            std::vector<S> steps(std::begin(kAgentResultSteps), std::end(kAgentResultSteps));
            // Turn-end steps go last, so the turn's result is dealt with and mid-turn state
            // cleared before waiters wake and idle is written.
            steps.insert(steps.end(), std::begin(kAgentTurnEndSteps), std::end(kAgentTurnEndSteps));
            return steps;
        }
        case ClaudeLineKind::other_control:
        case ClaudeLineKind::other:
            return {};
    }
    return {};
}

// The span views a constant with static lifetime, so callers may keep it.
std::span<const AgentLoopStep> agent_turn_end_steps() { return kAgentTurnEndSteps; }

std::span<const AgentLoopStep> agent_end_of_stream_steps() { return kAgentEndOfStreamSteps; }

std::string missing_request_id_line(std::string_view session_id) {
    return fmt::format(
        "[tarnkit:ask] {}: a can_use_tool frame carried no request_id — cannot answer it, so the agent may be "
        "waiting on something nothing can settle",
        session_id);
}

std::string event_loop_ended_line(std::string_view tag, std::string_view session_id, std::string_view error) {
    return fmt::format("[tarnkit:{}] pump {} ended: {}", tag, session_id, error);
}

// Fed back as a line, this is classified as a result, so it runs the full turn-end sequence, and
// `is_error` makes `text` the turn's error.
std::string claude_result_event(std::string_view text) {
    Json event = Json::object();
    event["type"] = "result";
    event["subtype"] = "error_during_execution";
    event["is_error"] = true;
    event["result"] = text;
    return json_compact(event);
}

// The count is printed as given, zero included: 120 and middle give "…[120 characters dropped from
// the middle]…".
std::string dropped_chars_marker(uint64_t n, DroppedPlace place) {
    std::string_view where = place == DroppedPlace::start ? "start" : place == DroppedPlace::middle ? "middle" : "end";
    return fmt::format("…[{} characters dropped from the {}]…", n, where);
}

}  // namespace tarn::session
