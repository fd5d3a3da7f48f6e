// The session manager: one per served workspace, shared by handle with every task of that
// workspace. Through it the session runtime reaches the workspace's server and credential, the
// machine's identity, the daemon's live-session table, the per-session tables, the document and
// log socket caches, the write bookkeeping and the start-up reconciliation flag.
// Thread-safe: the identity members are fixed at construction; everything that changes has its
// own lock or is atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/credentials/login.hpp"
#include "session/conncache.hpp"
#include "session/daemonhandle.hpp"
#include "session/idletables.hpp"
#include "session/life/verdict.hpp"
#include "session/livetable.hpp"
#include "session/tables.hpp"

namespace tarn::session {

// Where the manager's credential comes from each time it is used.
enum class CredentialSource {
    record,         // the record given at construction, as it is
    default_login,  // the daemon's default login, refreshed when due
    attached,       // the attached workspace's record, refreshed when due
};

// The health of state-document writes, one record for the daemon.
struct DocWriteHealth {
    const std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
    // Milliseconds from `made` to the last failed patch; never 0 once one failed (0: never).
    std::atomic<uint64_t> last_failure_ms{0};
    std::atomic<uint32_t> consecutive_failures{0};
};
// The daemon's record, made on first use.
std::shared_ptr<DocWriteHealth> doc_write_health();

// A boolean that starts false; tasks may wait for it to become true.
class WatchedFlag {
public:
    void set();
    bool get() const;
    // True when it is (or becomes) true within `limit`.
    asio::awaitable<bool> wait_for(std::chrono::milliseconds limit);

private:
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    mutable std::mutex mu_;
    bool value_ = false;
    std::vector<std::shared_ptr<Wake>> waiters_;
};

// The claim one copy of a message holds on its key ("<session id>/<localId>") from its store to
// the end of its feed. Copies that arrive meanwhile wait for `done` and answer from `reply`, which
// is set (under `mu`) before `done` when the holder stored the message; none when it stored nothing.
struct FeedClaim {
    std::mutex mu;
    std::optional<Json> reply;
    WatchedFlag done;
};
// The claims held now, by key; a holder removes its own when it lets go.
struct FeedClaims {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<FeedClaim>> held;
};

// The durations of the manager's sockets: the dial and handshake limit (also each request's
// reply limit) and the keepalive.
struct WireSettings {
    mesh::Nanos dial = std::chrono::seconds(30);
    mesh::WireTimings keepalive{std::chrono::seconds(10), std::chrono::seconds(35)};
};

// A session's data key as this daemon last opened it, with exactly what it was opened from: this
// device's public key (with its fingerprint, worked out once), the key block's epoch and sealed key,
// the workspace key's wrap for this device at that epoch, and this device's direct grant. The same
// texts always open to the same key for the same device, so an open that finds them unchanged takes
// the key without unwrapping and opening it again, and any change is opened afresh. `marker` is the
// seal marker text last found to match the key. The key is shared with the logs opened under it
// and wiped when the last of them and the entry have gone.
struct OpenedSessionKey {
    std::array<uint8_t, kP256PublicLen> device_public{};
    std::string fingerprint;
    uint64_t epoch = 0;
    std::optional<std::string> dek;
    std::optional<std::string> wrap;
    std::optional<std::string> grant;
    HeldKey key;
    std::optional<std::string> marker;
};

struct SessionManager;
using ManagerHandle = std::shared_ptr<SessionManager>;

// What a session settling out of "running" is handed to, with the verdict the write computed.
using IdleEdgeHook = std::function<asio::awaitable<void>(ManagerHandle, std::string session_id, ActivityReport)>;

struct SessionManager {
    SessionManager(std::string server_ws, std::string workspace, Credentials creds, CredentialSource source,
                   std::shared_ptr<LiveSessions> live, std::string machine_id, std::string host);
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    const std::string server;  // the workspace's server base in WebSocket form
    const std::string workspace;
    const Credentials creds;
    const CredentialSource cred_source;
    const std::shared_ptr<LiveSessions> live;  // the daemon's one table, shared
    const std::string machineId;
    const std::string host;
    const std::filesystem::path state_dir;
    const uint64_t workflow_idle_cooldown_ms;
    // The login or attachment record `cred_source` names, kept between uses: every send, console
    // request and state write asks for it (see session_manager_credentials).
    mutable CredentialKeep cred_keep;

