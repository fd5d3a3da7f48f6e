#include "session/pi/client.hpp"

#include <cstdlib>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "session/agent/lines.hpp"

namespace tarn::session {

namespace {


std::optional<std::string> pi_str(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

asio::awaitable<void> pi_question_send(const std::shared_ptr<PiClient>& c, BoardEvent item) {
    if (!c->questions) co_return;
    (void)co_await c->questions->async_send(boost::system::error_code{}, std::move(item), tarn::as_tuple);
}

// After the time limit the dialog gets the default decision, unless it was answered meanwhile.
asio::awaitable<void> pi_ui_waiter_timer(std::weak_ptr<PiClient> weak, std::string id, uint64_t ms,
                                         PiDecision fallback) {
    co_await sleep_for(std::chrono::milliseconds(ms));
    if (auto c = weak.lock()) (void)pi_dialog_answer(*c, id, std::move(fallback));
}

bool pi_ui_method_known(const std::string& m) {
    return m == "select" || m == "confirm" || m == "input" || m == "editor";
}

std::vector<std::string> pi_ui_labels(const Json& request) {
    std::vector<std::string> out;
    if (const Json* o = json_arr(request, "options"))
        for (const auto& v : *o)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

std::string pi_command() {
    if (const char* c = std::getenv("TARNKIT_PI_COMMAND"); c && *c) return c;
    return "pi";
}

PiClient::PiClient(std::shared_ptr<PiLineChannel> lines_, std::shared_ptr<BoardChannel> questions_, bool read_only_)
    : lines(std::move(lines_)), questions(std::move(questions_)), read_only(read_only_) {}

PiClient::~PiClient() {
    lines->close();
    if (questions) questions->close();
}

bool PiClient::exited() {
    calls.pending_fail();
    for (auto& [id, w] : waiters_.take_all()) w->close();
    return calls.turn_done_signal(true);
}

void PiClient::waiter_put(const std::string& id, std::shared_ptr<PiWaiter> w) {
    if (auto older = waiters_.put(id, w)) older->close();
    // A dialog that arrives as the process goes may be put after its end took the waiters: the end
    // marked the calls first, so the mark is seen here and the dialog is cancelled, not left to its
    // time-out.
    if (calls.has_exited()) w->close();
}

std::shared_ptr<PiWaiter> PiClient::waiter_take(const std::string& id) {
    return waiters_.take(id);
}

std::optional<std::string> PiClient::session_file() const {
    std::lock_guard lk(file_mu_);
    return session_file_;
}

void PiClient::set_session_file(std::string path) {
    std::lock_guard lk(file_mu_);
    session_file_ = std::move(path);
}

void PiClient::end_set(End e) {
    std::lock_guard lk(file_mu_);
    end_ = std::move(e);
}

std::optional<PiClient::End> PiClient::end() const {
    std::lock_guard lk(file_mu_);
    return end_;
}

Json pi_command_frame(const std::string& id, const std::string& type, const Json& members) {
    Json f = Json::object();
    f["id"] = id;
    f["type"] = type;
    if (members.is_object())
        for (const auto& [k, v] : members.items()) f[k] = v;
    return f;
}

std::string pi_prompt_line(std::string_view id, std::string_view text) {
    // The text goes into JSON once, straight into the line, rather than into a document that is
    // then written out.
    std::string line;
    line.reserve(text.size() + id.size() + 64);
    line += R"({"id":")";
    json_escape_utf8(line, id);
    line += R"(","type":"prompt","message":")";
    json_escape_utf8(line, text);
    line += R"(","streamingBehavior":"steer"})";
    return line;
}

asio::awaitable<void> pi_frame_send(std::shared_ptr<PiClient> c, Json frame) {
    (void)co_await c->lines->async_send(boost::system::error_code{}, json_compact(frame), tarn::as_tuple);
}

asio::awaitable<Result<Json>> pi_command_call(std::shared_ptr<PiClient> c, std::string type, Json members,
                                              std::chrono::steady_clock::duration limit) {
    std::string id = fmt::format("tarnkit-{}", c->next_id.fetch_add(1));
    std::string line = json_compact(pi_command_frame(id, type, members));
    std::string what = "pi " + type;
    co_return co_await agent_call(c->calls, c->lines, std::move(id), std::move(line), std::move(what), limit);
}

AgentReply pi_reply_of(const Json& r) {
    AgentReply out;
    auto ok = r.find("success");
    if (ok != r.end() && ok->is_boolean() && ok->get<bool>()) {
        out.ok = true;
        auto data = r.find("data");
        out.value = data == r.end() ? Json(nullptr) : *data;
        return out;
    }
    out.error = fmt::format("pi {}: {}", pi_str(r, "command").value_or("?"), pi_str(r, "error").value_or("failed"));
    return out;
}

namespace {

// Ends the running turn once: its row, then the signal that lets the next message go.
asio::awaitable<void> pi_turn_end(const std::shared_ptr<PiClient>& c, PiTurnState& st,
                                  const std::shared_ptr<AgentLineChannel>& rows) {
    const bool was_aborted = c->aborted.exchange(false);
    const bool failed = st.failed.has_value();
    // The row's one long member is the failure's text.
    const size_t size = failed ? st.failed->size() : 0;
    std::vector<Json> settled;
    settled.push_back(pi_settle_row(st, was_aborted));
    co_await agent_rows_pass(std::move(settled), rows, size);
    c->calls.turn_done_signal(was_aborted || failed);
}

bool pi_run_open(PiRun r) { return r != PiRun::idle; }

// Passes the rows of one line, then steps aside twice before the next line is read: once for the
// event loop, which takes the rows and queues their append for the mesh's writer, and once more
// for that writer. Pi writes the end of its turn just after a reply, and reading it first would
// hold the reply's write back behind it.
asio::awaitable<void> pi_rows_pass(std::vector<Json> built, const std::shared_ptr<AgentLineChannel>& rows,
                                   size_t line_size) {
    if (built.empty()) co_return;
    co_await agent_rows_pass(std::move(built), rows, line_size);
    const auto ex = co_await asio::this_coro::executor;
    for (int step = 0; step < 2; ++step) co_await asio::post(ex, asio::use_awaitable);
}

// The longest line parsed where it was read.
constexpr size_t kPiInlineParseMost = size_t(64) << 10;

// Events nothing here acts on, which pi writes with their type first. The streamed updates of a
// message are among them: a few for each reply, each as long as the message so far, and they come
// just before the message's end, whose row waits behind them. They are let go unparsed.
bool pi_line_ignored(std::string_view line) {
    static constexpr std::string_view kHead = R"({"type":")";
    static constexpr std::string_view kIgnored[] = {"message_update", "message_start", "turn_start", "turn_end",
                                                    "tool_execution_start", "tool_execution_update"};
    line = trim_start(line);
    if (!line.starts_with(kHead)) return false;
    line.remove_prefix(kHead.size());
    for (std::string_view kind : kIgnored)
        if (line.size() > kind.size() && line.starts_with(kind) && line[kind.size()] == '"') return true;
    return false;
}

}  // namespace

