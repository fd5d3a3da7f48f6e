/*
 * Starts a Codex app-server for a session and ties it to the session's tables. Settings, prompt,
 * environment and command line are settled first; then the process is started, the handshake opens
 * or resumes a thread, and after that come the turn pump, the rows loop and the registration. The
 * process's tasks share one client, one turn queue and one rows channel through shared pointers,
 * so these outlive the start itself. When the process ends, the exit path waits for the start's
 * word on registration before it touches the session's entries.
 */
#include "session/codex/start.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/process.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/exitreport.hpp"
#include "session/agent/llmroute.hpp"
#include "session/agent/process.hpp"
#include "session/agent/prompt.hpp"
#include "session/statewriter.hpp"
#include "session/codex/client.hpp"
#include "session/life/shutdown.hpp"
#include "session/livetable.hpp"
#include "session/send/fedkeys.hpp"
#include "session/turn/eventloop.hpp"

namespace tarn::session {

namespace {

// The two bounds are separate constants that must change together; otherwise the build stops here.
static_assert(kCodexPendingTextMax == kAgentStdoutLineMax, "streamed text is held up to one line's bound");
constexpr std::string_view kCodexFeedClosed = "the agent's feed channel is closed — its process is gone";

// Refuses every queued line and closes the turn queue, so a sender never waits on a gone agent.
void codex_feed_refuse(const std::shared_ptr<Feed>& feed) { feed_refuse_queued(feed, std::string(kCodexFeedClosed)); }

// The previous thread: the state document's, else (when it cannot be read) the live row's, so a
// failed read never forks a stored thread.
asio::awaitable<std::optional<std::string>> codex_stored_thread(const ManagerHandle& m, const std::string& sid) {
    // A document that was read decides alone, even when it names no thread. The live row is asked
    // when the connection or the read failed.
    if (auto conn = co_await doc_conn(m->docs, "session-" + sid))
        if (auto got = co_await mesh::doc_get(*conn)) co_return json_str(got->first, "codexThreadId");
    if (auto v = session_meta_value(*m->live, sid, "codexThreadId"); v && v->is_string()) co_return v->get<std::string>();
    co_return std::nullopt;
}

// Once the app-server has ended: waits for the last of its output to be read; answers what waits
// on it; once the start has said whether it registered the agent, removes the session's entries
// unless a newer agent holds them, and tells the user when a turn was lost with it.
asio::awaitable<void> codex_exit_settle(ManagerHandle m, std::string sid, std::shared_ptr<CodexClient> client,
                                        std::shared_ptr<Feed> turns, AgentEnded e) {
    log_line(fmt::format("[tarnkit:codex] {}: app-server (pid {}) ended: {}", sid, e.pid,
                         e.status ? plat::describe(*e.status) : e.status.error().message));
    // From here on frames meant for the app-server are dropped, so no sender waits for room in a
    // queue that nobody empties.
    client->writer->close();
    // A turn it finished before it ended counts as finished.
    co_await e.watch.drained();
    // This also answers pending requests: a handshake still waiting fails at once with the exit
    // text instead of running to its time limit.
    const bool turn_lost = client->exited();
    codex_feed_refuse(turns);
    // The process can end while the handshake is still under way, before the start knows its
    // outcome; codex_spawn sends false when the handshake fails.
    auto [ec, ours] = co_await e.watch.registered->async_receive(tarn::as_tuple);
    // The pid tells this process from a successor: if 100 ended while the table already names 200,
    // the entries belong to 200 and stay.
    if (ec || !ours || agent_pid_get(m->tables, sid) != e.pid) co_return;
    codex_sessions_remove(m->tables, sid);
    const StopMark mark = agent_entries_release(m, sid);
    if (turn_lost)
        (void)co_await agent_turn_lost_notice(m, sid, "codex", mark, std::move(e.status), e.watch.tail->lines());
}

// What a start settles before the process; nothing started here outlives a failure.
struct CodexPrepared {
    plat::SpawnOptions spawn;
    CodexPolicy policy;
    std::optional<std::string> model;
    std::string prompt;
    std::optional<std::string> resume;
};

asio::awaitable<Result<CodexPrepared>> codex_prepare(ManagerHandle m, std::string sid, std::string directory) {
    CodexPrepared out;
    out.resume = co_await codex_stored_thread(m, sid);
    CodexProviderSettings settings = codex_auth_resolve(*m, sid);
    out.model = settings.provider.model;
    co_await llm_route_update(m, sid, settings.provider.base_url, "spawn.llmRoute");
    // Stays empty when no mode is recorded or it is not a string; codex_policy_for then takes it
    // as "bypassPermissions".
    std::optional<std::string> mode;
    if (auto v = session_meta_value(*m->live, sid, "permissionMode"); v && v->is_string()) mode = v->get<std::string>();
    out.policy = codex_policy_for(mode);
    // The first start of this daemon writes the shipped skills, each file flushed to disk: on the
    // blocking pool, not on a thread that serves connections, which a busy disk would hold.
    (void)co_await run_blocking([] { return agent_skills_sync_at_spawn(); });
    auto [prompt, revision] = co_await session_system_prompt(m, sid);
    m->tables.prompt_revisions.put(sid, revision);
    out.prompt = std::move(prompt);
    const auto session_vars =
        agent_session_env(sid, directory, m->workspace, session_metadata_str(*m, sid, "parentSessionId"));
    AgentCliContext ctx = co_await agent_cli_context(m);
    std::optional<std::string> credential;
    if (ctx.credential) credential = ctx.credential->token;
    auto search = search_tool_server_entry(settings.provider.base_url, credential, ctx.program, false);
    if (search) search_tool_offer_log(sid, "codex", std::pair<std::string, bool>{"tools.web_search", false});
    const std::string program = codex_program(*m);
    // The check is for the plain name. An override or variable that gives another command, such as
    // /opt/codex, is started without it.
    if (program == "codex")
        if (auto checked = co_await codex_version_check(program); !checked) co_return fail(checked.error());
    CodexLaunch launch = codex_launch(settings.provider, search);

    plat::SpawnOptions& opts = out.spawn;
    opts.argv.push_back(program);
    for (auto& a : launch.args) opts.argv.push_back(std::move(a));
    // A later call for the same name replaces the earlier one, so the order of the loops below is
    // the precedence: session_env beats session_vars, which beat extra_env, which beats
    // launch.env. An empty optional stands for a variable the process must not have.
    auto set = [&opts](const std::string& k, std::optional<std::string> v) { opts.env.insert_or_assign(k, std::move(v)); };
    set("RUST_LOG", "error");
    for (auto& [k, v] : launch.env) set(k, v);
    for (auto& [k, v] : settings.extra_env) set(k, v);
    for (auto& [k, v] : session_vars) set(k, v);
    for (auto& [k, v] : settings.session_env) set(k, v);
    if (settings.from_account) {
        // The machine's base and key, inherited or from the env store, must not sit beside the
        // account's: whatever reads them would send the account's key to the machine's gateway.
        for (const auto* group : {&kCodexBaseNames, &kCodexKeyNames})
            for (std::string_view n : *group) set(std::string(n), std::nullopt);
        if (settings.provider.base_url) set(std::string(kCodexBaseNames[0]), settings.provider.base_url);
        // Set a second time because the clearing above may have removed names these two lists had
        // set. For an account they therefore also win over session_env, the reverse of the order
        // above.
        for (auto& [k, v] : launch.env) set(k, v);
        for (auto& [k, v] : settings.extra_env) set(k, v);
    }
    opts.cwd = directory;
    co_return out;
}

}  // namespace

std::string codex_command() {
    // A variable that is set but empty counts as unset.
    if (const char* c = std::getenv("TARNKIT_CODEX_COMMAND"); c && *c) return c;
    return "codex";
}

// The override comes first, then the environment variable, then `codex`. The override is copied
// while the lock is held, so the caller has its own string.
std::string codex_program(const SessionManager& m) {
    {
        std::lock_guard lk(m.codex_override_mu);
        if (m.codex_program_override) return *m.codex_program_override;
    }
    return codex_command();
}

// Gives the refusal text, or nothing when the version will do. "codex-cli 0.99.5" is refused,
// since major 0 needs a minor of at least 100; "codex-cli 0.100.0" and "codex-cli 1.0.0" pass.
std::optional<std::string> codex_version_refusal(std::string_view output) {
    const std::string_view text = trim(output);
    const size_t at = text.find("codex-cli");
    if (at == std::string_view::npos) return std::string(kCodexTooOld);
    std::vector<std::string_view> pieces;
    // 9 is the length of "codex-cli", so digits printed before the name are not taken for the
    // version.
    std::string_view rest = text.substr(at + 9);
    size_t i = 0;
    // Collects the first three runs of digits, whatever stands between them: "0.101.0-alpha.2"
    // gives 0, 101 and 0, and the final 2 is never read.
    while (i < rest.size() && pieces.size() < 3) {
        while (i < rest.size() && (rest[i] < '0' || rest[i] > '9')) ++i;
        const size_t start = i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
        if (i > start) pieces.push_back(rest.substr(start, i - start));
    }
    // An incomplete version such as "1.2" is refused like an old one.
    if (pieces.size() < 3) return std::string(kCodexTooOld);
    uint64_t v[3];
    for (int k = 0; k < 3; ++k) {
        auto n = parse_u64_decimal(pieces[k]);
        if (!n || *n > 0xFFFFFFFFull) return std::string(kCodexTooOld);
        v[k] = *n;
    }
    if (v[0] == 0 && v[1] < 100) return std::string(kCodexTooOld);
    return std::nullopt;
}

std::string codex_version_timeout_text(std::chrono::seconds limit) {
    return fmt::format(
        "`codex --version` timed out after {} s — the installed Codex CLI did not answer, so its version could not be "
        "checked. Run `codex --version` in a terminal to see what it is waiting for.",
        limit.count());
}

asio::awaitable<Result<void>> codex_version_check(std::string program, std::chrono::seconds limit) {
    plat::SpawnOptions opts;
    opts.argv = {program, "--version"};
    // With no input to read, a CLI that asks a question gets end of file instead of waiting on the
    // daemon's own input.
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = limit;
    auto ran = co_await plat::async_run_capture(std::move(opts), copts);
    // Any failure to run the command is told as not found.
    if (!ran) co_return fail(std::string(kCodexNotFound));
    // Whatever it printed before the limit says nothing about its age.
    if (ran->timed_out) co_return fail(codex_version_timeout_text(limit));
    if (auto refused = codex_version_refusal(ran->out)) co_return fail(std::move(*refused));
    co_return Result<void>{};
}

// Codex reads a `-c` value as TOML, and JSON's quotes and escapes also form a TOML string: a"b
// becomes "a\"b".
std::string codex_config_string(std::string_view s) { return json_compact(Json(std::string(s))); }

std::string json_string_array(const std::vector<std::string>& items) { return json_compact(Json(items)); }

CodexLaunch codex_launch(const CodexProvider& p, const std::optional<SearchToolEntry>& search) {
    CodexLaunch l;
    l.args = {"app-server", "--listen", "stdio://"};
    // Each setting takes two arguments, `-c` and then `key=value`.
    auto opt = [&l](std::string text) {
        l.args.push_back("-c");
        l.args.push_back(std::move(text));
    };
    // Needs both the base and the key; with one of them alone no provider is defined and Codex
    // keeps to its own configuration.
    if (p.base_url && p.api_key) {
        const std::string name = "tarnkit";
        opt("model_provider=" + codex_config_string(name));
        opt("model_providers." + name + ".name=" + codex_config_string(name));
        opt("model_providers." + name + ".base_url=" + codex_config_string(*p.base_url));
        // The argument names the variable and the key itself goes into the environment, which
        // keeps it out of the process's argument list.
        opt("model_providers." + name + ".env_key=" + codex_config_string("TARNKIT_CODEX_API_KEY"));
        opt("model_providers." + name + ".wire_api=" + codex_config_string("responses"));
        l.env.emplace_back("TARNKIT_CODEX_API_KEY", *p.api_key);
    }
    if (p.model) opt("model=" + codex_config_string(*p.model));
    if (search) {
        opt("mcp_servers.vexil_search.command=" + codex_config_string(search->command));
        opt("mcp_servers.vexil_search.args=" + json_string_array(search->args));
    }
    return l;
}

// False when the session has no driver or the driver no client. A value that is not a string
// clears the model; the running process is not restarted.
bool codex_model_set(const SessionManager& m, const std::string& session_id, const Json& model) {
    auto driver = codex_driver_get(m.tables, session_id);
    if (!driver || !*driver || !(*driver)->client) return false;
    (*driver)->client->set_model(model.is_string() ? std::optional<std::string>(model.get<std::string>())
                                                   : std::nullopt);
    return true;
}

asio::awaitable<Result<std::shared_ptr<FeedSender>>> codex_spawn(ManagerHandle m, std::string session_id,
                                                                  std::string directory) {
    const std::string& sid = session_id;
    auto prep = co_await codex_prepare(m, sid, directory);
    if (!prep) co_return fail(prep.error());

    auto& io = runtime().io();
    auto writer = std::make_shared<CodexLineChannel>(io, kCodexWriterCapacity);
    auto lines = std::make_shared<AgentLineChannel>(io, kAgentLineCapacity);
    auto client = std::make_shared<CodexClient>(writer, prep->policy, prep->model, prep->prompt);
    auto [feeder, turns] = feed_new(io.get_executor());
    turns->marked = feed_marks_writer(m, sid);
    CodexDecoderState st;
    st.model_label = prep->model.value_or("codex");
    AgentIo agent;
    // These lambdas are plain functions that return a coroutine and pass it everything by value,
    // so the running task does not depend on the closure. `sid` is a reference here, but capturing
    // it by copy copies the string.
    agent.out = [=](std::shared_ptr<AgentLineReader> out) { return codex_event_loop(client, std::move(out), st, lines); };
    agent.err = [sid](std::shared_ptr<AgentLineReader> err, std::shared_ptr<StderrTail> tail) {
        return codex_stderr_logger(sid, std::move(err), std::move(tail));
    };
    agent.in = [writer](asio::posix::stream_descriptor in) { return codex_stdin_writer(writer, std::move(in)); };
    agent.ended = [=](AgentEnded e) { return codex_exit_settle(m, sid, client, turns, std::move(e)); };
    AgentProcessOptions options{"codex app-server", "codex", std::move(prep->spawn)};
    auto started = co_await agent_process_start(std::move(options), std::move(agent));
    if (!started) co_return fail(started.error());

    // The handshake; a failure ends the app-server's input and the process with it.
    if (auto opened = co_await codex_handshake(client, directory, agent_skill_roots(), prep->resume); !opened) {
        writer->close();
        feeder->close_input();
        (void)plat::send_signal(*started->handle, SIGTERM);
        // Releases codex_exit_settle, which waits for this word and, on false, leaves the
        // session's entries alone.
        started->registered(false);
        // The rows channel ends with the event loop; nobody reads it, so close it now.
        lines->close();
        co_return fail(opened.error());
    }

    // Started after the handshake because each `turn/start` names the thread; lines queued before
    // that wait in `turns`.
    started->spawn_beside_input(codex_turn_pump(client, turns, lines));
    if (auto thread = client->thread_id()) {
        Json patch = Json::object();
        patch["codexThreadId"] = *thread;
        // A failed write is logged and the agent runs on; the cost is that a later start may not
        // find this thread to resume.
        if (auto r = co_await session_state_patch(m, sid, std::move(patch)); !r)
            log_line(fmt::format("[tarnkit:codex:{}] could not record thread {} ({})", sid, *thread, r.error().message));
    }
    // Rows decoded during the handshake have been waiting in the bounded `lines` channel until
    // this loop takes them.
    started->spawn(agent_rows_loop(m, sid, lines, "codex"));
    auto driver = std::make_shared<CodexDriver>();
    driver->client = client;
    // Stored before the registration, so codex_model_set can already reach the client once the
    // agent is registered.
    m->tables.codex_drivers.put(sid, driver);
    co_await agent_process_register(m, sid, directory, *started, feeder);
    co_return feeder;
}

}  // namespace tarn::session
