/*
 * Edits, refines and undoes conversation turns by appending events to the Log, and moves a Claude
 * agent's memory to match. Each entry point reads the newest Log page into entries, picks a
 * position or an earlier event, and refuses with a plain reply before anything is changed. Edit
 * and refinement then share one tail that rewinds the agent's file, records the retraction,
 * switches the agent and sends the new text, in that order. Undo reads the conversation id stored
 * in the retraction's `transcript` member, which links the two directions.
 */
#include "sessionrpc/retraction.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "platform/files.hpp"
#include "session/agent/start.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/claude/overflow.hpp"
#include "session/claude/transcript.hpp"
#include "session/livetable.hpp"
#include "session/send/message.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"
#include "session/turn/resume.hpp"
#include "sessionrpc/lifecycle.hpp"

namespace tarn::sessionrpc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRealignedWarning =
    "Your edit was applied to this conversation, but the agent's own memory could not be rewound \u2014 it still "
    "remembers the earlier version and may refer to it. Restarting the agent from the session menu clears that.";

// A refusal is a successful RPC result whose `success` is false and whose message can be shown;
// `fail` is kept for steps that broke, such as an unreadable Log.
Json retraction_refusal(std::string message) { return Json{{"success", false}, {"message", std::move(message)}}; }

// Accepts or rejects the list as a whole: one member that is not text, an empty list or more than
// `kRetractIdsMax` ids gives none, so a retraction is not read as covering just part of what it
// names.
std::optional<std::vector<std::string>> retraction_ids_parse(const Json& ids) {
    if (!ids.is_array() || ids.empty() || ids.size() > kRetractIdsMax) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& id : ids) {
        if (!id.is_string()) return std::nullopt;
        out.push_back(id.get<std::string>());
    }
    return out;
}

// The newest page of the Log, opened with the session key, as entries in Log order.
asio::awaitable<Result<std::vector<TranscriptEntry>>> transcript_entries_read(session::ManagerHandle m,
                                                                             const std::string& session_id) {
    auto log = co_await session::session_dek_get(m, session_id);
    if (!log) co_return fail(log.error());
    // Only this page is visible to the edit, refine and undo methods, so a message older than it
    // is reported as not found, and turn counts start at the page's first row.
    auto rows = co_await log_read_before(*log, kRetractIdsMax);
    if (!rows) co_return fail(rows.error());
    std::vector<TranscriptEntry> entries;
    for (const auto& [seq, row] : *rows)
        if (auto e = transcript_entry_from_row(row)) entries.push_back(std::move(*e));
    co_return entries;
}

// Appends one event entry sealed with the session key; yields the entry's id.
asio::awaitable<Result<std::string>> log_event_append(session::ManagerHandle m, const std::string& session_id,
                                                      Json event) {
    auto log = co_await session::session_dek_get(m, session_id);
    if (!log) co_return fail(log.error());
    const std::string id = session::random_id10();
    Json record = Json::object();
    record["role"] = "event";
    record["content"] = std::move(event);
    Json entry = session::chat_entry_build(id, std::nullopt, now_ms(), std::move(record));
    auto appended = co_await e2elog_append(*log, std::move(entry), log->context, id);
    if (!appended) co_return fail(appended.error());
    co_return id;
}

Json retraction_event(std::string_view op, const std::vector<std::string>& ids, std::string_view reason,
                      const std::optional<std::string>& undoes, Json transcript) {
    Json ev = Json::object();
    ev["type"] = "retraction";
    ev["op"] = op;
    ev["ids"] = ids;
    ev["reason"] = reason;
    if (undoes) ev["undoes"] = *undoes;
    if (!transcript.is_null()) ev["transcript"] = std::move(transcript);
    return ev;
}

// Points the session at another Claude conversation and restarts its agent there.
asio::awaitable<void> resume_id_switch(session::ManagerHandle m, const std::string& session_id,
                                       const std::string& resume_id) {
    // The id is patched before the restart, so that the agent comes back up with the new
    // conversation already on record.
    Json patch = Json::object();
    patch["claudeResumeId"] = resume_id;
    co_await session::session_touch_activity(m, session_id, patch);
    co_await restart_session(m, session_id);
}

