// The slot through which the session runtime asks the loop engine, which sits on a higher floor,
// what follows a finished turn, and whether a re-kick that came due meanwhile still applies. The
// engine installs its tick at daemon start; until then (and in a daemon without the engine) every
// turn end reads as "no loop".
// Thread-safe: the slot's lock is held only to copy the function, the settling set's for one
// lookup or update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace tarn::session {

struct LoopTickInput {
    std::filesystem::path directory;
    std::string session_id;
    std::string last_reply;
    std::optional<std::string> fault;  // the turn's error; blank counts as none
    Json observation = Json::object();  // the round as the daemon saw it
    std::map<std::string, std::optional<std::string>> env_overrides;  // the evaluator's environment
};

// What the loop engine decided at a turn end.
struct LoopOutcome {
    enum class Kind { none, parked, settled };
    Kind kind = Kind::none;
    std::string phase;              // parked: "done", "dormant" or "gave_up"
    std::string reason;             // settled
    std::string text;               // settled: the next turn
    std::optional<uint64_t> delay;  // settled: ms before the re-kick is due; none: at once
};

// Blocks its thread (oracle, evaluator): callers run it on the blocking pool.
using LoopTickFn = std::function<LoopOutcome(const LoopTickInput&)>;

void loop_tick_slot_set(LoopTickFn fn);
std::optional<LoopTickFn> loop_tick_slot_get();

// Whether a re-kick that was due while a verification ran still applies: none to go on, else the
// reason not to.
std::optional<std::string> rekick_verify_verdict(bool mid_turn, const std::optional<std::string>& phase,
                                                 std::optional<bool> active);

// The sessions whose turn end is being judged and handed off right now: the periodic pass leaves
// their due re-kicks alone, since the handoff sends (or drops) the next turn itself. A guard marks
// the session for its lifetime; guards of one session may overlap.
class LoopSettlingGuard {
public:
    explicit LoopSettlingGuard(std::string session_id);
    LoopSettlingGuard(const LoopSettlingGuard&) = delete;
    LoopSettlingGuard& operator=(const LoopSettlingGuard&) = delete;
    ~LoopSettlingGuard();

private:
    std::string session_id_;
};
bool loop_settling(const std::string& session_id);

}  // namespace tarn::session
