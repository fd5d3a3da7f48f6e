// Rebuilding the live-session table after a start: the workspace's registry document names the
// sessions; this machine's archived ones are adopted cheaply from the server's archived index, the
// others are read from their state documents and repaired (a turn a dead daemon left `running`
// is filed or settled, an agent-less session is marked hibernated, a moved project is
// re-located), registered, and their registry rows rewritten. Until it has finished once, look-ups
// of sessions not yet in the table wait for it. A registry that cannot be read is retried with a
// growing pause, for ever.
// Thread-safe: one reconciliation per served workspace; its document reads run at most 12 at a
// time, each touching the shared tables only through their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// Notes, as the daemon starts and before it reaps what earlier daemons left running, the sessions
// whose claim names an agent that still runs: a daemon killed outright left it in the middle of a
// turn, which the reconciliation then files instead of judging the transcript's tail.
asio::awaitable<void> claims_live_at_start_note(std::filesystem::path state_dir);
bool claim_was_live_at_start(const std::string& session_id);

// The pause after failed attempt `attempt` (from 1): 15 s doubled each time, at most 300 s.
std::chrono::seconds reconcile_retry_delay(uint32_t attempt);

// The registry ids of this machine: rows that are objects and whose summary names this machine
// or no machine, in document order.
std::vector<std::string> registry_ids_of_machine(const Json& registry, const std::string& machine_id);
// The archived rows without a summary: what the archived index may vouch for.
std::vector<std::string> registry_archived_candidates(const Json& registry);
// The archived rows that also carry a summary object with members (the app and the daemon read
// them differently).
std::vector<std::string> registry_disagreeing_ids(const Json& registry);
// Whether a registry key can name a session here; anything else is left alone.
bool registry_id_usable(std::string_view id);

// What an archived-index entry says about a candidate: the metadata to register it with, or why
// it has to be read from its state document ("<id> (<reason>)").
struct Adoption {
    Json metadata;
    std::string directory;
};
std::variant<Adoption, std::string> archived_adoption(const std::string& id, const Json& summary_text,
                                                      const std::string& machine_id);

// "<first 10 joined by sep>" and " … and N more" beyond them.
std::string first_ten(const std::vector<std::string>& items, std::string_view sep);

// One attempt; fails only when the registry document cannot be opened or read.
asio::awaitable<Result<void>> reconcile_attempt(ManagerHandle m);
// Attempts until one succeeds, with the pauses of reconcile_retry_delay between them; false when
// the manager went out of use first.
asio::awaitable<bool> reconcile_sessions(std::weak_ptr<SessionManager> m);
// Marks the reconciliation started and runs reconcile_sessions as a task of its own; `done` runs
// when it returns.
void reconcile_start(ManagerHandle m, const asio::any_io_executor& ex, std::function<void()> done = {});

// Whether the workspace's sessions have been rebuilt once by this daemon: false while its
// reconciliation has not finished, and for a workspace whose reconciliation never started here or
// whose manager is gone. What removes a gone session's leftovers asks this first, since a session
// not yet restored looks exactly like a gone one.
bool workspace_reconciled(const std::string& workspace);

}  // namespace tarn::session