asio::awaitable<void> pi_line_handle(std::shared_ptr<PiClient> c, PiTurnState& st, std::string_view line,
                                     std::shared_ptr<AgentLineChannel> rows) {
    if (pi_line_ignored(line)) co_return;
    // The reader runs on the mesh's thread: a long line (a large tool result) is parsed on the
    // blocking pool rather than holding up every other exchange of the mesh while it is.
    std::optional<Json> parsed;
    if (line.size() <= kPiInlineParseMost) parsed = agent_frame_parse(line);
    else parsed = co_await run_blocking([line] { return agent_frame_parse(line); });
    if (!parsed) co_return;
    const Json& ev = *parsed;
    const std::string kind = pi_str(ev, "type").value_or("");
    if (kind == "response") {
        auto id = pi_str(ev, "id");
        if (!id) co_return;
        if (!st.fence.empty() && *id == st.fence) {
            st.fence.clear();
            // Pi said nothing of trying again before it read this command: the failed run was the last.
            if (st.run == PiRun::checking) co_await pi_turn_end(c, st, rows);
            co_return;
        }
        if (auto slot = c->calls.pending_take(*id)) slot->try_send(boost::system::error_code{}, pi_reply_of(ev));
    } else if (kind == "extension_ui_request") {
        asio::co_spawn(asio::make_strand(runtime().io()), pi_ui_request(c, ev), asio::detached);
    } else if (kind == "agent_start") {
        st.run = PiRun::running;
    } else if (kind == "agent_end") {
        pi_agent_end_read(st, ev);
        if (!st.failed || c->aborted.load()) {
            co_await pi_turn_end(c, st, rows);
            co_return;
        }
        // Pi decides whether to try again as it sends this event, before it reads its input again:
        // a command sent now is answered after that decision is out, so no timer is needed.
        st.run = PiRun::checking;
        st.fence = fmt::format("tarnkit-{}", c->next_id.fetch_add(1));
        co_await pi_frame_send(c, pi_command_frame(st.fence, "get_state", Json::object()));
    } else if (kind == "auto_retry_start") {
        if (pi_run_open(st.run)) st.run = PiRun::retrying;
    } else if (kind == "auto_retry_end") {
        // Success is seen by the retried run's own end; a final failure (or a cancelled wait) ends it now.
        if (json_bool(ev, "success") != true && (st.run == PiRun::checking || st.run == PiRun::retrying)) {
            if (!st.failed) st.failed = pi_str(ev, "finalError").value_or("the model call failed");
            co_await pi_turn_end(c, st, rows);
        }
    } else if (kind == "compaction_start") {
        if (st.run == PiRun::checking && pi_str(ev, "reason") == "overflow") st.run = PiRun::compacting;
    } else if (kind == "compaction_end") {
        if (st.run != PiRun::checking && st.run != PiRun::compacting) co_return;
        if (json_bool(ev, "willRetry") == true) {
            st.run = PiRun::retrying;
            co_return;
        }
        if (auto e = pi_str(ev, "errorMessage"); e && !e->empty()) st.failed = *e;
        co_await pi_turn_end(c, st, rows);
    } else if (kind == "agent_settled") {
        // A pi that says so itself: the turn ends here unless its last run's end already ended it.
        if (pi_run_open(st.run)) co_await pi_turn_end(c, st, rows);
    } else if (kind == "message_end") {
        co_await pi_rows_pass(pi_message_end_rows(st, ev), rows, line.size());
    } else if (kind == "tool_execution_end") {
        co_await pi_rows_pass(pi_tool_execution_rows(st, ev), rows, line.size());
    }
}

