/*
 * Starts one pi process for a session and serves later requests to it. pi_spawn lets pi_prepare
 * settle configuration, environment and command line, starts the process, has pi_session_open
 * resume a stored conversation, then registers feeder and driver. pi_exit_settle runs when the
 * process ends and waits for the start's verdict before it clears the session's entries. The
 * start's tasks share one PiClient and exchange lines, rows and questions over channels. Model
 * switches and dialog answers find that client through the driver table, so they work only once
 * pi_spawn has put the driver there. Configuration trouble is logged and the start goes on; an
 * early death of pi fails it.
 */
#include "session/pi/start.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/env/store.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/exitreport.hpp"
#include "session/agent/env.hpp"
#include "session/agent/llmroute.hpp"
#include "session/agent/process.hpp"
#include "session/agent/prompt.hpp"
#include "session/agent/startops.hpp"
#include "session/life/shutdown.hpp"
#include "session/livetable.hpp"
#include "session/pi/client.hpp"
#include "session/send/feeding.hpp"
#include "session/send/fedkeys.hpp"
#include "session/statewriter.hpp"
#include "session/turn/askuser.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

struct PiCatalogRow {
    std::string_view id;
    std::string_view spec;
};
// Row order is the install order and the line order of the marker file. The specs carry their
// versions, so changing one here changes the marker text and makes the next start that asks for
// the package install again.
constexpr PiCatalogRow kPiExtensions[] = {
    {"subagents", "npm:pi-subagents@0.69.0"},
    {"ask-user-question", "npm:@juicesharp/rpiv-ask-user-question@2.10.1"},
    {"todo", "npm:@juicesharp/rpiv-todo@2.10.1"},
    {"background-tasks", "npm:pi-background-tasks@2.5.0"},
    {"goal", "npm:pi-goal-x@0.31.6"},
    {"observational-memory", "npm:pi-observational-memory@3.1.3"},
    {"lens", "npm:pi-lens@4.2.1"},
    {"mcp", "npm:pi-mcp-adapter@2.34.0"},
    {"web-access", "npm:pi-web-access@0.29.0"},
};


// Serialises the extension installation of every pi start of this process: one `pi install` into
// the shared directory at a time, and a later start sees the marker an earlier one wrote.
AsyncLock& pi_install_lock() {
    static RuntimeLock lock;
    return lock.get();
}

// Reads a whole file as bytes. An empty file gives an empty string and not nullopt, because the
// failure bit that copying nothing sets lands on `s`, which is not checked; nullopt means the file
// could not be opened or read.
std::optional<std::string> pi_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// The installs of one start, under the process-wide lock; the lines to log.
asio::awaitable<std::vector<std::string>> pi_extensions_install(fs::path dir, std::vector<std::string> ids) {
    std::vector<std::string> notes;
    PiPackages pk = pi_extension_packages(ids);
    for (const auto& id : pk.unknown)
        notes.push_back(fmt::format(
            "[tarnkit:pi] refusing unknown capability {}: not in the catalog (connector/src/tarnkit/pi, PI_EXTENSIONS)",
            id));
    if (pk.specs.empty()) co_return notes;
    std::string wanted;
    for (size_t i = 0; i < pk.specs.size(); ++i) wanted += (i ? "\n" : "") + pk.specs[i];
    auto held = co_await pi_install_lock().lock();
    const fs::path marker = dir / ".tarn-extensions-installed";
    // Checked only with the lock held: a start that waited here for another with the same list
    // finds its marker and installs nothing. A missing marker reads as nullopt, which never equals
    // `wanted`.
    if (pi_file_text(marker) == wanted) co_return notes;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        notes.push_back(fmt::format("[tarnkit:pi] could not create {} ({}) — no extensions installed", dir.string(),
                                    ec.message()));
        co_return notes;
    }
    const std::string program = pi_command();
    bool all = true;
    for (const auto& spec : pk.specs) {
        PiInstallOutcome one = co_await pi_install_one(program, spec, dir, kPiInstallLimit);
        all = all && one.installed;
        notes.push_back(std::move(one.note));
    }
    // The marker stands for the full list, so one failed package leaves it as it was and the next
    // start with this list runs all the installs again. The result of the write is dropped, since
    // losing the marker costs only that repeat.
    if (all) (void)plat::write_private_file_atomic(marker, wanted);
    co_return notes;
}

