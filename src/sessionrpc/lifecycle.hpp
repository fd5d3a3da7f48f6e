// Ending, parking and reviving a session on this machine: delete, archive, restart, hibernate and
// resume, and the release of what a session owns besides its agent (terminals, managed processes,
// served folders) under a policy named after the method. Archiving is a reversible park; deleting
// forgets the session here (its live row, its tables, spool, scratch folder, interrupted-turn
// record, registry row, archived entry and mailbox); restarting drops the agent connection so that
// the next message starts a fresh agent.
// Thread-safe: every table is locked for one removal or lookup; no method holds a lock of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

enum class ReleasePolicy { keep, archive, remove, resume };
// "keep", "archive", "delete", "resume".
std::string_view release_policy_name(ReleasePolicy p);

// Brings the session's resources in line with the policy: archive closes its terminals, stops its
// processes (their specs stay) and removes its mounts; delete does the same but removes the specs
// too; resume restarts the processes archive stopped and the mounts' idle children. The report
// {policy, terminals, processes, mounts, failures}. Never fails: failures are inside the report,
// and without a daemon in this process the processes and mounts are one failure.
asio::awaitable<Json> release_session_resources(session::ManagerHandle m, std::string session_id,
                                                ReleasePolicy policy);

// Removes `<state dir>/sandboxes/<id>`: true when removed, false when it was not there; refuses an
// id that could name another folder.
Result<bool> sandbox_scratch_remove(const std::filesystem::path& state_dir, std::string_view session_id);

// Removes the mailbox folder `<state dir>/sessions/<id>`, logging what undelivered and unsent
// letters went with it; refuses an id that is not its own file-name-safe form.
Result<void> session_mailbox_remove(const std::filesystem::path& state_dir, std::string_view session_id);

// Drops every per-session table entry a deleted session leaves behind (its agent's pid, stop mark,
// stop note, turn-end waiters and held stop stay, as the exit watcher may still need them).
void session_tables_forget(session::SessionManager& m, const std::string& session_id);

// Whether the session was known; the agent is stopped, the session marked archived and stopped.
asio::awaitable<bool> archive_session(session::ManagerHandle m, std::string session_id);
// Whether a live row was removed.
asio::awaitable<bool> delete_session(session::ManagerHandle m, std::string session_id);
// {success: true} or {success: false, message}.
asio::awaitable<Json> restart_session(session::ManagerHandle m, std::string session_id);
asio::awaitable<Json> resume_session(session::ManagerHandle m, std::string session_id);

// The sessions with a live agent that was started under an environment-store revision lower than
// the store's current one (none recorded counts as 0), with that revision, in id order.
std::vector<std::pair<std::string, uint64_t>> env_stale_sessions(const session::SessionManager& m);

// The session methods' replies.
asio::awaitable<Json> session_archive_rpc(session::ManagerHandle m, std::string session_id);
asio::awaitable<Json> session_delete_rpc(session::ManagerHandle m, std::string session_id);
asio::awaitable<Json> session_hibernate_rpc(session::ManagerHandle m, std::string session_id);

}  // namespace tarn::sessionrpc