    SessionTables tables;
    // What sessions do on their own once idle: summaries, idle workflows, letter announcements.
    IdleTables idle;

    // Read when a socket is opened; tests shorten them before first use.
    WireSettings wire;
    DocCache docs;
    LogCache logs;

    // State-document patches that failed or were refused as conflicts.
    std::atomic<uint64_t> doc_write_failures{0};
    const std::shared_ptr<DocWriteHealth> write_health;
    // Orders the document attempts of one session's writes.
    KeyedLocks write_order;
    // Held by a turn's running-state write from before its prompt reaches the agent until that
    // write has ended; every other state write of the session waits for it first, so a turn the
    // agent ends at once never has its idle written before its running.
    KeyedLocks turn_starts;

    // Per-localId claims on storing and feeding a message (see FeedClaim).
    FeedClaims feed_claims;

    // One lock per session's unsent-chat spool, taken for each step on the file (a hold's append
    // and count, a replay's read and its rewrite) and never across a wait on the network, so a log
    // that never answers holds up nothing but its own session's replay.
    KeyedLocks spool_locks;
    // Sessions whose spool a replay is working through; another replay of one leaves it the rows.
    mutable std::mutex spool_replay_mu;
    std::unordered_set<std::string> spool_replaying;
    // Taken by a session's deletion around removing its spool, and inside a session's own spool
    // lock for the moment of each file step, so a deletion never meets a step half done.
    AsyncLock spool_lock;
    // Sessions whose encryptionError banner this daemon wrote and has not cleared, and sessions
    // whose document was already checked once for a banner an earlier daemon left.
    mutable std::mutex banner_mu;
    std::unordered_set<std::string> encryption_error_sessions;
    std::unordered_set<std::string> stale_error_checked;

    // The data key this daemon minted or opened for each session of the workspace: a session seen
    // sealed once stays sealed under that key, whatever a later state document read from the server
    // says (shared with the logs opened under it, and wiped when the entry and they have gone); the
    // sessions for which a refused downgrade was already logged; and the plaintext sessions whose
    // chat log was already found to hold no sealed rows.
    mutable std::mutex sealed_mu;
    std::unordered_map<std::string, HeldKey> sealed_keys;
    std::unordered_set<std::string> downgrade_warned;
    std::unordered_set<std::string> plain_checked;
    // The key each sealed session was last opened to, with what it was opened from; a session's
    // entry goes when it is deleted or created again.
    std::unordered_map<std::string, OpenedSessionKey> opened_keys;
    // Sessions deleted while this daemon ran: a late write for one (a log opened by its agent's last
    // notice) must not bring its folder back.
    std::unordered_set<std::string> deleted_sessions;

    // The start-up reconciliation with the workspace registry: set before it starts, and raised
    // once it has rebuilt this workspace's sessions; look-ups of unknown sessions wait between.
    std::atomic<bool> reconcile_started{false};
    WatchedFlag reconcile_finished;

    // Set by their owners; see session_manager_set_work_sources, session_manager_set_daemon and
    // session_manager_set_idle_edge.
    mutable std::mutex links_mu;
    std::shared_ptr<const ProcessTable> processes;
    std::weak_ptr<const TerminalRegistry> terminals;
    std::weak_ptr<DaemonHandle> daemon;  // the running daemon; gone with it
    IdleEdgeHook idle_edge;
    std::string mesh_client_id;  // the id the mesh gave the workspace's current connection

    // The user id of this machine's login for the workspace, looked up once (session_login_user):
    // unset until then, and none when the lookup found no usable id. A changed login takes effect
    // at the next daemon start.
    mutable std::mutex login_user_mu;
    std::optional<std::optional<std::string>> login_user;

    // The program Codex sessions start in place of the Codex program name; unset in the daemon.
    mutable std::mutex codex_override_mu;
    std::optional<std::string> codex_program_override;

