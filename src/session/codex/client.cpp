/*
 * Speaks JSON-RPC with a Codex agent, one frame per line, and turns what it sends into transcript
 * rows. Outgoing frames pass through the client's writer channel to codex_stdin_writer. Incoming
 * ones go from codex_event_loop to codex_line_handle, which answers requests, hands replies to the
 * waiting codex_rpc_call and passes notifications on as legacy events. codex_handshake must
 * succeed before codex_turn_pump can start a turn, since it stores the thread id. The event loop
 * has to run during both, because it delivers their replies.
 */
#include "session/codex/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/agent/lines.hpp"

namespace tarn::session {

namespace {

Json codex_frame_base() {
    Json f = Json::object();
    f["jsonrpc"] = "2.0";
    return f;
}

// A member that is present and not null.
const Json* codex_present(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// The turn's end: the closing rows, then the turn-done signal and the turn id cleared.
asio::awaitable<void> codex_turn_close(const std::shared_ptr<CodexClient>& c, CodexDecoderState& st,
                                       CodexTurnOutcome outcome, std::optional<std::string> failure,
                                       const std::shared_ptr<AgentLineChannel>& rows) {
    // A failure text outranks the outcome passed in: a turn reported as aborted or completed that
    // also carries an error is closed as failed.
    if (failure) {
        log_line(fmt::format("[tarnkit:codex] turn ended in failure: {}", *failure));
        outcome = CodexTurnOutcome::failed;
    }
    // The closing rows are queued before the turn-done signal, so a waiter that wakes on the
    // signal and opens the next turn cannot get its rows in ahead of them.
    co_await agent_rows_send(codex_turn_end_rows(st, outcome, failure.value_or("")), rows);
    c->calls.turn_done_signal(outcome != CodexTurnOutcome::completed);
    c->set_turn_id(std::nullopt);
}

// Reads an id that may come in two shapes: inside an object, as in {"turn":{"id":"x"}}, or flat,
// as in {"turnId":"x"}. The nested one wins, and an empty string means neither was found.
std::string codex_text_of(const Json& params, const char* a, const char* b) {
    if (const Json* obj = codex_present(params, a); obj && obj->is_object())
        if (auto id = json_str(*obj, "id")) return *id;
    return json_str(params, b).value_or("");
}

// The current protocol's item notifications as legacy events; nothing for the ones ignored.
std::optional<Json> codex_item_event(const std::string& method, const Json& item) {
    const auto type = json_str(item, "type");
    if (!type) return std::nullopt;
    const bool started = method == "item/started";
    // Copies a member into the event, with null standing for an absent one, so the keys of each
    // event kind are there whatever the item left out.
    auto member = [&](const char* k) { return codex_present(item, k) ? item[k] : Json(nullptr); };
    Json ev = Json::object();
    if (*type == "agentMessage") {
        // A started message or reasoning item yields nothing; its text is taken whole from the
        // completed item.
        if (started) return std::nullopt;
        auto text = json_str(item, "text");
        if (!text || text->empty()) return std::nullopt;
        ev["type"] = "agent_message";
        ev["message"] = *text;
    } else if (*type == "reasoning") {
        if (started) return std::nullopt;
        std::string text;
        // The sources are alternatives and are not joined: a `content` array is used alone, then a
        // `summary` array, and the plain `text` member only when neither is an array.
        if (const Json* a = json_arr(item, "content"))
            text = json_strings_concat(*a);
        else if (const Json* s = json_arr(item, "summary"))
            text = json_strings_concat(*s);
        else
            text = json_str(item, "text").value_or("");
        if (text.empty()) return std::nullopt;
        ev["type"] = "agent_reasoning";
        ev["text"] = text;
    } else if (*type == "commandExecution") {
        ev["type"] = started ? "exec_command_begin" : "exec_command_end";
        // The item's id becomes the call id in both the begin and the end event, which is what
        // lets the two be paired.
        ev["call_id"] = member("id");
        if (started) {
            ev["command"] = member("command");
            ev["cwd"] = member("cwd");
        } else {
            ev["exit_code"] = member("exitCode");
            // The item carries one combined output, so all of it is reported as stdout and stderr
            // stays empty.
            ev["stdout"] = json_str(item, "aggregatedOutput").value_or("");
            ev["stderr"] = "";
        }
    } else if (*type == "fileChange") {
        ev["type"] = started ? "patch_apply_begin" : "patch_apply_end";
        ev["call_id"] = member("id");
        if (started) {
            ev["changes"] = member("changes");
        } else {
            auto status = json_str(item, "status");
            // A missing status, or one other than these two words, counts as not applied.
            ev["applied"] = status && (*status == "completed" || *status == "applied");
        }
    } else if (*type == "mcpToolCall") {
        ev["type"] = started ? "mcp_tool_call_begin" : "mcp_tool_call_end";
        ev["call_id"] = member("id");
        ev["tool"] = member("tool");
        if (started) {
            ev["server"] = member("server");
            ev["arguments"] = member("arguments");
        } else {
            ev["result"] = member("result");
            ev["error"] = member("error");
        }
    } else {
        return std::nullopt;
    }
    return ev;
}

// One legacy event: the turn id of "task_started", the decoded rows, and the turn's end.
asio::awaitable<void> codex_event_handle(const std::shared_ptr<CodexClient>& c, CodexDecoderState& st,
                                         const Json& event, const std::shared_ptr<AgentLineChannel>& rows) {
    const std::string kind = json_str(event, "type").value_or("");
    // The turn id is stored before the rows are sent, because sending can suspend and other
    // coroutines may ask for the current turn meanwhile.
    if (kind == "task_started")
        if (auto id = json_str(event, "turn_id")) c->set_turn_id(*id);
    co_await agent_rows_send(codex_event_to_transcript(st, event), rows);
    if (kind != "task_complete" && kind != "turn_aborted") co_return;
    std::string turn = json_str(event, "turn_id").value_or(json_str(event, "turnId").value_or(""));
    // Noted before the close suspends, so that a `turn/completed` for the same turn is recognised
    // in codex_line_handle and does not close it again.
    if (!turn.empty()) c->finished_note(turn);
    const auto outcome = kind == "turn_aborted" ? CodexTurnOutcome::aborted : CodexTurnOutcome::completed;
    co_await codex_turn_close(c, st, outcome, codex_turn_failure_text(event), rows);
}

}  // namespace

// Maps a permission mode to indexes into the approval and sandbox tables below. An absent mode
// means full access, {3, 2}, while an unknown word gets the middle setting, {1, 1}. For example
// "plan" gives {1, 0}, sent as "on-request" and "read-only", and codex_server_request_reply then
// declines approval requests because the sandbox index is 0.
CodexPolicy codex_policy_for(const std::optional<std::string>& permission_mode) {
    const std::string mode = permission_mode.value_or("bypassPermissions");
    if (mode == "yolo" || mode == "bypassPermissions" || mode == "danger-full-access") return {3, 2};
    // Codex no longer has "on-failure" (a sandboxed command that failed was asked about again); its
    // nearest policy is "on-request", where the command asks before it leaves the sandbox. Every
    // request is answered here by the sandbox index alone, so the effect on the session is the same.
    if (mode == "safe-yolo" || mode == "acceptEdits") return {1, 1};
    if (mode == "read-only" || mode == "plan") return {1, 0};
    return {1, 1};
}

// The position in the table is the policy number, so entries cannot be reordered or removed
// without changing codex_policy_for. An index out of range falls back to "on-request".
std::string_view codex_approval_text(uint8_t approval) {
    static constexpr std::string_view k[] = {"untrusted", "on-request", "on-failure", "never"};
    return k[approval < 4 ? approval : 1];
}

std::string_view codex_sandbox_text(uint8_t sandbox) {
    static constexpr std::string_view k[] = {"read-only", "workspace-write", "danger-full-access"};
    return k[sandbox < 3 ? sandbox : 1];
}

// The same three sandboxes in the spelling `turn/start` takes; codex_handshake sends the
// hyphenated form from codex_sandbox_text. The two tables must keep the same order.
std::string_view codex_sandbox_policy_type(uint8_t sandbox) {
    static constexpr std::string_view k[] = {"readOnly", "workspaceWrite", "dangerFullAccess"};
    return k[sandbox < 3 ? sandbox : 1];
}

CodexClient::CodexClient(std::shared_ptr<CodexLineChannel> writer_, CodexPolicy policy_,
                         std::optional<std::string> model, std::optional<std::string> system_prompt_)
    : writer(std::move(writer_)),
      policy(policy_),
      system_prompt([&]() -> std::optional<std::string> {
          // A blank prompt is stored as none, so the handshake sends null developer instructions
          // and not an empty text.
          if (!system_prompt_ || trim(*system_prompt_).empty()) return std::nullopt;
          return std::string(trim(*system_prompt_));
      }()),
      model_(std::move(model)) {}

std::optional<std::string> CodexClient::thread_id() const {
    std::lock_guard lk(thread_mu_);
    return thread_id_;
}
void CodexClient::set_thread_id(std::optional<std::string> id) {
    std::lock_guard lk(thread_mu_);
    thread_id_ = std::move(id);
}
std::optional<std::string> CodexClient::turn_id() const {
    std::lock_guard lk(turn_mu_);
    return turn_id_;
}
void CodexClient::set_turn_id(std::optional<std::string> id) {
    std::lock_guard lk(turn_mu_);
    turn_id_ = std::move(id);
}
std::optional<std::string> CodexClient::model() const {
    std::lock_guard lk(model_mu_);
    return model_;
}
void CodexClient::set_model(std::optional<std::string> model) {
    std::lock_guard lk(model_mu_);
    model_ = std::move(model);
}

// Releases everyone still waiting on the agent: first the calls without a reply, then the running
// turn, which is signalled as not completed. The result is that of the turn signal.
bool CodexClient::exited() {
    calls.pending_fail();
    return calls.turn_done_signal(true);
}

// Returns whether the turn was already noted, and adds it if not. A repeat is not moved to the
// back, so ids leave in the order they were first seen once more than kCodexFinishedTurnsKept are
// held.
bool CodexClient::finished_note(const std::string& turn_id) {
    std::lock_guard lk(finished_mu_);
    if (std::ranges::find(finished_, turn_id) != finished_.end()) return true;
    finished_.push_back(turn_id);
    while (finished_.size() > kCodexFinishedTurnsKept) finished_.pop_front();
    return false;
}

bool CodexClient::finished_has(const std::string& turn_id) const {
    std::lock_guard lk(finished_mu_);
    return std::ranges::find(finished_, turn_id) != finished_.end();
}

// Waits for room in the writer channel. The error code is dropped: with as_tuple a closed channel
// gives a code and no exception, so a frame for an agent that is gone is lost quietly.
asio::awaitable<void> codex_frame_send(std::shared_ptr<CodexClient> c, Json frame) {
    (void)co_await c->writer->async_send(boost::system::error_code{}, json_compact(frame), tarn::as_tuple);
}

asio::awaitable<Result<Json>> codex_rpc_call(std::shared_ptr<CodexClient> c, std::string method, Json params,
                                             std::chrono::steady_clock::duration limit, bool opens_turn) {
    const uint64_t id = c->next_id.fetch_add(1);
    // Registered before the frame is sent; afterwards, the reply could arrive before the client
    // knew that this call opens a turn.
    if (opens_turn) c->calls.turn_opener_set(std::to_string(id));
    Json frame = codex_frame_base();
    frame["id"] = id;
    frame["method"] = method;
    frame["params"] = std::move(params);
    std::string line = json_compact(frame);
    std::string what = "codex " + method;
    // The id travels as a number but is filed as text: request 7 waits under "7", the key
    // codex_line_handle builds from the reply.
    co_return co_await agent_call(c->calls, c->writer, std::to_string(id), std::move(line), std::move(what), limit);
}

asio::awaitable<Result<void>> codex_handshake(std::shared_ptr<CodexClient> c, std::string cwd,
                                              std::vector<std::string> skill_roots,
                                              std::optional<std::string> resume_thread) {
    Json info = Json::object();
    info["name"] = "tarnkit-codex";
    info["title"] = "Tarnkit Codex Client";
    info["version"] = "2.0.0";
    Json init = Json::object();
    // The steps must stay in this order: `initialize` is answered first, then the `initialized`
    // notification goes out, and only then are other requests made.
    init["clientInfo"] = std::move(info);
    init["capabilities"] = Json{{"experimentalApi", true}};
    if (auto r = co_await codex_rpc_call(c, "initialize", std::move(init), kCodexInitializeLimit); !r)
        co_return fail(r.error());
    Json note = codex_frame_base();
    note["method"] = "initialized";
    note["params"] = nullptr;
    co_await codex_frame_send(c, std::move(note));
    if (!skill_roots.empty()) {
        // Counted before the list is moved into the parameters, since the log message below still
        // needs the number.
        const size_t n = skill_roots.size();
        Json p = Json::object();
        p["extraRoots"] = Json(std::move(skill_roots));
        // Unlike the other two calls, a failure here does not end the handshake; the session goes
        // on without the skills.
        if (auto r = co_await codex_rpc_call(c, "skills/extraRoots/set", std::move(p), kCodexInitializeLimit); !r)
            log_line(fmt::format("[tarnkit:codex] skills/extraRoots/set failed ({}) — this session runs WITHOUT the {} "
                                 "tarnkit skill(s); it is not an index codex can rebuild on its own.",
                                 r.error().message, n));
    }
    // Start and resume share most parameters. Resuming adds the thread id and leaves out the ones
    // that only `thread/start` is given here.
    Json p = Json::object();
    std::string method = resume_thread ? "thread/resume" : "thread/start";
    if (resume_thread) p["threadId"] = *resume_thread;
    p["model"] = json_or_null(c->model());
    p["modelProvider"] = nullptr;
    if (!resume_thread) p["profile"] = nullptr;
    p["cwd"] = cwd;
    p["approvalPolicy"] = codex_approval_text(c->policy.approval);
    p["sandbox"] = codex_sandbox_text(c->policy.sandbox);
    p["config"] = nullptr;
    p["baseInstructions"] = nullptr;
    p["developerInstructions"] = json_or_null(c->system_prompt);
    if (!resume_thread) {
        p["compactPrompt"] = nullptr;
        p["includeApplyPatchTool"] = nullptr;
        p["experimentalRawEvents"] = false;
    }
    p["persistExtendedHistory"] = true;
    auto r = co_await codex_rpc_call(c, method, std::move(p), kCodexThreadLimit);
    if (!r) co_return fail(r.error());
    // The id is taken from the reply on resume too, so later turns use the thread the server names
    // and not the one that was asked for. Without an id the handshake fails, as no turn could be
    // started.
    const Json* thread = json_obj(*r, "thread");
    auto id = thread ? json_str(*thread, "id") : std::nullopt;
    if (!id) co_return failf("codex {}: the reply names no thread", method);
    c->set_thread_id(*id);
    c->set_turn_id(std::nullopt);
    co_return Result<void>{};
}

// Builds the parameters for one user message. Policy and model are sent with each turn, so a model
// changed through set_model applies from the next turn without a new handshake. With no model set
// the key is left out.
Json codex_turn_params(const CodexClient& c, const std::string& thread_id, const std::string& text) {
    Json input = Json::object();
    input["type"] = "text";
    input["text"] = text;
    Json p = Json::object();
    p["threadId"] = thread_id;
    p["input"] = Json::array({std::move(input)});
    p["approvalPolicy"] = codex_approval_text(c.policy.approval);
    p["sandboxPolicy"] = Json{{"type", codex_sandbox_policy_type(c.policy.sandbox)}};
    if (auto model = c.model()) p["model"] = *model;
    return p;
}

// Decides without asking anyone: sandbox index 0 declines, any other accepts. With index 0,
// "execCommandApproval" gets {"decision":"denied"} and "mcpServer/elicitation/request" gets
// {"action":"decline"}. A method not listed gets an empty result, so the server is not left
// waiting for an answer. `msg` must be an object with an "id", as the const lookup below does not
// handle a missing key.
Json codex_server_request_reply(const CodexClient& c, const Json& msg) {
    const bool decline = c.policy.sandbox == 0;
    const std::string_view word = decline ? "decline" : "accept";
    const std::string method = json_str(msg, "method").value_or("");
    Json result = Json::object();
    if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval" ||
        method == "mcpServer/elicitation/request")
        result[method.starts_with("mcp") ? "action" : "decision"] = word;
    else if (method == "execCommandApproval" || method == "applyPatchApproval")
        // The older requests take the words of Codex's own review decision.
        result["decision"] = decline ? "denied" : "approved";
    Json f = codex_frame_base();
    // Answered under the id it came with, whatever its type: Codex numbers its requests with
    // strings or signed numbers too, and matches the answer by that id alone.
    f["id"] = msg["id"];
    f["result"] = std::move(result);
    return f;
}

// Sorts a frame by its members: id and method make a request from the server, an id alone a reply
// to one of our calls, a method alone a notification. A null id counts as absent. `st` is held by
// reference across suspensions, so it must outlive the returned awaitable; `line` is used only for
// the parse at the start.
asio::awaitable<void> codex_line_handle(std::shared_ptr<CodexClient> c, CodexDecoderState& st, std::string_view line,
                                        std::shared_ptr<AgentLineChannel> rows) {
    auto parsed = agent_frame_parse(line);
    if (!parsed) co_return;
    const Json& msg = *parsed;
    // Rows are labelled with the model the session asks for now: a send may have switched it.
    st.model_label = c->model().value_or("codex");
    const Json* id = codex_present(msg, "id");
    const auto method = json_str(msg, "method");
    if (id && method) {
        co_await codex_frame_send(c, codex_server_request_reply(*c, msg));
        co_return;
    }
    if (id) {
        // Our own ids are numbers, so a reply under a string id cannot belong to one of our calls.
        if (!id->is_number_unsigned() && !id->is_number_integer()) co_return;
        auto slot = c->calls.pending_take(std::to_string(id->get<uint64_t>()));
        // No call is waiting under this id, so the reply is dropped.
        if (!slot) co_return;
        AgentReply reply;
        // An error decides the reply even when a result is present. A reply with neither is a
        // success with a null value.
        if (const Json* err = codex_present(msg, "error")) {
            reply.error = json_str(*err, "message").value_or("error");
        } else {
            reply.ok = true;
            reply.value = codex_present(msg, "result") ? msg["result"] : Json(nullptr);
        }
        // Does not suspend, so a caller that is slow or has given up cannot hold up the reading of
        // further lines.
        slot->try_send(boost::system::error_code{}, std::move(reply));
        co_return;
    }
    if (!method) co_return;
    // Missing or null parameters become an empty object, so the lookups below find nothing and
    // need no check of their own.
    const Json params = codex_present(msg, "params") ? msg["params"] : Json::object();
    if (*method == "codex/event" || method->starts_with("codex/event/")) {
        // The older notifications wrap a ready legacy event in "msg"; one without that object is
        // ignored.
        const Json* ev = json_obj(params, "msg");
        if (ev) co_await codex_event_handle(c, st, *ev, rows);
        co_return;
    }
    Json ev = Json::object();
    if (*method == "turn/started") {
        std::string turn = codex_text_of(params, "turn", "turnId");
        if (!turn.empty()) c->set_turn_id(turn);
        co_return;
    }
    if (*method == "turn/completed") {
        const std::string turn = codex_text_of(params, "turn", "turnId");
        // The same end can be reported twice, by a legacy "task_complete" or "turn_aborted" and by
        // this notification. Closing again would repeat the closing rows and could signal the end
        // of a turn opened since.
        if (!turn.empty() && c->finished_has(turn)) co_return;
        const Json* turn_obj = json_obj(params, "turn");
        // The turn's own status is preferred to the one beside it. Matching parts of the
        // lower-cased word covers several spellings: "Canceled" and "cancelled" both contain
        // "cancel" and count as aborted.
        std::string status = to_lower_ascii(
            (turn_obj ? json_str(*turn_obj, "status") : std::nullopt).value_or(json_str(params, "status").value_or("")));
        const bool aborted = status.find("abort") != std::string::npos || status.find("cancel") != std::string::npos ||
                             status.find("error") != std::string::npos;
        std::optional<std::string> failure;
        // The error is looked for in the turn object first, and in the parameters when the turn
        // has none. Any text found makes codex_turn_close treat the turn as failed, whatever the
        // status said.
        if (turn_obj && codex_present(*turn_obj, "error"))
            failure = codex_turn_failure_text(*turn_obj);
        else
            failure = codex_turn_failure_text(params);
        const auto outcome = aborted ? CodexTurnOutcome::aborted : CodexTurnOutcome::completed;
        co_await codex_turn_close(c, st, outcome, std::move(failure), rows);
        co_return;
    }
    if (*method == "item/agentMessage/delta" || *method == "item/reasoning/delta") {
        auto delta = json_str(params, "delta");
        if (!delta) co_return;
        ev["type"] = *method == "item/agentMessage/delta" ? "agent_message_delta" : "agent_reasoning_delta";
        ev["delta"] = *delta;
    } else if (*method == "thread/tokenUsage/updated") {
        ev["type"] = "token_usage";
        // Without a "usage" member, the parameters themselves are taken as the usage.
        ev["usage"] = codex_present(params, "usage") ? params["usage"] : params;
    } else if (*method == "item/started" || *method == "item/completed") {
        const Json* item = json_obj(params, "item");
        if (!item) co_return;
        auto got = codex_item_event(*method, *item);
        if (!got) co_return;
        ev = std::move(*got);
    } else {
        co_return;
    }
    // Events built here take the same path as the server's own legacy events, so both protocols
    // share one decoder and its state.
    co_await codex_event_handle(c, st, ev, rows);
}

asio::awaitable<void> codex_event_loop(std::shared_ptr<CodexClient> c, std::shared_ptr<AgentLineReader> out,
                                       CodexDecoderState st, std::shared_ptr<AgentLineChannel> rows) {
    // The decoder state lives in this coroutine's frame and is shared by all lines. The captured
    // references stay valid because the loop below is awaited to its end before the frame goes
    // away.
    auto handle = [&c, &st, &rows](std::string_view line) { return codex_line_handle(c, st, line, rows); };
    co_await agent_frames_read(std::move(out), rows, handle);
}

namespace {

// `turn/start` on the client's thread; the turn's id is kept from the reply.
asio::awaitable<Result<Json>> codex_turn_start(std::shared_ptr<CodexClient> c, std::string text) {
    // The id is stored by codex_handshake, so a turn asked for before that, or after a failed
    // handshake, ends here and sends nothing.
    auto thread = c->thread_id();
    if (!thread) co_return fail("no active codex thread");
    Json params = codex_turn_params(*c, *thread, text);
    // The app-server answers `turn/start` once it has taken the turn, before the turn runs.
    auto started = co_await codex_rpc_call(c, "turn/start", std::move(params), kCodexTurnLimit, /*opens_turn=*/true);
    // On success the id is set straight from the reply, without waiting for the `turn/started`
    // notification that also sets it. A reply without one leaves the current id as it was.
    if (started)
        if (const Json* turn = json_obj(*started, "turn"))
            if (auto id = json_str(*turn, "id")) c->set_turn_id(*id);
    co_return started;
}

}  // namespace

asio::awaitable<void> codex_turn_pump(std::shared_ptr<CodexClient> c, std::shared_ptr<Feed> turns,
                                      std::shared_ptr<AgentLineChannel> rows) {
    // The callback holds its own reference to the client, and each turn receives the client and
    // text by value, so a turn does not depend on the callback's lifetime.
    AgentTurnStart start = [c](std::string text) { return codex_turn_start(c, std::move(text)); };
    co_await agent_turn_pump("codex", c->calls, turns, std::move(rows), std::move(start));
    // Gone or exited: nothing more is taken, and what was queued is refused. The app-server's
    // input ends with the feed, as an agent's stdin does, so it exits on its own.
    turns->ch.close();
    c->writer->close();
}

// The receiving end of the writer channel: requests, notifications and approval answers are all
// queued there, so frames from different coroutines reach the agent's input through one place.
asio::awaitable<void> codex_stdin_writer(std::shared_ptr<CodexLineChannel> lines, asio::posix::stream_descriptor in) {
    co_await agent_stdin_lines("codex", std::move(lines), std::move(in));
}

// Takes the tail as a shared pointer, so the last stderr lines can still be read by another holder
// after this coroutine has ended.
asio::awaitable<void> codex_stderr_logger(std::string session_id, std::shared_ptr<AgentLineReader> err,
                                          std::shared_ptr<StderrTail> tail) {
    co_await agent_stderr_lines("codex", std::move(session_id), std::move(err), std::move(tail));
}

}  // namespace tarn::session