// Tells apart three ends: `Realigned` with a new file, `NothingToRewind` when no resume id is
// stored, and `NotRealigned` when the memory could not be moved. Only the last leads to the
// person's warning.
asio::awaitable<RewindOutcome> agent_memory_rewind(session::ManagerHandle m, const std::string& session_id,
                                                   size_t keep, std::string text) {
    const std::string flavor = session::session_flavor(*m, session_id);
    if (flavor != "claude") {
        log_line(fmt::format("[tarnkit:edit] {}: backend '{}' has no forkable transcript \u2014 the conversation is "
                             "edited, the agent's own memory is not",
                             session_id, flavor));
        co_return NotRealigned{};
    }
    std::string resume_id;
    if (auto v = session::session_meta_value(*m->live, session_id, "claudeResumeId"); v && v->is_string())
        resume_id = std::string(trim(v->get_ref<const std::string&>()));
    if (resume_id.empty()) co_return NothingToRewind{};
    auto dir = session::session_directory(*m->live, session_id);
    if (!dir) {
        log_line(fmt::format("[tarnkit:edit] {}: no directory on record \u2014 agent memory NOT realigned", session_id));
        co_return NotRealigned{};
    }
    const auto projects = session::session_claude_projects(*m);
    const std::string new_id = session::uuid_new();
    // The job captures locals by reference; they live in this coroutine's frame, which stays in
    // place until the awaited job is done.
    auto job = [&]() -> RewindOutcome {
        if (!projects) return NotRealigned{};
        // The id comes from agent output or the shared document: only the safe lookup may turn it
        // into a path, and the copy goes beside the file that lookup found.
        auto found = session::claude_transcript_find(*projects, *dir, resume_id);
        if (!found) return NotRealigned{};
        return transcript_rewind_file(session_id, *found, resume_id, keep, text, new_id);
    };
    co_return co_await run_blocking(job);
}

// The tail shared by an edit and a refinement: rewind, record, switch, send, reply.
asio::awaitable<Result<Json>> retract_and_send(session::ManagerHandle m, std::string session_id,
                                               std::vector<std::string> ids, size_t keep, std::string align_text,
                                               std::string_view reason, std::string new_text,
                                               session::CallerIdentity caller) {
    // The rewind comes first because its result goes into the event. It only writes a new file, so
    // if the append then fails, the call returns with the agent still on its old conversation.
    const RewindOutcome outcome = co_await agent_memory_rewind(m, session_id, keep, std::move(align_text));
    Json transcript = nullptr;
    if (const auto* r = std::get_if<Realigned>(&outcome)) transcript = Json{{"from", r->from}, {"to", r->to}};
    auto event_id = co_await log_event_append(m, session_id, retraction_event("retract", ids, reason, std::nullopt,
                                                                              std::move(transcript)));
    if (!event_id) co_return fail(event_id.error());
    // The switch follows the record, so that the stored `from` is in the Log before the agent
    // leaves the old file, and it comes before the send, so that the new text goes to the agent on
    // the shortened copy.
    if (const auto* r = std::get_if<Realigned>(&outcome)) co_await resume_id_switch(m, session_id, r->to);

    Json message = Json::object();
    message["role"] = "user";
    message["content"] = Json{{"type", "text"}, {"text", new_text}};
    Json send = Json::object();
    send["content"] = std::move(message);
    auto ack = co_await session::session_send(m, session_id, std::move(send), session::SendCaller(std::move(caller)),
                                              false);
    if (!ack) co_return fail(ack.error());

    // `NothingToRewind` counts as realigned too, since no earlier conversation was on record to
    // correct.
    const bool realigned = !std::holds_alternative<NotRealigned>(outcome);
    Json reply = Json::object();
    reply["success"] = true;
    reply["retracted"] = ids.size();
    reply["retractionId"] = *event_id;
    reply["agentMemoryRealigned"] = realigned;
    reply["ack"] = std::move(*ack);
    if (!realigned) co_await session::session_notice(m, session_id, std::string(kNotRealignedWarning), "warning");
    co_return reply;
}