uint64_t pi_ui_timeout_ms() {
    const char* v = std::getenv("TARNKIT_PI_PERMISSION_TIMEOUT_MS");
    return permission_timeout_ms(v ? std::optional<std::string>(v) : std::nullopt);
}

std::optional<std::string> pi_ui_option_pick(const std::vector<std::string>& labels, bool allow) {
    static constexpr std::string_view kAllow[] = {"allow", "approve", "proceed", "yes", "trust", "accept"};
    static constexpr std::string_view kDeny[] = {"block", "deny", "reject", "no", "cancel", "abort"};
    std::vector<std::string> lower;
    for (const auto& l : labels) lower.push_back(to_lower_ascii(l));
    for (std::string_view word : allow ? std::span<const std::string_view>(kAllow) : std::span<const std::string_view>(kDeny))
        for (size_t i = 0; i < labels.size(); ++i)
            if (lower[i].find(word) != std::string::npos) return labels[i];
    if (allow && !labels.empty()) return labels.front();
    return std::nullopt;
}

Json pi_ui_question(const std::string& method, const Json& request) {
    std::string text = "The agent is asking for a decision";
    for (const char* key : {"message", "prompt", "title"}) {
        auto it = request.find(key);
        if (it == request.end()) continue;
        if (it->is_string()) text = it->get<std::string>();
        break;
    }
    Json options = Json::array();
    for (auto& label : pi_ui_labels(request)) {
        Json o = Json::object();
        o["label"] = std::move(label);
        o["description"] = "";
        options.push_back(std::move(o));
    }
    Json q = Json::object();
    q["question"] = text;
    q["header"] = method == "confirm" ? "Confirm" : "Choose";
    q["multiSelect"] = false;
    q["options"] = std::move(options);
    Json args = Json::object();
    args["questions"] = Json::array({std::move(q)});
    args["piMethod"] = method;
    return args;
}

PiUiOutcome pi_ui_outcome(const std::string& id, const std::string& method, const Json& request,
                          const std::optional<PiDecision>& d) {
    PiUiOutcome out;
    out.frame = Json::object();
    out.frame["type"] = "extension_ui_response";
    out.frame["id"] = id;
    std::optional<std::string> value;
    std::optional<bool> confirmed;
    if (method == "select") {
        if (d && d->kind == PiDecision::allow_text) value = d->text;
        else if (d) value = pi_ui_option_pick(pi_ui_labels(request), d->kind == PiDecision::allow);
    } else if (method == "confirm") {
        if (!d || d->kind == PiDecision::deny) confirmed = false;
        else if (d->kind == PiDecision::allow) confirmed = true;
        else {
            const std::string t = to_lower_ascii(d->text);
            confirmed = !(t == "no" || t == "false" || t == "deny");
        }
    } else if (d && d->kind == PiDecision::allow_text) {
        value = d->text;
    }
    if (value) {
        out.frame["value"] = *value;
        out.answer = *value;
    } else if (confirmed) {
        out.frame["confirmed"] = *confirmed;
        out.answer = *confirmed ? "true" : "false";
    } else {
        out.frame["cancelled"] = true;
    }
    if (d && d->kind == PiDecision::deny) out.status = "denied";
    else if (!value && !confirmed) out.status = "canceled";
    else out.status = "approved";
    return out;
}

