// How the crew finds sessions across the workspace: the roster split into this computer and the
// others, sessions read with this computer awaited in full and the others under one first-answer
// budget, a reference resolved here first, the sessions working in checkouts, and what one child's
// agent is doing. A machine's state is never guessed: a failed machine is unreachable, one not
// waited for is not measured, an unreadable activity is "unknown". Thread-safe; no state kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {

using remote::RosterEntry;

// The wall-clock limit on the whole remote half of a supervision read (not a per-machine deadline).
inline constexpr std::chrono::milliseconds REMOTE_FIRST_ANSWER_BUDGET{3000};

struct RosterSplit {
    std::vector<RosterEntry> local;   // the whole roster when not identified
    std::vector<RosterEntry> remote;  // empty when not identified
    bool identified = false;
};

// A roster machine with the machine id it reports.
struct MachineWithId {
    RosterEntry machine;
    std::string machine_id;
};

// Splits by exact machine id (never by service id). Not identified when `own` failed, is empty or
// matches no entry.
RosterSplit split_roster(const std::vector<MachineWithId>& entries, const Result<std::string>& own);
// The standard-error line of an unidentified split: `own_error` is the machine-id error, empty
// when the id was read but matched nothing.
std::string unidentified_line(std::string_view own_error, size_t machines);

struct SupervisionRoster {
    std::vector<RosterEntry> machines;  // the flat list, in roster order
    RosterSplit split;
};

// Reads the roster and this computer's machine id; warns on standard error when this computer
// cannot be told apart, unless `quiet`. Fails only with the roster's error.
boost::asio::awaitable<Result<SupervisionRoster>> roster_for_supervision(Credentials creds, std::string workspace,
                                                                         bool quiet);

struct LocalFirstSessions {
    std::vector<std::pair<std::string, remote::SessionRows>> by_machine;  // answered, local first
    std::vector<RosterEntry> unreachable;
    std::vector<RosterEntry> not_measured;
    // Every machine the read holds no rows for: unknown, never empty.
    std::vector<RosterEntry> unanswered() const;
};

// The local machines with one fan-out awaited in full; then the remote ones with one fan-out under
// one timer of `budget`. When the timer fires first, every remote machine is not measured (also one
// that had answered), their calls are cancelled and nothing of the remote half is used. Never fails.
boost::asio::awaitable<LocalFirstSessions> sessions_local_first(Credentials creds, std::string workspace,
                                                                RosterSplit split,
                                                                std::chrono::milliseconds budget);
// The same over a given way of reading one machine (tests hand in their own).
boost::asio::awaitable<LocalFirstSessions> sessions_local_first_with(RosterSplit split,
                                                                     std::chrono::milliseconds budget,
                                                                     remote::MachineRead read);

// A reference resolved over this computer's machines first, then over the whole roster.
boost::asio::awaitable<Result<std::pair<std::string, Json>>> resolve_session_local_first(
    Credentials creds, std::string workspace, RosterSplit split, std::vector<RosterEntry> machines,
    std::string reference);

// A child named on the command line: the stored login and workspace, the machines, and the
// machine and row of the session `reference` resolves to. Each step's error is returned unchanged,
// so a machine that did not answer is never reported as an absent session.
struct ResolvedChild {
    remote::CredsAndWs cw;
    std::vector<RosterEntry> machines;
    std::string machine;
    Json row;
};
class GitAsk;
// `ask`, when given, is the command's: the arming of an unarmed child asks git through it.
boost::asio::awaitable<Result<ResolvedChild>> resolve_child(std::string reference, GitAsk* ask = nullptr);

// (machine, full id) of a lead; when it cannot be resolved, the fallback machine and the reference
// as given, so a letter to it is still attempted. Never fails.
boost::asio::awaitable<std::pair<std::string, std::string>> resolve_parent(Credentials creds, std::string workspace,
                                                                           std::vector<RosterEntry> machines,
                                                                           std::string parent,
                                                                           std::string fallback_machine);

// One live session as the crew needs it to name who works in a checkout.
struct SessionHere {
    std::string id;
    std::string name;
    std::string dir;
    std::string activity = "unknown";
    std::optional<uint64_t> idle_ms;
};

// The row as a `SessionHere` (activity unknown); nothing for a row without a non-empty id.
std::optional<SessionHere> session_here_of_row(const Json& row);

// Every listed session of the answering machines, with the activity its own daemon reports.
boost::asio::awaitable<std::vector<SessionHere>> sessions_here(Credentials creds, std::string workspace,
                                                               std::vector<RosterEntry> machines);

struct AgentState {
    enum class Kind { Working, Idle, NoProcess, Unknown } kind = Kind::Unknown;
    std::optional<uint64_t> idle_ms;  // with Idle, when reported
};

// The state an activity word and idle time read as: "working"/"mid-turn" working, "idle" idle,
// "no-process" no process, anything else unknown.
AgentState agent_state_of_word(std::string_view word, std::optional<uint64_t> idle_ms);

// What the daemon holding the child says its agent is doing; a failed call is unknown.
boost::asio::awaitable<AgentState> agent_state_of(Credentials creds, std::string workspace, std::string machine,
                                                  std::string child_id);

}  // namespace tarn::crew