    // The Claude projects folder the transcript repair looks in; unset in the daemon, which uses
    // the user's own.
    mutable std::mutex claude_projects_mu;
    std::optional<std::filesystem::path> claude_projects;

    // Sessions with a topic regeneration running; at most one runs per session.
    mutable std::mutex topic_regen_mu;
    std::unordered_set<std::string> topic_regen_running;
};

// The manager of one served workspace: the server base (kept in WebSocket form), the workspace id,
// a copy of the caller's credential record, the daemon's live-session table, the machine id and
// the host name; `source` says where the credential is taken from at each use. Never fails.
ManagerHandle session_manager_new(std::string server, std::string workspace, Credentials creds,
                                  std::shared_ptr<LiveSessions> live, std::string machine_id, std::string host,
                                  CredentialSource source = CredentialSource::record);

// The `on: idle` workflow cooldown from TARNKIT_WORKFLOW_IDLE_COOLDOWN_MS: the trimmed text as an
// unsigned 64-bit number of milliseconds; 15,000 when unset or not a number.
uint64_t workflow_idle_cooldown_parse(const std::optional<std::string>& value);

// The credential the manager acts with now: the record given at construction, or read from the
// file its source names under the manager's state directory, refreshed first when due. The file's
// record is kept between uses while one look finds the file unchanged, so a logout, a new login
// or a rotation by another process is seen at the next use.
asio::awaitable<Result<Credentials>> session_manager_credentials(const SessionManager& m);

// The daemon's process table and the local API's terminal registry; until they are set, no
// process and no terminal runs for any session.
void session_manager_set_work_sources(SessionManager& m, std::shared_ptr<const ProcessTable> processes,
                                      std::weak_ptr<const TerminalRegistry> terminals);
// Installs the terminal table alone, leaving the process table as it is.
void session_manager_set_terminals(SessionManager& m, std::weak_ptr<const TerminalRegistry> terminals);
std::pair<std::shared_ptr<const ProcessTable>, std::shared_ptr<const TerminalRegistry>> session_manager_work_sources(
    const SessionManager& m);

// The daemon this manager's sessions reach their processes and served folders through; none in a
// process without a daemon, or once the daemon has gone.
void session_manager_set_daemon(SessionManager& m, std::weak_ptr<DaemonHandle> daemon);
std::shared_ptr<DaemonHandle> session_manager_daemon(const SessionManager& m);

// The idle edge the state writer hands settled sessions to; none until it is set (the mesh
// service installs idle_edge_handler on the managers it builds).
void session_manager_set_idle_edge(SessionManager& m, IdleEdgeHook hook);
IdleEdgeHook session_manager_idle_edge(const SessionManager& m);

// The client id of the workspace's current mesh connection (empty before the first).
void session_manager_set_client_id(SessionManager& m, std::string client_id);
std::string session_manager_client_id(const SessionManager& m);

// Marks start-up reconciliation finished, waking registry_wait_reconciled.
void session_manager_set_reconciled(SessionManager& m);
// Marks the session deleted while this daemon runs, and asks whether it was: from then on nothing
// opens its document or chat log or writes its registry row, whatever task still holds its id (its
// agent's exit, a stop, a late state write).
void session_mark_deleted(SessionManager& m, const std::string& session_id);
bool session_deleted(const SessionManager& m, std::string_view session_id);
// Waits until reconciliation has finished, at most `limit`; true when it has.
asio::awaitable<bool> registry_wait_reconciled(ManagerHandle m,
                                               std::chrono::milliseconds limit = std::chrono::seconds(45));

// The `lifecycleState` text of the session's state document; nothing when the document cannot be
// opened or read or holds no such text.
asio::awaitable<std::optional<std::string>> session_doc_lifecycle_state(ManagerHandle m, std::string session_id);

// What an agent is given to call back into this program: the running executable's full path
// ("tarn" when it cannot be read) and the workspace's credential.
struct AgentCliContext {
    std::string program;
    Result<Credentials> credential;
};
asio::awaitable<AgentCliContext> agent_cli_context(ManagerHandle m);
// The running executable's full path; "tarn" when it cannot be read.
std::string current_program_path();

}  // namespace tarn::session
