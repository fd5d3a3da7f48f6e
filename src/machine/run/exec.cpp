#include "machine/run/exec.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "base/timer.hpp"
#include "base/text.hpp"
#include "localapi/exec/engine.hpp"
#include "machine/daemonstate.hpp"
#include "machine/dispatch.hpp"
#include "mesh/mesh.hpp"
#include "mesh/sockets/wiresock.hpp"

namespace tarn::machine {

namespace {

using ExecStatePtr = std::shared_ptr<localapi::ExecState>;

MachineReply refuse_exec(std::string_view code, std::string text) { return std::unexpected(svc_error(code, std::move(text))); }

// The first positional argument; members of anything but an object are never found.
Json exec_options(const mesh::MeshIncomingCall& call) {
    const Json* first = call_first_arg(call);
    if (!first) return Json::object();
    return *first;
}

std::optional<std::string> text_opt(const Json& opts, const char* name) {
    if (!opts.is_object()) return std::nullopt;
    auto it = opts.find(name);
    if (it == opts.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint64_t> count_opt(const Json& opts, const char* name) {
    if (!opts.is_object()) return std::nullopt;
    auto it = opts.find(name);
    if (it == opts.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// The engine, or the method's "unavailable" refusal; then the exec gate.
std::expected<ExecStatePtr, SvcError> exec_gate(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx,
                                               std::string_view method) {
    if (!ctx.daemon || !ctx.daemon->exec_state) {
        if (method == "run") return plain_failure("run: daemon unavailable");
        return std::unexpected(svc_error("host_unavailable", fmt::format("{}: {} unavailable", method, "the daemon")));
    }
    const auto level = ctx.state ? caller_machine_level(call, *ctx.state) : std::optional<std::string>("admin");
    if (!level) return plain_failure("Access denied: remote exec requires machine access");
    if (access_level_rank(*level) < access_level_rank("interact"))
        return plain_failure("Access denied: remote exec requires interact+ machine access");
    return ctx.daemon->exec_state;
}

std::expected<std::string, SvcError> exec_id_of(const Json& opts, std::string_view method) {
    auto id = text_opt(opts, "exec");
    if (!id || id->empty())
        return std::unexpected(svc_error("invalid_args", fmt::format("{}: '{}' is required", method, "exec")));
    return *id;
}

constexpr std::chrono::milliseconds kCaughtUpHold{50}, kCaughtUpStep{2};
// What a page's lines may take of one reply: what a result may take, less the page's own members
// around them.
constexpr size_t kTailRoom = mesh::kMeshResultRoom - 64;
constexpr std::string_view kPageHead = R"({"entries":[)";

// Whether the page's last line is the run's exit record (a short line; in an output line's text
// every quote is escaped, so the member cannot appear there).
bool ends_with_exit(const localapi::ExecTailLines& tail) {
    if (tail.size() == 0) return false;
    const std::string_view last = tail.line(tail.size() - 1);
    return last.size() < 4096 && last.find("\"exit\":true") != std::string_view::npos;
}

bool exec_live(localapi::ExecState& state, const std::string& id) {
    std::lock_guard lock(state.live_mu);
    return state.live.contains(id);
}

MachineReply no_exec(std::string_view method, const std::string& id) {
    return refuse_exec("not_found", fmt::format("{}: no {} '{}' on this machine", method, "exec", id));
}

// How many lines the run has logged once it has logged more than `seen` or `until` came, told by
// its lines in memory the moment the writer adds one.
boost::asio::awaitable<uint64_t> logged_after(std::shared_ptr<localapi::ExecRecent> recent, uint64_t seen,
                                              std::chrono::steady_clock::time_point until) {
    // The call is taken back however the wait ends, a task dropped at shutdown included: the run's
    // lines outlive this task, and the wake-up they would keep is tied to the runtime.
    struct Waiting {
        localapi::ExecRecent& recent;
        uint64_t token;
        ~Waiting() {
            if (token != 0) recent.unwake(token);
        }
    };
    auto woke = std::make_shared<mesh::Notify>();
    const Waiting waiting{*recent, recent->wake_after(seen, [woke] { woke->notify(); })};
    const auto left = std::chrono::duration_cast<mesh::Nanos>(until - std::chrono::steady_clock::now());
    if (waiting.token != 0 && left > left.zero()) (void)co_await woke->wait_for(left);
    co_return recent->logged();
}

}  // namespace

std::string exec_tail_page(localapi::ExecTailLines tail, uint64_t since, std::string_view opening) {
    // The tail's byte limit may pass what one mesh message carries: the reply keeps the lines
    // that fit (always the first) and says there is more from the last one kept.
    size_t used = 0, kept = 0;
    for (; kept < tail.size(); ++kept) {
        used += tail.line(kept).size() + 1;
        if (kept > 0 && used > kTailRoom) break;
    }
    if (kept < tail.size()) {
        tail.keep(kept);
        tail.cursor = localapi::exec_log_line_seq(tail.line(kept - 1)).value_or(since);
        tail.more = true;
    }
    // The log's lines are compact JSON already: the reply is written around them as they stand,
    // where they were read when the page was read for this reply, after `opening`.
    std::string out;
    const std::string_view head = std::string_view(tail.text).substr(0, tail.head);
    if (head.size() == opening.size() + kPageHead.size() && head.starts_with(opening) && head.ends_with(kPageHead)) {
        out = std::move(tail.text);
    } else {
        out.reserve(opening.size() + kPageHead.size() + tail.text.size() - tail.head +
                    localapi::ExecTailLines::kCloseRoom);
        out = opening;
        out += kPageHead;
        out.append(tail.text, tail.head);
    }
    fmt::format_to(std::back_inserter(out), "],\"cursor\":{},\"more\":{}}}", tail.cursor, tail.more ? "true" : "false");
    return out;
}

boost::asio::awaitable<MachineReply> run_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    auto st = exec_gate(call, ctx, "run");
    if (!st) co_return std::unexpected(st.error());
    const Json opts = exec_options(call);
    auto command = text_opt(opts, "command");
    if (!command || trim(*command).empty()) co_return plain_failure("run requires {command}");
    localapi::ExecRunRequest req;
    req.command = std::move(*command);
    req.cwd = text_opt(opts, "cwd");
    const bool camel = opts.is_object() && opts.contains("idempotencyKey");
    req.idempotency_key = text_opt(opts, camel ? "idempotencyKey" : "idempotency_key");
    localapi::ExecConstraints c;
    c.cwd = req.cwd;
    if (opts.is_object()) {
        if (auto it = opts.find("allow"); it != opts.end() && it->is_array()) {
            c.allow.emplace();
            for (const Json& a : *it)
                if (a.is_string()) c.allow->push_back(a.get<std::string>());
        }
    }
    c.max_secs = count_opt(opts, "maxSecs");
    if (c.cwd || c.allow || c.max_secs) req.constraints = std::move(c);
    req.by = call.user;
    const ExecStatePtr state = *st;
    auto started = co_await run_blocking([&state, &req] { return localapi::exec_run(state, std::move(req)); });
    if (!started) co_return plain_failure(started.error().message);
    co_return std::move(*started);
}

boost::asio::awaitable<MachineReply> exec_tail_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx) {
    auto st = exec_gate(call, ctx, "execTail");
    if (!st) co_return std::unexpected(st.error());
    const Json opts = exec_options(call);
    auto id = exec_id_of(opts, "execTail");
    if (!id) co_return std::unexpected(id.error());
    const uint64_t since = count_opt(opts, "since").value_or(0);
    localapi::ExecState& state = **st;
    // A caller that reads `base64` (a newer client) says so; an older one gets every line whole.
    const bool lean = json_bool(opts, "base64") == true;
    // The page is read straight into the reply's frame after its opening, when the call's task
    // takes the result written there.
    std::string head = ctx.written_frame ? *ctx.written_frame : std::string();
    const size_t opening = head.size();
    head += kPageHead;
    auto read = [&state, &id, since, lean, &head] {
        return localapi::exec_tail_lines(state, *id, since, std::nullopt, lean, kTailRoom, head);
    };
    auto tail = co_await run_blocking(read);
    if (!tail) co_return no_exec("execTail", *id);
    // A page that has caught up with a live run is held a moment, until the run has logged more
    // than it carries or has ended: a short command's end is then in this answer, and a caller
    // reading a busy run is told there is more instead of pausing as it does when there is not.
    if (!tail->more && !ends_with_exit(*tail) && exec_live(state, *id)) {
        const auto until = std::chrono::steady_clock::now() + kCaughtUpHold;
        uint64_t logged = tail->cursor;
        // A run with its newest lines in memory says when it logs the next one (its exit record
        // among them); one without is looked at every step.
        const auto recent = localapi::exec_recent(state, *id);
        while (std::chrono::steady_clock::now() < until && exec_live(state, *id)) {
            if (recent) {
                logged = co_await logged_after(recent, tail->cursor, until);
            } else {
                co_await sleep_for(kCaughtUpStep);
                logged = co_await run_blocking([&state, &id] { return localapi::exec_log_count(state, *id); });
            }
            if (logged > tail->cursor) break;
        }
        if (logged > tail->cursor || !exec_live(state, *id)) tail = co_await run_blocking(read);
        if (!tail) co_return no_exec("execTail", *id);
    }
    std::string page = exec_tail_page(std::move(*tail), since, std::string_view(head).substr(0, opening));
    if (ctx.written_frame) {
        *ctx.written_frame = std::move(page);
        co_return Json(nullptr);
    }
    co_return json_parse_fast(page).value_or(Json(nullptr));
}

boost::asio::awaitable<MachineReply> exec_status_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx) {
    auto st = exec_gate(call, ctx, "execStatus");
    if (!st) co_return std::unexpected(st.error());
    auto id = exec_id_of(exec_options(call), "execStatus");
    if (!id) co_return std::unexpected(id.error());
    localapi::ExecState& state = **st;
    auto status = co_await run_blocking([&state, &id] { return localapi::exec_status(state, *id, std::nullopt); });
    if (!status) co_return no_exec("execStatus", *id);
    co_return std::move(*status);
}

boost::asio::awaitable<MachineReply> exec_stop_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx) {
    auto st = exec_gate(call, ctx, "execStop");
    if (!st) co_return std::unexpected(st.error());
    auto id = exec_id_of(exec_options(call), "execStop");
    if (!id) co_return std::unexpected(id.error());
    localapi::ExecState& state = **st;
    auto stopped = co_await run_blocking([&state, &id] { return localapi::exec_stop(state, *id, std::nullopt); });
    if (!stopped) co_return no_exec("execStop", *id);
    co_return std::move(*stopped);
}

boost::asio::awaitable<MachineReply> exec_ping_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx) {
    auto st = exec_gate(call, ctx, "execPing");
    if (!st) co_return std::unexpected(st.error());
    localapi::ExecState& state = **st;
    co_return co_await run_blocking([&state] { return localapi::exec_ping(state); });
}

