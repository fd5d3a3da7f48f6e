#include "session/codex/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "session/claude/start.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kCodexExited = "codex app-server exited";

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

asio::awaitable<void> codex_rows_forward(std::vector<Json> rows, const std::shared_ptr<AgentLineChannel>& out) {
    for (auto& r : rows) {
        auto [ec] = co_await out->async_send(boost::system::error_code{}, json_compact(r), tarn::as_tuple);
        if (ec) co_return;
    }
}

// The turn's end: the closing rows, then the turn-done signal and the turn id cleared.
asio::awaitable<void> codex_turn_close(const std::shared_ptr<CodexClient>& c, CodexDecoderState& st,
                                       CodexTurnOutcome outcome, std::optional<std::string> failure,
                                       const std::shared_ptr<AgentLineChannel>& rows) {
    if (failure) {
        log_line(fmt::format("[tarnkit:codex] turn ended in failure: {}", *failure));
        outcome = CodexTurnOutcome::failed;
    }
    co_await codex_rows_forward(codex_turn_end_rows(st, outcome, failure.value_or("")), rows);
    c->turn_done_signal(outcome != CodexTurnOutcome::completed);
    c->set_turn_id(std::nullopt);
}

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
    auto member = [&](const char* k) { return codex_present(item, k) ? item[k] : Json(nullptr); };
    Json ev = Json::object();
    if (*type == "agentMessage") {
        if (started) return std::nullopt;
        auto text = json_str(item, "text");
        if (!text || text->empty()) return std::nullopt;
        ev["type"] = "agent_message";
        ev["message"] = *text;
    } else if (*type == "reasoning") {
        if (started) return std::nullopt;
        std::string text;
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
        ev["call_id"] = member("id");
        if (started) {
            ev["command"] = member("command");
            ev["cwd"] = member("cwd");
        } else {
            ev["exit_code"] = member("exitCode");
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
    if (kind == "task_started")
        if (auto id = json_str(event, "turn_id")) c->set_turn_id(*id);
    co_await codex_rows_forward(codex_event_to_transcript(st, event), rows);
    if (kind != "task_complete" && kind != "turn_aborted") co_return;
    std::string turn = json_str(event, "turn_id").value_or(json_str(event, "turnId").value_or(""));
    if (!turn.empty()) c->finished_note(turn);
    co_await codex_turn_close(c, st, kind == "turn_aborted" ? CodexTurnOutcome::aborted : CodexTurnOutcome::completed,
                              codex_turn_failure_text(event), rows);
}

}  // namespace

CodexPolicy codex_policy_for(const std::optional<std::string>& permission_mode) {
    const std::string mode = permission_mode.value_or("bypassPermissions");
    if (mode == "yolo" || mode == "bypassPermissions" || mode == "danger-full-access") return {3, 2};
    if (mode == "safe-yolo" || mode == "acceptEdits") return {2, 1};
    if (mode == "read-only" || mode == "plan") return {1, 0};
    return {1, 1};
}

std::string_view codex_approval_text(uint8_t approval) {
    static constexpr std::string_view k[] = {"untrusted", "on-request", "on-failure", "never"};
    return k[approval < 4 ? approval : 1];
}

std::string_view codex_sandbox_text(uint8_t sandbox) {
    static constexpr std::string_view k[] = {"read-only", "workspace-write", "danger-full-access"};
    return k[sandbox < 3 ? sandbox : 1];
}

std::string_view codex_sandbox_policy_type(uint8_t sandbox) {
    static constexpr std::string_view k[] = {"readOnly", "workspaceWrite", "dangerFullAccess"};
    return k[sandbox < 3 ? sandbox : 1];
}