// The result is the `keep` count for the rewind. For user, agent, user, agent with the edit at
// index 2, it is 1: the first turn stays and the second is cut. User rows without text are not
// counted.
size_t user_turns_before(const std::vector<TranscriptEntry>& entries, size_t pos) {
    size_t n = 0;
    for (size_t i = 0; i < pos; ++i)
        if (entries[i].role == "user" && entries[i].text) ++n;
    return n;
}

// Gives the text of the turn that `user_turns_before` counted last, using the same test, so number
// and text describe one turn. It is empty when there is none, a case the rewind refuses.
std::string last_user_text_before(const std::vector<TranscriptEntry>& entries, size_t pos) {
    for (size_t i = pos; i-- > 0;)
        if (entries[i].role == "user" && entries[i].text) return *entries[i].text;
    return {};
}

}  // namespace

std::optional<TranscriptEntry> transcript_entry_from_row(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto id = json_str(row, "id");
    const Json* content = json_obj(row, "content");
    if (!id || !content) return std::nullopt;
    TranscriptEntry e;
    e.id = std::move(*id);
    e.role = json_str(*content, "role").value_or("");
    auto inner = content->find("content");
    const bool has_inner = inner != content->end();
    // A user row's text may be a bare string or the `text` of an object; other shapes leave it
    // unset, and such a row cannot be edited.
    if (e.role == "user" && has_inner) {
        if (inner->is_string()) e.text = inner->get<std::string>();
        else if (inner->is_object()) e.text = json_str(*inner, "text");
    } else if (e.role == "event" && has_inner && inner->is_object() && json_str(*inner, "type") == "retraction") {
        const auto op = json_str(*inner, "op");
        // An unknown op or a bad id list leaves `retraction` unset but keeps the entry, so undo
        // passes over it while a later retraction can still list its id.
        if (op == "retract" || op == "restore") {
            if (auto ids = retraction_ids_parse(inner->value("ids", Json()))) {
                e.retraction.emplace(*op, std::move(*ids));
                e.transcript = inner->value("transcript", Json());
            }
        }
    }
    return e;
}

std::vector<std::string> retract_ids_from(const std::vector<TranscriptEntry>& entries, size_t from) {
    std::vector<std::string> ids;
    for (size_t i = from; i < entries.size(); ++i)
        if (!entries[i].retraction) ids.push_back(entries[i].id);
    return ids;
}

std::optional<std::string> retract_ids_refusal(const std::vector<std::string>& ids) {
    if (ids.empty()) return "there is nothing to retract here";
    // The limit matches the one applied when events are read back: a record with 501 ids would be
    // appended and then not recognised as a retraction by `transcript_entry_from_row`.
    if (ids.size() > kRetractIdsMax)
        return fmt::format(
            "that edit would retract {} entries, past the {}-entry limit one retraction record may name. Start a new "
            "session from this point instead \u2014 truncating the list would half-apply the edit, which is worse than "
            "refusing it",
            ids.size(), kRetractIdsMax);
    return std::nullopt;
}