bool pi_dialog_answer(PiClient& c, const std::string& id, PiDecision decision) {
    auto w = c.waiter_take(id);
    if (!w) return false;
    return w->try_send(boost::system::error_code{}, std::move(decision));
}

asio::awaitable<void> pi_ui_request(std::shared_ptr<PiClient> c, Json event) {
    auto id = pi_str(event, "id");
    const std::string method = pi_str(event, "method").value_or("");
    if (!id || !pi_ui_method_known(method)) co_return;
    // Named first: a braced temporary inside a co_await expression is not safe with this compiler.
    BoardEvent question = BoardRequest{*id, std::string("AskUserQuestion"), pi_ui_question(method, event)};
    co_await pi_question_send(c, std::move(question));
    std::optional<PiDecision> decision;
    if (!c->read_only && (method == "select" || method == "confirm")) {
        decision = PiDecision{};
    } else {
        auto w = std::make_shared<PiWaiter>(co_await asio::this_coro::executor, 1);
        c->waiter_put(*id, w);
        PiDecision fallback{c->read_only ? PiDecision::deny : PiDecision::allow, {}};
        asio::co_spawn(co_await asio::this_coro::executor,
                       pi_ui_waiter_timer(c, *id, pi_ui_timeout_ms(), std::move(fallback)), asio::detached);
        // The dialog holds no clone while it waits: a gone process must be able to let go.
        std::weak_ptr<PiClient> weak = c;
        c.reset();
        auto [ec, got] = co_await w->async_receive(tarn::as_tuple);
        if (!ec) decision = std::move(got);
        c = weak.lock();
        if (!c) co_return;
    }
    PiUiOutcome out = pi_ui_outcome(*id, method, event, decision);
    if (out.status != "approved") log_line(fmt::format("[tarnkit:pi] dialog '{}' ended {}", method, out.status));
    co_await pi_frame_send(c, std::move(out.frame));
    BoardEvent completion = BoardResolution{*id, out.status, std::nullopt, std::move(out.answer)};
    co_await pi_question_send(c, std::move(completion));
}

asio::awaitable<void> pi_event_loop(std::shared_ptr<PiClient> c, std::shared_ptr<AgentLineReader> out,
                                    std::shared_ptr<AgentLineChannel> rows) {
    PiTurnState st;
    auto handle = [&c, &st, &rows](std::string_view line) { return pi_line_handle(c, st, line, rows); };
    co_await agent_frames_read(std::move(out), rows, handle);
}

namespace {

// A `prompt` that steers a turn already running.
asio::awaitable<Result<Json>> pi_turn_start(std::shared_ptr<PiClient> c, std::string text) {
    std::string id = fmt::format("tarnkit-{}", c->next_id.fetch_add(1));
    std::string line = pi_prompt_line(id, text);
    c->aborted = false;
    // Pi answers a prompt once it has taken it (queued or begun), before it runs the turn.
    c->calls.turn_opener_set(id);
    co_return co_await agent_call(c->calls, c->lines, std::move(id), std::move(line), "pi prompt", kPiPromptLimit);
}

}  // namespace

asio::awaitable<void> pi_prompt(std::shared_ptr<PiClient> c, std::shared_ptr<Feed> feed,
                                std::shared_ptr<AgentLineChannel> rows) {
    AgentTurnStart start = [c](std::string text) { return pi_turn_start(c, std::move(text)); };
    co_await agent_turn_pump("pi", c->calls, feed, std::move(rows), std::move(start));
    // No sender waits on a gone agent.
    feed_refuse_queued(feed, std::string(kFeedClosed));
    // Nothing will feed it again (its feed was closed, by a hibernation say): pi's input ends, and
    // pi exits when it does.
    c->lines->close();
}

asio::awaitable<void> pi_stdin_writer(std::shared_ptr<PiLineChannel> lines, asio::posix::stream_descriptor in) {
    co_await agent_stdin_lines("pi", std::move(lines), std::move(in));
}

asio::awaitable<void> pi_stderr_logger(std::string session_id, std::shared_ptr<AgentLineReader> err,
                                       std::shared_ptr<StderrTail> tail) {
    co_await agent_stderr_lines("pi", std::move(session_id), std::move(err), std::move(tail));
}

}  // namespace tarn::session