// Once pi has ended: waits for the last of its output to be read; answers what waits on it; once
// the start has said whether it registered the agent, removes the session's entries unless a newer
// agent holds them, and tells the user when a turn was lost with it.
asio::awaitable<void> pi_exit_settle(ManagerHandle m, std::string sid, std::shared_ptr<PiClient> client, AgentEnded e) {
    log_line(fmt::format("[tarnkit:pi] {}: pi (pid {}) ended: {}", sid, e.pid,
                         e.status ? plat::describe(*e.status) : e.status.error().message));
    client->lines->close();
    // A turn it settled before it ended counts as settled.
    co_await e.watch.drained();
    // Set after the drain, so the tail holds the last stderr lines; pi_spawn reads this through
    // client->end() to explain a start that died early.
    client->end_set({e.status, e.watch.tail->lines()});
    const bool turn_lost = client->exited();
    client.reset();
    // pi_spawn sends false when pi died before the session was registered; there are then no
    // entries to clear, and the start itself reports the death.
    auto [ec, ours] = co_await e.watch.registered->async_receive(tarn::as_tuple);
    // A restarted session may already hold a newer process, say pid 4120 where this one was 4077.
    // Its entries must stay, so only a matching pid goes on to the removal.
    if (ec || !ours || agent_pid_get(m->tables, sid) != e.pid) co_return;
    pi_sessions_remove(m->tables, sid);
    const StopMark mark = agent_entries_release(m, sid);
    if (turn_lost) (void)co_await agent_turn_lost_notice(m, sid, "pi", mark, std::move(e.status), e.watch.tail->lines());
}