// Works in two passes: the first parses each line and collects the user turns, the second builds
// the copy. The checks lie between them, so a mismatch leaves no file behind. With `keep` 2 and
// user turns a, b, c on disk, `text` must occur in b, and the copy ends just before the line of c,
// keeping the answers that followed b.
RewindOutcome transcript_rewind_file(const std::string& session_id, const fs::path& transcript,
                                     const std::string& resume_id, size_t keep, std::string_view text,
                                     const std::string& new_id) {
    auto read = plat::read_private_file(transcript);
    if (!read || !*read) {
        log_line(fmt::format("[tarnkit:edit] {}: cannot read {}: {} \u2014 agent memory NOT realigned", session_id,
                             transcript.string(), read ? "No such file or directory" : read.error().message));
        return NotRealigned{};
    }
    const std::string& body = **read;
    std::vector<std::string_view> lines;
    // The views point into `body`, so it must outlive `lines`. A final newline adds no empty last
    // line, and a last line without a newline is still taken, so two lines are two either way.
    for (size_t at = 0; at < body.size();) {
        size_t nl = body.find('\n', at);
        if (nl == std::string::npos) nl = body.size();
        lines.push_back(std::string_view(body).substr(at, nl - at));
        at = nl + 1;
    }
    std::vector<std::string> user_texts;
    std::vector<Json> parsed(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Parsing without exceptions marks a broken line as discarded instead of aborting the
        // rewind; `parsed` keeps a slot for it so that indexes match `lines`.
        parsed[i] = Json::parse(lines[i], nullptr, false);
        if (!parsed[i].is_discarded() && session::claude_line_is_user_turn(parsed[i]))
            user_texts.push_back(session::claude_line_text(parsed[i]).value_or(""));
    }
    const size_t n = user_texts.size();
    // This check must come before the text check, whose index `keep - 1` is in range only when
    // `keep` is from 1 to `n`.
    if (n < keep) {
        log_line(fmt::format("[tarnkit:edit] {}: the Log is ahead of the agent transcript ({} turns on disk, keeping "
                             "{}) \u2014 agent memory NOT realigned",
                             session_id, n, keep));
        return NotRealigned{};
    }
    // Searching for an empty text would match any turn, so empty text is refused outright.
    // Containment rather than equality lets the turn on disk hold more text than the Log does.
    if (keep == 0 || text.empty() || user_texts[keep - 1].find(text) == std::string::npos) {
        log_line(fmt::format("[tarnkit:edit] {}: the Log and the agent transcript do not line up at this turn ({} user "
                             "turns on disk, keeping {}) \u2014 agent memory NOT realigned",
                             session_id, n, keep));
        return NotRealigned{};
    }
    std::string out;
    size_t users = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        Json& rec = parsed[i];
        if (rec.is_discarded()) {
            out.append(lines[i]);
            out += '\n';
            continue;
        }
        if (session::claude_line_is_user_turn(rec) && ++users > keep) break;
        if (rec.is_object() && rec.contains("sessionId")) rec["sessionId"] = new_id;
        out += rec.dump(-1, ' ', false, Json::error_handler_t::replace);
        out += '\n';
    }
    const fs::path copy = transcript.parent_path() / (new_id + ".jsonl");
    if (auto wrote = plat::write_private_file_atomic(copy, out); !wrote) {
        log_line(fmt::format("[tarnkit:edit] {}: cannot write {}: {} \u2014 agent memory NOT realigned", session_id,
                             copy.string(), wrote.error().message));
        return NotRealigned{};
    }
    return Realigned{new_id, resume_id};
}

asio::awaitable<Result<Json>> session_edit_message(session::ManagerHandle m, std::string session_id, Json params,
                                                   session::CallerIdentity caller) {
    const std::string message_id = json_str(params, "messageId").value_or("");
    if (message_id.empty()) co_return retraction_refusal("editMessage requires 'messageId'");
    std::string new_text = json_str(params, "newText").value_or("");
    if (trim(new_text).empty()) co_return retraction_refusal("editMessage requires a non-empty 'newText'");

    auto entries = co_await transcript_entries_read(m, session_id);
    if (!entries) co_return fail(entries.error());
    auto it = std::find_if(entries->begin(), entries->end(), [&](const TranscriptEntry& e) { return e.id == message_id; });
    if (it == entries->end())
        co_return retraction_refusal(fmt::format("no message '{}' in this session's readable history \u2014 it may have been "
                                      "compacted away by retention",
                                      message_id));
    if (it->role != "user" || !it->text)
        co_return retraction_refusal(fmt::format("message '{}' is not one of your own turns; only a message you sent can be "
                                      "edited (use 'refine' to redo the agent's last reply)",
                                      message_id));
    const size_t pos = static_cast<size_t>(it - entries->begin());
    std::vector<std::string> ids = retract_ids_from(*entries, pos);
    if (auto no = retract_ids_refusal(ids)) co_return retraction_refusal(std::move(*no));
    // The last kept turn is the one before the edited turn, so that is the turn the agent's
    // transcript must line up with.
    co_return co_await retract_and_send(m, std::move(session_id), std::move(ids), user_turns_before(*entries, pos),
                                        last_user_text_before(*entries, pos), "edit", std::move(new_text),
                                        std::move(caller));
}