boost::asio::awaitable<MachineReply> exec_list_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx) {
    auto st = exec_gate(call, ctx, "execList");
    if (!st) co_return std::unexpected(st.error());
    const Json opts = exec_options(call);
    uint64_t limit = 50;
    if (auto n = count_opt(opts, "limit"); n && *n > 0) limit = std::min<uint64_t>(*n, localapi::kExecLedgerCap);
    localapi::ExecState& state = **st;
    // The one place both engine locks are held: the live table's first, then the ledger's.
    std::lock_guard live_lock(state.live_mu);
    std::lock_guard ledger_lock(state.ledger_mu);
    Json rows = Json::array();
    uint64_t running = 0;
    for (const auto& e : state.ledger) {
        const bool live = state.live.contains(e.exec_id);
        if (live) ++running;
        if (rows.size() >= limit) continue;
        Json row = Json::object();
        row["execId"] = e.exec_id;
        row["command"] = e.command;
        row["cwd"] = json_or_null(e.cwd);
        row["by"] = json_or_null(e.by);
        row["startedAt"] = e.started_at;
        row["endedAt"] = json_or_null(e.ended_at);
        row["exitCode"] = json_or_null(e.exit_code);
        row["running"] = live;
        rows.push_back(std::move(row));
    }
    Json out = Json::object();
    out["execs"] = std::move(rows);
    out["running"] = running;
    out["cap"] = localapi::kExecLedgerCap;
    out["truncated"] = state.ledger.size() >= localapi::kExecLedgerCap;
    out["ledgerStartedAt"] = state.ledger_started_ms;
    co_return out;
}

}  // namespace tarn::machine
