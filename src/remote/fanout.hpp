// Asking every machine of the roster at once: each machine's sessions read within a bounded wait
// (a still-waiting note after 6 s, given up after 45 s), answers handed on in roster order with at
// most 16 machines counted at a time, and a session reference turned into the machine that hosts
// it. A machine that did not answer is never read as a machine without the session. The reads of
// one fan-out share only the credential and the process's set of named machines. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "foundation/credentials/login.hpp"
#include "remote/roster.hpp"

namespace tarn::remote {

using SessionRows = std::vector<Json>;

// One machine's answer.
struct FanoutAnswer {
    std::string service_id;
    std::string presence;
    Result<SessionRows> result;
};

// The bounds of a fan-out; tests shorten them.
struct FanoutTimings {
    std::chrono::milliseconds first_answer{6000};
    std::chrono::milliseconds budget{45000};
    size_t concurrency = 16;
};

// How one machine is read (list_sessions_paged unless a test says otherwise).
using MachineRead = std::function<asio::awaitable<Result<SessionRows>>(RosterEntry)>;

// The answers of a fan-out, one by one in roster order. Reads start as the window allows; a
// fan-out dropped early leaves its reads to finish in the background, their answers unread.
class Fanout {
public:
    Fanout(std::vector<RosterEntry> machines, MachineRead read, FanoutTimings timings = {});
    ~Fanout();
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;
    // The next machine's answer; nothing once every machine has been handed on.
    asio::awaitable<std::optional<FanoutAnswer>> next();

    struct Shared;

private:
    void fill();
    std::shared_ptr<Shared> shared_;
    std::vector<std::optional<Result<SessionRows>>> results_;
    size_t started_ = 0;
    size_t delivered_ = 0;
};

// The read of one machine: every `listSessions` page, at most 200 of them.
asio::awaitable<Result<SessionRows>> list_sessions_paged(Credentials creds, std::string workspace, std::string machine);
// The rows of one page: the answer itself when an array, else its result, value or sessions array.
SessionRows page_rows(const Json& answer);

// Every machine's answer, in roster order.
asio::awaitable<std::vector<FanoutAnswer>> list_sessions_fanout(Credentials creds, std::string workspace,
                                                                std::vector<RosterEntry> machines,
                                                                FanoutTimings timings = {});
asio::awaitable<std::vector<FanoutAnswer>> collect_fanout(std::vector<RosterEntry> machines, MachineRead read,
                                                          FanoutTimings timings = {});

// (by machine, unreachable) in roster order; a failed machine is noted on standard error (every
// time when verbose, else once per process).
struct SplitFanout {
    std::vector<std::pair<std::string, SessionRows>> by_machine;
    std::vector<RosterEntry> unreachable;
};
SplitFanout split_fanout(std::vector<FanoutAnswer> answers);

// The unreachable machines a fresh roster read still shows PRESENT (their old presence when the
// read fails), in order.
asio::awaitable<std::vector<std::string>> unreachable_present(Credentials creds, std::string workspace,
                                                              std::vector<RosterEntry> unreachable);

// (machine, row) of every answered machine's rows, and the machines that did not answer; no note.
struct HostedSessions {
    std::vector<std::pair<std::string, Json>> pairs;
    std::vector<RosterEntry> unreachable;
};
asio::awaitable<HostedSessions> sessions_with_hosts(Credentials creds, std::string workspace,
                                                    std::vector<RosterEntry> machines);

bool session_matches(const Json& row, std::string_view reference);
std::string suggest_session_ids(std::string_view reference, const std::vector<std::string>& ids);

// The decision over rows already held: the one candidate, or the error saying why not.
asio::awaitable<Result<std::pair<std::string, Json>>> resolve_session_in_rows(
    Credentials creds, std::string workspace, std::vector<std::pair<std::string, Json>> rows, std::string reference,
    std::vector<RosterEntry> unreachable);
asio::awaitable<Result<std::pair<std::string, Json>>> resolve_session(Credentials creds, std::string workspace,
                                                                      std::vector<RosterEntry> machines,
                                                                      std::string reference);

// Why a session was not located, for a caller that acts on the reason. `code`: 0 registered to a
// machine that did not answer, 1 to one that answered without it, 2 to one not in the roster, 3
// registered without a host, 4 not registered, 5 the registry could not be read. `silent_present`:
// the machines that did not answer and are still PRESENT; `named`: the machine the registry entry
// names (empty when it names none).
struct LocationFacts {
    int code = -1;
    std::vector<std::string> silent_present;
    std::string named;
};

// The machine hosting the session of that full id: the first machine that lists it, else what the
// workspace's session registry says about it. When it fails, `facts` (if given) gets the reason.
asio::awaitable<Result<std::string>> locate_session_machine(Credentials creds, std::string workspace,
                                                            std::vector<RosterEntry> machines, std::string session_id,
                                                            FanoutTimings timings = {},
                                                            LocationFacts* facts = nullptr);

}  // namespace tarn::remote