asio::awaitable<Result<Json>> session_refine_last_reply(session::ManagerHandle m, std::string session_id,
                                                        Json params, session::CallerIdentity caller) {
    std::string instruction = json_str(params, "instruction").value_or("");
    if (trim(instruction).empty()) co_return retraction_refusal("refineLastReply requires a non-empty 'instruction'");
    auto entries = co_await transcript_entries_read(m, session_id);
    if (!entries) co_return fail(entries.error());
    size_t pos = entries->size();
    // Searches from the end; `pos` equal to the size serves as the not-found mark. For user,
    // agent, user, agent it stops at index 3, so one id is retracted, `keep` is 2 and the second
    // user turn is the text to match.
    for (size_t i = entries->size(); i-- > 0;)
        if ((*entries)[i].role == "agent") {
            pos = i;
            break;
        }
    if (pos == entries->size()) co_return retraction_refusal("this session has no agent reply yet \u2014 there is nothing to refine");
    std::vector<std::string> ids = retract_ids_from(*entries, pos);
    if (auto no = retract_ids_refusal(ids)) co_return retraction_refusal(std::move(*no));
    co_return co_await retract_and_send(m, std::move(session_id), std::move(ids), user_turns_before(*entries, pos),
                                        last_user_text_before(*entries, pos), "refine", std::move(instruction),
                                        std::move(caller));
}

asio::awaitable<Result<Json>> session_undo_last_edit(session::ManagerHandle m, std::string session_id) {
    auto entries = co_await transcript_entries_read(m, session_id);
    if (!entries) co_return fail(entries.error());
    const TranscriptEntry* target = nullptr;
    size_t restores = 0;
    // Restores are paired with retractions from the newest backwards, each restore cancelling the
    // next older retraction. For retract A, retract B, restore B, the walk counts one restore,
    // spends it on B and picks A; with a second restore it would find nothing. The `undoes` member
    // is not consulted.
    for (size_t i = entries->size(); i-- > 0 && !target;) {
        const TranscriptEntry& e = (*entries)[i];
        if (!e.retraction) continue;
        if (e.retraction->first == "restore") ++restores;
        else if (restores > 0) --restores;
        else target = &e;
    }
    if (!target) co_return retraction_refusal("there is no edit left to undo in this session");

    // The target was chosen among the newest rows, so its own row is read from them too.
    std::optional<std::string> previous;
    // An event with no `transcript`, such as one from an edit that could not move the memory,
    // gives no `previous`; the undo then restores entries only and reports `agentMemoryRestored`
    // as false.
    if (const Json* t = target->transcript.is_object() ? &target->transcript : nullptr)
        previous = json_str(*t, "from");
    Json transcript = nullptr;
    // The event's `from` is text anyone holding the session key can write: only a plain file name
    // may become the agent's conversation again.
    if (previous && !session::resume_id_is_file_name(*previous)) previous.reset();
    if (previous) transcript = Json{{"from", nullptr}, {"to", *previous}};
    const std::vector<std::string>& ids = target->retraction->second;
    auto restore_id = co_await log_event_append(m, session_id,
                                                retraction_event("restore", ids, "undo", target->id, std::move(transcript)));
    if (!restore_id) co_return fail(restore_id.error());
    // As in an edit, the event is recorded before the agent moves, so a failed append leaves the
    // agent where it was.
    if (previous) co_await resume_id_switch(m, session_id, *previous);

    Json reply = Json::object();
    reply["success"] = true;
    reply["restored"] = ids.size();
    reply["restoreId"] = *restore_id;
    reply["undoes"] = target->id;
    reply["agentMemoryRestored"] = previous.has_value();
    co_return reply;
}

}  // namespace tarn::sessionrpc