CodexClient::CodexClient(std::shared_ptr<CodexLineChannel> writer_, CodexPolicy policy_,
                         std::optional<std::string> model, std::optional<std::string> system_prompt_)
    : writer(std::move(writer_)),
      policy(policy_),
      system_prompt([&]() -> std::optional<std::string> {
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

void CodexClient::pending_put(uint64_t id, std::shared_ptr<CodexReplySlot> slot) {
    std::lock_guard lk(pending_mu_);
    pending_.insert_or_assign(id, std::move(slot));
}

std::shared_ptr<CodexReplySlot> CodexClient::pending_take(uint64_t id) {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    auto slot = std::move(it->second);
    pending_.erase(it);
    return slot;
}

bool CodexClient::exited() {
    std::unordered_map<uint64_t, std::shared_ptr<CodexReplySlot>> gone;
    {
        std::lock_guard lk(pending_mu_);
        exited_ = true;
        gone.swap(pending_);
    }
    for (auto& [id, slot] : gone) slot->try_send(boost::system::error_code{}, CodexReply{false, {}, std::string(kCodexExited)});
    // The slot is set from a turn's start to its end, so one still set is a turn left unanswered.
    std::shared_ptr<CodexTurnDone> slot;
    {
        std::lock_guard lk(done_mu_);
        slot = std::move(turn_done_);
    }
    if (slot) slot->try_send(boost::system::error_code{}, true);
    return slot != nullptr;
}

void CodexClient::turn_done_set(std::shared_ptr<CodexTurnDone> slot) {
    std::lock_guard lk(done_mu_);
    turn_done_ = std::move(slot);
}
void CodexClient::turn_done_clear() { turn_done_set(nullptr); }
void CodexClient::turn_done_signal(bool bad) {
    std::shared_ptr<CodexTurnDone> slot;
    {
        std::lock_guard lk(done_mu_);
        slot = std::move(turn_done_);
    }
    if (slot) slot->try_send(boost::system::error_code{}, bad);
}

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

asio::awaitable<void> codex_frame_send(std::shared_ptr<CodexClient> c, Json frame) {
    (void)co_await c->writer->async_send(boost::system::error_code{}, json_compact(frame), tarn::as_tuple);
}

namespace {

// Queues `line` for the app-server's stdin unless the writer stays full until `deadline`; false
// only then (a closed writer is left to the exit, which answers every waiting request).
asio::awaitable<bool> codex_line_send_until(std::shared_ptr<CodexClient> c, std::string line,
                                            std::chrono::steady_clock::time_point deadline) {
    auto sent = co_await within(deadline, [&](auto token) {
        return c->writer->async_send(boost::system::error_code{}, std::move(line), token);
    });
    co_return !sent.expired;
}

}  // namespace

asio::awaitable<Result<Json>> codex_rpc_call(std::shared_ptr<CodexClient> c, std::string method, Json params,
                                             std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const uint64_t id = c->next_id.fetch_add(1);
    auto slot = std::make_shared<CodexReplySlot>(co_await asio::this_coro::executor, 1);
    c->pending_put(id, slot);
    // The exit may have answered the table just before this slot went in.
    if (c->has_exited()) {
        c->pending_take(id);
        co_return fail(std::string(kCodexExited));
    }
    Json frame = codex_frame_base();
    frame["id"] = id;
    frame["method"] = method;
    frame["params"] = std::move(params);
    if (!co_await on_a_strand(codex_line_send_until(c, json_compact(frame), deadline))) {
        c->pending_take(id);
        co_return failf("codex {} timed out", method);
    }
    // A reply that lands with the time-out is kept.
    auto [end, reply] = co_await mesh::slot_wait_until<CodexReply>(*slot, deadline);
    if (end == mesh::SlotEnd::timeout) {
        c->pending_take(id);
        co_return failf("codex {} timed out", method);
    }
    if (end == mesh::SlotEnd::dropped) co_return failf("codex {}: client dropped", method);
    if (!reply->ok) co_return fail(std::move(reply->error));
    co_return std::move(reply->result);
}

asio::awaitable<Result<void>> codex_handshake(std::shared_ptr<CodexClient> c, std::string cwd,
                                              std::vector<std::string> skill_roots,
                                              std::optional<std::string> resume_thread) {
    Json info = Json::object();
    info["name"] = "tarnkit-codex";
    info["title"] = "Tarnkit Codex Client";
    info["version"] = "2.0.0";
    Json init = Json::object();
    init["clientInfo"] = std::move(info);
    init["capabilities"] = Json{{"experimentalApi", true}};
    if (auto r = co_await codex_rpc_call(c, "initialize", std::move(init), kCodexInitializeLimit); !r)
        co_return fail(r.error());
    Json note = codex_frame_base();
    note["method"] = "initialized";
    note["params"] = nullptr;
    co_await codex_frame_send(c, std::move(note));
    if (!skill_roots.empty()) {
        const size_t n = skill_roots.size();
        Json p = Json::object();
        p["extraRoots"] = Json(std::move(skill_roots));
        if (auto r = co_await codex_rpc_call(c, "skills/extraRoots/set", std::move(p), kCodexInitializeLimit); !r)
            log_line(fmt::format("[tarnkit:codex] skills/extraRoots/set failed ({}) — this session runs WITHOUT the {} "
                                 "tarnkit skill(s); it is not an index codex can rebuild on its own.",
                                 r.error().message, n));
    }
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
    const Json* thread = json_obj(*r, "thread");
    auto id = thread ? json_str(*thread, "id") : std::nullopt;
    if (!id) co_return failf("codex {}: the reply names no thread", method);
    c->set_thread_id(*id);
    c->set_turn_id(std::nullopt);
    co_return Result<void>{};
}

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

std::string codex_turn_text(const std::string& line) {
    auto v = json_parse(line);
    if (!v) return line;
    if (v->is_object() && v->contains("message")) return message_text((*v)["message"]);
    return message_text(*v);
}

Json codex_server_request_reply(const CodexClient& c, const Json& msg) {
    const std::string_view word = c.policy.sandbox == 0 ? "decline" : "accept";
    const std::string method = json_str(msg, "method").value_or("");
    Json result = Json::object();
    if (method == "item/commandExecution/requestApproval" || method == "execCommandApproval" ||
        method == "item/fileChange/requestApproval" || method == "applyPatchApproval")
        result["decision"] = word;
    else if (method == "mcpServer/elicitation/request")
        result["action"] = word;
    Json f = codex_frame_base();
    f["id"] = json_u64(msg, "id").value_or(0);
    f["result"] = std::move(result);
    return f;
}

asio::awaitable<void> codex_line_handle(std::shared_ptr<CodexClient> c, CodexDecoderState& st, std::string_view line,
                                        std::shared_ptr<AgentLineChannel> rows) {
    const std::string_view t = trim(line);
    if (t.empty()) co_return;
    auto parsed = json_parse(t);
    if (!parsed || !parsed->is_object()) co_return;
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
        if (!id->is_number_unsigned() && !id->is_number_integer()) co_return;
        auto slot = c->pending_take(id->get<uint64_t>());
        if (!slot) co_return;
        CodexReply reply;
        if (const Json* err = codex_present(msg, "error")) {
            reply.error = json_str(*err, "message").value_or("error");
        } else {
            reply.ok = true;
            reply.result = codex_present(msg, "result") ? msg["result"] : Json(nullptr);
        }
        slot->try_send(boost::system::error_code{}, std::move(reply));
        co_return;
    }
    if (!method) co_return;
    const Json params = codex_present(msg, "params") ? msg["params"] : Json::object();
    if (*method == "codex/event" || method->starts_with("codex/event/")) {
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
        if (!turn.empty() && c->finished_has(turn)) co_return;
        const Json* turn_obj = json_obj(params, "turn");
        std::string status = to_lower_ascii(
            (turn_obj ? json_str(*turn_obj, "status") : std::nullopt).value_or(json_str(params, "status").value_or("")));
        const bool aborted = status.find("abort") != std::string::npos || status.find("cancel") != std::string::npos ||
                             status.find("error") != std::string::npos;
        std::optional<std::string> failure;
        if (turn_obj && codex_present(*turn_obj, "error"))
            failure = codex_turn_failure_text(*turn_obj);
        else
            failure = codex_turn_failure_text(params);
        co_await codex_turn_close(c, st, aborted ? CodexTurnOutcome::aborted : CodexTurnOutcome::completed,
                                  std::move(failure), rows);
        co_return;
    }
    if (*method == "item/agentMessage/delta" || *method == "item/reasoning/delta") {
        auto delta = json_str(params, "delta");
        if (!delta) co_return;
        ev["type"] = *method == "item/agentMessage/delta" ? "agent_message_delta" : "agent_reasoning_delta";
        ev["delta"] = *delta;
    } else if (*method == "thread/tokenUsage/updated") {
        ev["type"] = "token_usage";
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
    co_await codex_event_handle(c, st, ev, rows);
}

asio::awaitable<void> codex_event_loop(std::shared_ptr<CodexClient> c, std::shared_ptr<AgentLineReader> out,
                                       CodexDecoderState st, std::shared_ptr<AgentLineChannel> rows) {
    while (auto line = co_await out->next()) {
        if (line->cut) continue;  // the head of an over-long line is no JSON
        co_await codex_line_handle(c, st, line->text, rows);
    }
    co_await agent_lines_finish(std::move(rows));
}

asio::awaitable<void> codex_turn_pump(std::shared_ptr<CodexClient> c, std::shared_ptr<Feed> turns,
                                      std::shared_ptr<AgentLineChannel> rows) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<FeedItem> item = co_await feed_next(turns);
        if (!item) break;
        // Taking the line is the whole of a successful write here; the turn runs after.
        if (c->has_exited()) {
            // Refused rather than taken, so the sender starts a fresh agent for the line.
            if (item->ack) item->ack->answer("the agent's feed channel is closed — its process is gone");
            break;
        }
        if (item->ack) item->ack->answer(std::nullopt);
        const std::string text = codex_turn_text(item->line);
        item.reset();
        Result<Json> started = fail("no active codex thread");
        auto done = std::make_shared<CodexTurnDone>(ex, 1);
        if (auto thread = c->thread_id()) {
            c->turn_done_set(done);
            started = co_await codex_rpc_call(c, "turn/start", codex_turn_params(*c, *thread, text), kCodexTurnLimit);
        }
        if (!started) {
            c->turn_done_clear();
            const std::string e = started.error().message;
            log_line(fmt::format("[tarnkit:codex] turn failed: {}", e));
            Json row = Json::object();
            row["type"] = "result";
            row["subtype"] = "error_during_execution";
            row["is_error"] = true;
            row["result"] = e;
            (void)co_await rows->async_send(boost::system::error_code{}, json_compact(row), tarn::as_tuple);
            continue;
        }
        if (const Json* turn = json_obj(*started, "turn"))
            if (auto id = json_str(*turn, "id")) c->set_turn_id(*id);
        (void)co_await done->async_receive(tarn::as_tuple);
    }
    // Gone or exited: nothing more is taken, and what was queued is refused. The app-server's
    // input ends with the feed, as an agent's stdin does, so it exits on its own.
    turns->ch.close();
    c->writer->close();
}