// Looks up the pi session file under the key that pi_spawn patches in once pi has named its file.
// No connection, a failed read or an absent key all come back as nullopt, and the start then opens
// a fresh conversation.
asio::awaitable<std::optional<std::string>> pi_stored_session_path(const ManagerHandle& m, const std::string& sid) {
    if (auto conn = co_await doc_conn(m->docs, "session-" + sid))
        if (auto got = co_await mesh::doc_get(*conn)) co_return json_str(got->first, "piSessionPath");
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<PiInstallOutcome> pi_install_one(std::string program, std::string spec, fs::path dir,
                                                 std::chrono::seconds limit) {
    plat::SpawnOptions opts;
    opts.argv = {program, "install", spec};
    opts.env.insert_or_assign("PI_CODING_AGENT_DIR", dir.string());
    // With no stdin, an installer that asks a question reads end of file instead of waiting until
    // the time limit.
    opts.in = plat::Stdio::null;
    opts.new_process_group = true;
    plat::CaptureOptions copts;
    copts.timeout = limit;
    auto ran = co_await plat::async_run_capture(std::move(opts), copts);
    if (!ran)
        co_return PiInstallOutcome{false, fmt::format("[tarnkit:pi] could not run `{} install {}` ({}) — that capability "
                                                      "will be missing",
                                                      program, spec, ran.error().message)};
    // Tested before the exit status, because a process stopped for running too long also ends
    // unsuccessfully and would otherwise be reported as an ordinary failure.
    if (ran->timed_out)
        co_return PiInstallOutcome{false, fmt::format("[tarnkit:pi] `pi install {}` timed out after {} s and was stopped "
                                                      "— that capability will be missing; the next start tries again",
                                                      spec, limit.count())};
    if (!ran->status.success())
        co_return PiInstallOutcome{false, fmt::format("[tarnkit:pi] `pi install {}` failed ({}) — that capability will "
                                                      "be missing: {}",
                                                      spec, plat::describe(ran->status), trim(utf8_lossy(ran->err)))};
    co_return PiInstallOutcome{true, fmt::format("[tarnkit:pi] installed {}", spec)};
}

PiPackages pi_extension_packages(const std::vector<std::string>& ids) {
    PiPackages out;
    for (const auto& row : kPiExtensions)
        if (std::ranges::find(ids, row.id) != ids.end()) out.specs.emplace_back(row.spec);
    for (const auto& id : ids) {
        const bool known = std::ranges::any_of(kPiExtensions, [&](const PiCatalogRow& r) { return r.id == id; });
        if (!known && std::ranges::find(out.unknown, id) == out.unknown.end()) out.unknown.push_back(id);
    }
    return out;
}

std::vector<std::string> pi_requested_ids(const fs::path& state_dir) {
    std::vector<std::string> ids;
    auto text = pi_file_text(state_dir / "pi-extensions.json");
    if (!text) return ids;
    auto doc = json_parse(*text);
    if (!doc) return ids;
    // Elements that are not strings are skipped and repeats are kept; pi_extension_packages folds
    // the repeats later.
    if (const Json* a = json_arr(*doc, "ids"))
        for (const auto& v : *a)
            if (v.is_string()) ids.push_back(v.get<std::string>());
    return ids;
}

// Settles in three steps what pi reads when it starts: the directory, the extensions, the search
// tool. `own_dir` is the hinge: extensions are installed and mcp.json is touched only once it is
// true, so when the directory cannot be set up, pi stays on the user's own configuration, which is
// left unedited. The caller learns of trouble only through the flag and the log lines.
asio::awaitable<PiConfigOutcome> pi_config_prepare(fs::path state_dir, std::string sid,
                                                   std::optional<std::string> base_url,
                                                   std::optional<std::string> api_key,
                                                   std::optional<SearchToolEntry> search) {
    PiConfigOutcome out;
    const std::vector<std::string> ids = pi_requested_ids(state_dir);
    const fs::path dir = state_dir / "pi-agent";
    std::optional<std::string> note;
    std::error_code ec;
    // Empty strings count as unset. An endpoint has to be written to models.json, so it takes the
    // daemon's directory even when no extension is asked for; a key alone takes it only for the
    // sake of extensions.
    if (base_url && !base_url->empty()) {
        const fs::path models = dir / "models.json";
        Json doc = Json::object();
        Json anthropic = Json::object();
        anthropic["baseUrl"] = *base_url;
        // The name of the variable pi reads the key from: the key itself is never written.
        anthropic["apiKey"] = "ANTHROPIC_API_KEY";
        doc["providers"]["anthropic"] = std::move(anthropic);
        std::string why;
        fs::create_directories(dir, ec);
        if (ec) why = ec.message();
        else if (auto w = plat::write_private_file_atomic(models, json_compact(doc) + "\n"); !w) why = w.error().message;
        if (why.empty()) {
            out.own_dir = true;
        } else {
            out.log.push_back(fmt::format("[tarnkit:pi] could not write {}: {} — pi will fall back to api.anthropic.com, "
                                          "which the configured proxy credential is not valid for.",
                                          models.string(), why));
            if (!ids.empty())
                note = fmt::format("extensions were not loaded: {} could not be written ({}), so pi stayed on its own "
                                   "config dir",
                                   models.string(), why);
        }
    } else if (!ids.empty() && api_key && !api_key->empty()) {
        fs::create_directories(dir, ec);
        if (!ec) out.own_dir = true;
        else note = fmt::format("extensions were not loaded: could not create {} ({})", dir.string(), ec.message());
    } else if (!ids.empty()) {
        note = "extensions were not loaded: this machine has no configured Anthropic key or base URL, so its only "
               "credential is a `pi /login` in ~/.pi/agent. Loading extensions means pointing pi at the daemon's config "
               "directory, which would take that credential away. Set a key on the LLM Access page and they will load.";
    }
    if (note) out.log.push_back(fmt::format("[tarnkit:pi] session {}: {}", sid, *note));
    for (auto& l : out.log) log_line(l);
    // The lines up to here are already logged, so they show before installs that may take minutes;
    // the loop at the end starts from this index. With two lines so far and five in all, it writes
    // indices 2 to 4.
    const size_t logged = out.log.size();

    if (out.own_dir && !ids.empty())
        for (auto& l : co_await pi_extensions_install(dir, ids)) out.log.push_back(std::move(l));

    // The client-side search tool is wired only into the daemon's own directory; one that is not
    // offered this time leaves no stale wiring there.
    const fs::path mcp = dir / "mcp.json";
    if (search && out.own_dir) {
        out.log.push_back(search_tool_offer_text(sid, "pi", std::nullopt));
        const Json config = mcp_search_config(*search, {{"exposure", "direct"}});
        if (auto w = plat::write_private_file_atomic(mcp, json_compact(config) + "\n"); !w)
            out.log.push_back(fmt::format("[tarnkit:pi] session {}: could not write {} ({}) — this session's model is "
                                          "behind a gateway and will have NO web search at all.",
                                          sid, mcp.string(), w.error().message));
    } else if (search) {
        out.log.push_back(fmt::format(
            "[tarnkit:pi] session {}: this session's model is behind a gateway, but pi is running on its own config dir "
            "rather than this daemon's, so the client-side `web_search` was NOT wired — writing it would mean editing "
            "the user's own ~/.pi/agent/mcp.json. This session has no web search.",
            sid));
    } else if (out.own_dir) {
        std::error_code rec;
        // For a file that is not there, remove returns false without an error, so the usual case
        // of nothing stale logs no line.
        if (fs::remove(mcp, rec))
            out.log.push_back(fmt::format("[tarnkit:pi] session {}: the client-side `web_search` is not wired for this "
                                          "spawn — removed the stale {}",
                                          sid, mcp.string()));
        else if (rec && rec != std::errc::no_such_file_or_directory)
            out.log.push_back(fmt::format("[tarnkit:pi] session {}: could not remove {} ({}) — pi may still offer a "
                                          "client-side search this spawn did not wire.",
                                          sid, mcp.string(), rec.message()));
    }
    if (!api_key || api_key->empty())
        out.log.push_back(fmt::format(
            "[tarnkit:pi] no Anthropic credential for session {}: `tarn machine auth` is in login mode (~/.claude), "
            "which pi cannot read. Set a key on the LLM Access page, or run `tarn machine auth use-vexil-proxy <URL>`.",
            sid));
    for (size_t i = logged; i < out.log.size(); ++i) log_line(out.log[i]);
    co_return out;
}

std::string pi_start_death_text(const Result<plat::ExitStatus>& status, const std::vector<std::string>& tail) {
    const std::string text = fmt::format("pi {} as it started", exit_status_text(status));
    if (tail.empty()) return text + ", and wrote nothing to stderr";
    std::string joined;
    for (const auto& l : tail) joined += (joined.empty() ? "" : "\n") + l;
    // One line of tail reads "its last line of stderr", three read "its last 3 lines of stderr".
    const std::string count = tail.size() == 1 ? "line" : fmt::format("{} lines", tail.size());
    return fmt::format("{}; its last {} of stderr:\n\n```\n{}\n```\n", text, count, joined);
}

// Compares the resolved paths component by component. With the state directory /s,
// /s/pi-sessions/a.jsonl passes, while /s/pi-sessions/../b and /s/pi-sessions-old/a are refused; a
// plain string prefix test would let the last one through. The file need not exist, since
// weakly_canonical resolves links only in the part that does.
std::optional<std::string> pi_resume_path_refusal(const fs::path& state_dir, const std::string& path) {
    const fs::path dir = state_dir / "pi-sessions";
    std::error_code e1, e2;
    const fs::path base = fs::weakly_canonical(dir, e1);
    const fs::path target = fs::weakly_canonical(fs::path(path), e2);
    const std::string refusal = fmt::format("not under {}", dir.string());
    // A relative path would depend on the daemon's working directory, so it is refused outright,
    // as is a path that cannot be resolved.
    if (e1 || e2 || path.empty() || !fs::path(path).is_absolute()) return refusal;
    auto b = base.begin();
    auto t = target.begin();
    // The end test comes first: a target with fewer components than the base, such as /s, must not
    // be dereferenced past its last one.
    for (; b != base.end(); ++b, ++t)
        if (t == target.end() || *t != *b) return refusal;
    // The directory itself is no session file.
    if (t == target.end()) return refusal;
    return std::nullopt;
}

// Reads the same two sources as pi_prepare, in the same order, so a refresh and a real start
// arrive at the same endpoint.
std::optional<std::string> pi_base_url(const SessionManager& m, const std::string& session_id) {
    return anthropic_base_url_resolve(claude_proxy_env(m.state_dir), envstore_effective(m.state_dir, session_id));
}

asio::awaitable<void> pi_llm_route_refresh(ManagerHandle m, std::string session_id) {
    // Worked out in its own statement, because session_id is moved in the next one and the
    // evaluation order of arguments is unspecified.
    auto endpoint = pi_base_url(*m, session_id);
    co_await llm_route_update(m, std::move(session_id), std::move(endpoint), "env.llmRoute");
}

namespace {

// What a start settles before the process; nothing started here outlives a failure.
struct PiPrepared {
    plat::SpawnOptions spawn;
    bool read_only = false;
    // The stored path as read, not yet checked against the pi session directory; pi_session_open
    // does that.
    std::optional<std::string> resume;
};

// Gathers what a start needs, in an order that matters: the configuration is settled before the
// environment is built, since own_dir decides whether pi is pointed at the daemon's directory. The
// endpoint and key are read once, so the published route and models.json agree.
asio::awaitable<PiPrepared> pi_prepare(ManagerHandle m, std::string sid, std::string directory) {
    PiPrepared out;
    out.resume = co_await pi_stored_session_path(m, sid);
    // A session with no stored mode, or one that is not a string, runs as bypassPermissions and so
    // is not read-only.
    std::string mode = "bypassPermissions";
    if (auto v = session_meta_value(*m->live, sid, "permissionMode"); v && v->is_string()) mode = v->get<std::string>();
    out.read_only = mode == "read-only" || mode == "plan";
    const fs::path sessions_dir = m->state_dir / "pi-sessions";
    {
        std::error_code ec;
        fs::create_directories(sessions_dir, ec);
    }
    const auto proxy = claude_proxy_env(m->state_dir);
    const auto store = envstore_effective(m->state_dir, sid);
    const auto base_url = anthropic_base_url_resolve(proxy, store);
    const auto api_key = env_resolve_last("ANTHROPIC_API_KEY", proxy, store);
    co_await llm_route_update(m, sid, base_url, "spawn.llmRoute");
    AgentCliContext ctx = co_await agent_cli_context(m);
    std::optional<std::string> credential;
    if (ctx.credential) credential = ctx.credential->token;
    auto search = search_tool_server_entry(base_url, credential, ctx.program, false);
    const PiConfigOutcome config = co_await pi_config_prepare(m->state_dir, sid, base_url, api_key, std::move(search));
    agent_skills_sync_at_spawn();
    auto [prompt, revision] = co_await session_system_prompt(m, sid);
    m->tables.prompt_revisions.put(sid, revision);
    const auto session_vars =
        agent_session_env(sid, directory, m->workspace, session_metadata_str(*m, sid, "parentSessionId"));

    plat::SpawnOptions& opts = out.spawn;
    opts.argv = {pi_command(), "--mode", "rpc"};
    if (!sessions_dir.empty()) {
        // The same directory pi_resume_path_refusal accepts files from, so a conversation pi
        // writes in this run can be resumed by a later start.
        opts.argv.push_back("--session-dir");
        opts.argv.push_back(sessions_dir.string());
    }
    if (!prompt.empty()) {
        opts.argv.push_back("--append-system-prompt");
        opts.argv.push_back(prompt);
    }
    for (const auto& root : agent_skill_roots())
        if (!root.empty()) {
            opts.argv.push_back("--skill");
            opts.argv.push_back(root);
        }
    // A later call for the same name replaces the earlier one, so precedence rises from the proxy
    // pairs through the config directory and the session variables to the store: with
    // ANTHROPIC_API_KEY=a in the proxy and b in the store, pi gets b.
    auto set = [&opts](const std::string& k, std::optional<std::string> v) { opts.env.insert_or_assign(k, std::move(v)); };
    for (const auto& [k, v] : proxy) set(k, v);
    if (config.own_dir) set("PI_CODING_AGENT_DIR", (m->state_dir / "pi-agent").string());
    for (const auto& [k, v] : session_vars) set(k, v);
    for (const auto& [k, v] : store) set(k, v);
    opts.cwd = directory;
    co_return out;
}

// Resumes the session's earlier conversation, but only a file of the daemon's own pi session
// directory, and learns which session file pi now writes.
asio::awaitable<void> pi_session_open(ManagerHandle m, std::shared_ptr<PiClient> client,
                                      std::optional<std::string> resume) {
    if (resume) {
        // A refused, failed or cancelled switch is logged and nothing more: the start carries on
        // with the session pi opened by itself.
        if (auto refused = pi_resume_path_refusal(m->state_dir, *resume)) {
            log_line(fmt::format("[tarnkit:pi] resume of {} failed ({}) — fresh session", *resume, *refused));
        } else {
            Json members = Json::object();
            members["sessionPath"] = *resume;
            auto r = co_await pi_command_call(client, "switch_session", std::move(members), kPiSwitchLimit);
            // A switch can miss in two ways: as an error, or as a successful reply whose
            // `cancelled` is true, so both are looked at.
            if (!r)
                log_line(fmt::format("[tarnkit:pi] resume of {} failed ({}) — fresh session", *resume, r.error().message));
            else if (json_bool(*r, "cancelled") == true)
                log_line(fmt::format("[tarnkit:pi] resume of {} was cancelled by an extension — fresh session", *resume));
        }
    }
    // Asked after the switch, so that the file recorded is the one pi writes from now on and not
    // the one it began with.
    if (auto st = co_await pi_command_call(client, "get_state", Json::object(), kPiStateLimit); !st) {
        log_line(fmt::format("[tarnkit:pi] get_state failed: {}", st.error().message));
    } else if (auto file = json_str(*st, "sessionFile"); file && !file->empty()) {
        client->set_session_file(*file);
    }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<FeedSender>>> pi_spawn(ManagerHandle m, std::string session_id,
                                                               std::string directory) {
    const std::string& sid = session_id;
    PiPrepared prep = co_await pi_prepare(m, sid, directory);

    auto& io = runtime().io();
    auto questions = std::make_shared<BoardChannel>(io, kPiQuestionCapacity);
    auto lines = std::make_shared<PiLineChannel>(io, kPiLineCapacity);
    auto client = std::make_shared<PiClient>(lines, questions, prep.read_only);
    auto rows = std::make_shared<AgentLineChannel>(io, kAgentLineCapacity);
    AgentIo agent;
    agent.out = [=](std::shared_ptr<AgentLineReader> out) { return pi_event_loop(client, std::move(out), rows); };
    agent.err = [sid](std::shared_ptr<AgentLineReader> err, std::shared_ptr<StderrTail> tail) {
        return pi_stderr_logger(sid, std::move(err), std::move(tail));
    };
    agent.in = [lines](asio::posix::stream_descriptor in) { return pi_stdin_writer(lines, std::move(in)); };
    // Can run while this start is still waiting for pi's first answers; it then leaves the
    // session's entries alone until the start has given its verdict.
    agent.ended = [=](AgentEnded e) { return pi_exit_settle(m, sid, client, std::move(e)); };
    AgentProcessOptions options{"pi", "pi", std::move(prep.spawn), /*output_on_mesh=*/true};
    auto started = co_await agent_process_start(std::move(options), std::move(agent));
    if (!started) co_return fail(started.error());

    co_await pi_session_open(m, client, prep.resume);
    // pi_session_open returns nothing, so an early death shows only here. If pi ends after this
    // test, the start goes on and pi_exit_settle clears up once the verdict is in.
    if (auto end = client->end()) {
        // Gone before it answered: the start fails with why, so the message's notice says it.
        started->registered(false);
        // agent_rows_loop has not been spawned yet, so nothing would take rows from this channel.
        rows->close();
        co_return fail(pi_start_death_text(end->status, end->stderr_tail));
    }
    auto [feeder, feed] = feed_new(io.get_executor());
    // Set before pi_prompt is given the feed, so the writer is in place for the first message.
    feed->marked = feed_marks_writer(m, sid);
    started->spawn_beside_input(pi_prompt(client, feed, rows));
    started->spawn(agent_request_board_task(m, sid, questions));
    // Recorded for pi_stored_session_path at the next start; when pi named no file, the patch is
    // not sent and the earlier record stays.
    if (auto file = client->session_file()) {
        Json patch = Json::object();
        patch["piSessionPath"] = *file;
        co_await session_touch_activity(m, sid, std::move(patch));
    }
    started->spawn_beside_output(agent_rows_loop(m, sid, rows, "pi"));
    auto driver = std::make_shared<PiDriver>();
    driver->client = client;
    // In the table before the registration, so that a registered session already has the client
    // that pi_model_switch and pi_permission_answer look for.
    m->tables.pi_drivers.put(sid, driver);
    // Spawned and not awaited, so the start does not wait for the model list.
    started->spawn(pi_models(m, sid, client));
    co_await agent_process_register(m, sid, directory, *started, feeder);
    co_return feeder;
}

asio::awaitable<void> pi_models(ManagerHandle m, std::string session_id, std::shared_ptr<PiClient> c) {
    auto r = co_await pi_command_call(std::move(c), "get_available_models", Json::object(), kPiModelsLimit);
    if (!r) {
        log_line(fmt::format("[tarnkit:pi] get_available_models failed: {}", r.error().message));
        co_return;
    }
    Json entries = Json::array();
    if (const Json* list = json_arr(*r, "models"))
        for (const auto& model : *list)
            if (auto e = pi_model_entry(model)) entries.push_back(std::move(*e));
    // An empty list is not published, so models already in the document stay instead of being
    // blanked.
    if (entries.empty()) co_return;
    Json patch = Json::object();
    patch["models"] = std::move(entries);
    co_await session_touch_activity(m, session_id, std::move(patch));
}

asio::awaitable<void> pi_model_switch(ManagerHandle m, std::string session_id, std::string model) {
    auto driver = pi_driver_get(m->tables, session_id);
    // No entry, an empty driver or no client all mean there is no running pi to ask; the switch is
    // then dropped without a log line.
    if (!driver || !*driver || !(*driver)->client) co_return;
    auto r = co_await pi_command_call((*driver)->client, "set_model", pi_model_args(model), kPiSetModelLimit);
    if (!r) log_line(fmt::format("[tarnkit:pi] set_model {} failed: {}", model, r.error().message));
}

// Picks the decision by precedence: a denial ignores any text, then `response` wins even when it
// is empty, then the first member of `answers` counts if it is a string. For
// {"q1":"yes","q2":"no"} the dialog gets "yes" and q2 is not looked at. An approval with neither
// keeps the default PiDecision.
bool pi_permission_answer(const SessionManager& m, const std::string& session_id, const std::string& id,
                          bool approved, const std::optional<Json>& answers,
                          const std::optional<std::string>& response) {
    auto driver = pi_driver_get(m.tables, session_id);
    if (!driver || !*driver || !(*driver)->client) return false;
    PiDecision d;
    if (!approved) {
        d.kind = PiDecision::deny;
    } else if (response) {
        d = {PiDecision::allow_text, *response};
    } else if (answers && answers->is_object() && !answers->empty() && answers->begin()->is_string()) {
        d = {PiDecision::allow_text, answers->begin()->get<std::string>()};
    }
    return pi_dialog_answer(*(*driver)->client, id, std::move(d));
}

}  // namespace tarn::session
