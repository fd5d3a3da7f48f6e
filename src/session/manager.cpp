/*
 * Builds the per-workspace session manager and implements the accessors other tasks use on its
 * shared state. Document and log sockets are opened through callbacks given to the two caches at
 * construction, and each open asks for the current credential and checks that the session still
 * exists. Links to the daemon, its work sources and the idle hook are filled in after construction
 * under one mutex, so readers must expect them to be empty. A one-way flag lets tasks wait for
 * start-up reconciliation.
 */
#include "session/manager.hpp"

#include <unistd.h>

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/http/url.hpp"
#include "mesh/mesh.hpp"

namespace tarn::session {

namespace {

constexpr uint64_t kDefaultIdleCooldownMs = 15'000;

// Whether `name` (a document or log name) is the own document or chat log of a deleted session.
bool of_deleted_session(const SessionManager& m, std::string_view name) {
    // "session-abc" and "chat-abc" both ask about the id "abc"; a name with neither prefix is
    // never refused.
    for (std::string_view prefix : {"session-", "chat-"})
        if (name.starts_with(prefix) && session_deleted(m, name.substr(prefix.size()))) return true;
    return false;
}

Error deleted_refusal(std::string_view name) { return Error(fmt::format("{}: its session was deleted", name)); }

// Opens a document or log socket with `dial` (name, token). A deleted session's document and chat
// log are not opened again; one whose open was under way when the session was deleted is closed as
// soon as it is open, so it never reaches the cache.
template <class Handle, class Dial>
asio::awaitable<Result<Handle>> open_unless_deleted(const SessionManager& m, std::string name, Dial dial) {
    // Checked before the credential is fetched, so a refused name costs no credential read and no
    // dial.
    if (of_deleted_session(m, name)) co_return fail(deleted_refusal(name));
    auto creds = co_await session_manager_credentials(m);
    if (!creds) co_return fail(creds.error());
    Result<Handle> conn = co_await dial(name, std::move(creds->token));
    // The deletion mark can be set during either await above, and no lock is held across them, so
    // the first check alone would let a dead session's socket through.
    if (conn && of_deleted_session(m, name)) {
        co_await doc_conn_close(std::move(*conn));
        co_return fail(deleted_refusal(name));
    }
    co_return conn;
}

// A session's document and chat log are mostly written by calls served on the mesh link, so their
// sockets run on the link's own thread: a request, its reply and the call's next request follow
// one another there instead of each waking a worker of the shared runtime.
asio::awaitable<Result<mesh::DocHandle>> open_doc(const SessionManager& m, std::string name) {
    // The lambda is copied into the coroutine's frame, but `m` stays a reference, so the manager
    // must outlive the open.
    return open_unless_deleted<mesh::DocHandle>(m, std::move(name), [&m](std::string n, std::string token) {
        return mesh::doc_connect(m.wire.dial, m.server, m.workspace, std::move(n), nullptr, std::move(token),
                                 m.wire.keepalive, &mesh::mesh_io());
    });
}

asio::awaitable<Result<mesh::LogHandle>> open_log(const SessionManager& m, std::string name) {
    return open_unless_deleted<mesh::LogHandle>(m, std::move(name), [&m](std::string n, std::string token) {
        return mesh::log_connect(m.wire.dial, m.server, m.workspace, std::move(n), nullptr, std::move(token),
                                 m.wire.keepalive, &mesh::mesh_io());
    });
}

}  // namespace

std::shared_ptr<DocWriteHealth> doc_write_health() {
    static const auto record = std::make_shared<DocWriteHealth>();
    return record;
}

void WatchedFlag::set() {
    // Waiters are moved out under the lock and woken after it is released, so a woken task that
    // takes the lock at once does not find it held here. A second call finds the list empty and
    // wakes no one twice.
    std::vector<std::shared_ptr<Wake>> woken;
    {
        std::lock_guard lk(mu_);
        value_ = true;
        woken.swap(waiters_);
    }
    // Each channel has room for one message, so a wake sent before its task has begun to receive
    // is stored, not lost.
    for (auto& w : woken) w->try_send(boost::system::error_code{});
}

bool WatchedFlag::get() const {
    std::lock_guard lk(mu_);
    return value_;
}

asio::awaitable<bool> WatchedFlag::wait_for(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(ex, 1);
    {
        // The test and the registration share one lock hold: a concurrent set() either is seen
        // here or finds this waiter in the list. Split in two, a set() falling between them would
        // leave the task waiting out its whole limit.
        std::lock_guard lk(mu_);
        if (value_) co_return true;
        waiters_.push_back(wake);
    }
    asio::steady_timer timer(ex, limit);
    // The first of the two to complete cancels the other. With as_tuple an error arrives as a
    // value instead of an exception. Index 0 is the wake, index 1 the timer.
    auto woke = co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lk(mu_);
    // After a time-out the waiter is still listed and must be removed, or the list would grow with
    // each expired wait; after a wake this finds nothing. Reading the value again catches a set()
    // that landed just as the timer fired.
    std::erase(waiters_, wake);
    co_return woke.index() == 0 || value_;
}

void session_mark_deleted(SessionManager& m, const std::string& session_id) {
    // Both tables change under one lock hold, so no holder of the mutex sees a deleted session
    // with its opened key still listed.
    std::lock_guard lock(m.sealed_mu);
    m.deleted_sessions.insert(session_id);
    m.opened_keys.erase(session_id);
}

bool session_deleted(const SessionManager& m, std::string_view session_id) {
    std::lock_guard lock(m.sealed_mu);
    return m.deleted_sessions.contains(std::string(session_id));
}

// Members are initialised in the order the class declares them: the credential keep reads the
// source, workspace and state directory, which must stay declared before it. The cache callbacks
// capture `this`, which holds because the manager cannot be copied.
SessionManager::SessionManager(std::string server_ws, std::string workspace_, Credentials creds_,
                               CredentialSource source, std::shared_ptr<LiveSessions> live_, std::string machine_id,
                               std::string host_)
    : server(std::move(server_ws)),
      workspace(std::move(workspace_)),
      creds(std::move(creds_)),
      cred_source(source),
      live(std::move(live_)),
      machineId(std::move(machine_id)),
      host(std::move(host_)),
      state_dir(home_dir()),
      workflow_idle_cooldown_ms(workflow_idle_cooldown_parse(env_var("TARNKIT_WORKFLOW_IDLE_COOLDOWN_MS"))),
      cred_keep(cred_source == CredentialSource::attached ? std::optional<std::string>(workspace) : std::nullopt,
                state_dir),
      docs("doc", [this](std::string name) { return open_doc(*this, std::move(name)); }),
      logs("log", [this](std::string name) { return open_log(*this, std::move(name)); }),
      write_health(doc_write_health()) {}

ManagerHandle session_manager_new(std::string server, std::string workspace, Credentials creds,
                                  std::shared_ptr<LiveSessions> live, std::string machine_id, std::string host,
                                  CredentialSource source) {
    return std::make_shared<SessionManager>(http_to_ws_url(server), std::move(workspace), std::move(creds), source,
                                            std::move(live), std::move(machine_id), std::move(host));
}

uint64_t workflow_idle_cooldown_parse(const std::optional<std::string>& value) {
    if (!value) return kDefaultIdleCooldownMs;
    std::string_view t = trim(*value);
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // The whole trimmed text must be digits: " 2500 " gives 2500 and "0" gives 0, while "10s",
    // "-5", blank text and a number too large for 64 bits all give 15,000.
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return kDefaultIdleCooldownMs;
    return ms;
}

asio::awaitable<Result<Credentials>> session_manager_credentials(const SessionManager& m) {
    // A fixed record is returned as it is and never consults the keep. For the other sources a
    // kept record is used first, and only without one does the call wait for a read.
    if (m.cred_source == CredentialSource::record) co_return m.creds;
    if (auto kept = credential_keep_get(m.cred_keep)) co_return std::move(*kept);
    co_return co_await credential_keep_read(m.cred_keep);
}

void session_manager_set_work_sources(SessionManager& m, std::shared_ptr<const ProcessTable> processes,
                                      std::weak_ptr<const TerminalRegistry> terminals) {
    // Both links are replaced under one lock hold, so a reader never gets the new process table
    // with the old terminals.
    std::lock_guard lk(m.links_mu);
    m.processes = std::move(processes);
    m.terminals = std::move(terminals);
}

void session_manager_set_terminals(SessionManager& m, std::weak_ptr<const TerminalRegistry> terminals) {
    std::lock_guard lk(m.links_mu);
    m.terminals = std::move(terminals);
}

std::pair<std::shared_ptr<const ProcessTable>, std::shared_ptr<const TerminalRegistry>> session_manager_work_sources(
    const SessionManager& m) {
    std::lock_guard lk(m.links_mu);
    // The terminal registry is held weakly, so the second pointer is null once its owner has let
    // it go, even though it was set.
    return {m.processes, m.terminals.lock()};
}

void session_manager_set_daemon(SessionManager& m, std::weak_ptr<DaemonHandle> daemon) {
    std::lock_guard lk(m.links_mu);
    m.daemon = std::move(daemon);
}

std::shared_ptr<DaemonHandle> session_manager_daemon(const SessionManager& m) {
    std::lock_guard lk(m.links_mu);
    // The manager does not keep the daemon alive; the caller's returned pointer does, for as long
    // as it is held, and it may be null.
    return m.daemon.lock();
}

void session_manager_set_idle_edge(SessionManager& m, IdleEdgeHook hook) {
    std::lock_guard lk(m.links_mu);
    m.idle_edge = std::move(hook);
}

IdleEdgeHook session_manager_idle_edge(const SessionManager& m) {
    std::lock_guard lk(m.links_mu);
    // Handing out a copy lets the caller run the hook without holding the mutex, and it may be
    // empty.
    return m.idle_edge;
}

void session_manager_set_client_id(SessionManager& m, std::string client_id) {
    std::lock_guard lock(m.links_mu);
    m.mesh_client_id = std::move(client_id);
}

std::string session_manager_client_id(const SessionManager& m) {
    std::lock_guard lock(m.links_mu);
    return m.mesh_client_id;
}

void session_manager_set_reconciled(SessionManager& m) { m.reconcile_finished.set(); }

asio::awaitable<bool> registry_wait_reconciled(ManagerHandle m, std::chrono::milliseconds limit) {
    // The handle lives in this coroutine's frame, which keeps the flag alive during the wait. The
    // flag never goes back to false, so a call made after reconciliation returns true at once.
    co_return co_await m->reconcile_finished.wait_for(limit);
}

asio::awaitable<std::optional<std::string>> session_doc_lifecycle_state(ManagerHandle m, std::string session_id) {
    // A failed open, a failed read and a missing text all end as nothing, so a caller cannot take
    // an empty result as proof that the session is gone.
    auto conn = co_await m->docs.get("session-" + session_id);
    if (!conn) co_return std::nullopt;
    auto doc = co_await mesh::doc_get(std::move(*conn));
    if (!doc) co_return std::nullopt;
    co_return json_str(doc->first, "lifecycleState");
}

std::string current_program_path() {
    std::error_code ec;
    // The error_code form reports a failed read through `ec` instead of throwing, which leads to
    // the fallback name.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return "tarn";
    return p.string();
}

asio::awaitable<AgentCliContext> agent_cli_context(ManagerHandle m) {
    auto creds = co_await session_manager_credentials(*m);
    // A credential failure is passed on inside the context rather than ending the call, so the
    // program path is there either way and the caller must check the credential before using it.
    co_return AgentCliContext{current_program_path(), std::move(creds)};
}

}  // namespace tarn::session