asio::awaitable<void> agent_stdin_lines(std::string tag, std::shared_ptr<CodexLineChannel> lines,
                                        asio::posix::stream_descriptor in) {
    for (;;) {
        auto [ec, line] = co_await lines->async_receive(tarn::as_tuple);
        if (ec) break;
        line += '\n';
        auto [wec, n] = co_await asio::async_write(in, asio::buffer(line), tarn::as_tuple);
        if (wec) {
            log_line(fmt::format("[tarnkit:{}] write to backend stdin failed: {}", tag, wec.message()));
            break;
        }
    }
    lines->close();
    boost::system::error_code ignored;
    in.close(ignored);
}

asio::awaitable<void> agent_stderr_lines(std::string tag, std::shared_ptr<AgentLineReader> err,
                                         std::shared_ptr<StderrTail> tail) {
    while (auto line = co_await err->next()) {
        const std::string_view t = trim(line->text);
        if (t.empty()) continue;
        log_line(fmt::format("[tarnkit:{}:stderr] {}", tag, t));
        if (tail) tail->push(t);
    }
}

asio::awaitable<void> codex_stdin_writer(std::shared_ptr<CodexLineChannel> lines, asio::posix::stream_descriptor in) {
    co_await agent_stdin_lines("codex", std::move(lines), std::move(in));
}

asio::awaitable<void> codex_stderr_logger(std::shared_ptr<AgentLineReader> err, std::shared_ptr<StderrTail> tail) {
    co_await agent_stderr_lines("codex", std::move(err), std::move(tail));
}

}  // namespace tarn::session
