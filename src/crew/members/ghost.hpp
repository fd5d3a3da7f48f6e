// The ghost sweep: a daemon task that, every two minutes, looks for sessions that still hold crew
// state on this box (a running gate, the box admission token, an issue claim, a commit fence)
// while no agent process answers for them. Each one that can be woken gets one urgent letter
// (at most the gate ceiling's worth per pass, the worst holders first); every other case is said
// on the daemon's log with the prefix "[tarnkit:ghost]". It never kills a process, frees a claim
// or changes a fence: the letter and the ghost wake ledger's record are all it writes. Deferred
// ghosts get no record, so the next pass retries them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "crew/gates/rewake.hpp"
#include "session/manager.hpp"

namespace tarn::crew::ghost {

struct Holdings {
    bool gate = false, token = false, issue = false, fence = false;
};

// "THE BOX ADMISSION TOKEN" / "a running gate", "an issue claim", "a commit fence" joined with
// " + "; "nothing".
std::string holdings_text(const Holdings& h);
std::string ghost_fingerprint(const Holdings& h);
// For ordering wakes: token 8 + issue 4 + fence 2 + gate 1.
unsigned holding_rank(const Holdings& h);

inline constexpr uint64_t kFreshBelowSecs = 601;

// A running gate's heartbeat, read from its log's modification time.
struct Heartbeat {
    enum class Kind : uint8_t { None, Fresh, Stale, Unknown } kind = Kind::None;
    uint64_t age_s = 0;
    std::string why;
};
Heartbeat gate_heartbeat(std::string_view log, uint64_t now_s);

enum class AgentAnswer : uint8_t { Present, Absent, Unknown };
// `working`, `idle` and `mid-turn`: present; `no-process`: absent; anything else: unknown.
AgentAnswer agent_answer_of_word(std::string_view word);

struct GhostFacts {
    Holdings held;
    Heartbeat heartbeat;
    AgentAnswer agent = AgentAnswer::Unknown;
    std::optional<bool> archived;                // nothing: the metadata could not be read
    std::optional<uint64_t> woken_ago_ms;        // a ledger record inside the window
};

struct GhostVerdict {
    struct NotAGhost {};
    struct Wake { std::string body; };
    struct Suppressed { uint64_t age_ms = 0; };
    struct Retired { std::string frees; };
    struct DetachedGate { uint64_t age_s = 0; };
    struct CannotTell { std::string why; };
    std::variant<NotAGhost, Wake, Suppressed, Retired, DetachedGate, CannotTell> v;
};
GhostVerdict classify_ghost(const GhostFacts& f);

std::string ghost_letter_body(const Holdings& h, const Heartbeat& beat);
// The `message` of the wake letter.
Json ghost_letter(std::string_view sid, uint64_t now_ms, std::string body);

// What a pass asks about a session; the daemon's own answers, or a test's.
class GhostWorld {
public:
    virtual ~GhostWorld() = default;
    // The activity word of the session ("working", "idle", "mid-turn", "no-process", "unknown").
    virtual boost::asio::awaitable<std::string> agent_word(std::string sid) = 0;
    // The metadata's `archived` is true; nothing when the metadata cannot be read.
    virtual boost::asio::awaitable<std::optional<bool>> archived(std::string sid) = 0;
    // Posts a letter (`{"message": …}`); the reply carries `delivery`.
    virtual boost::asio::awaitable<Result<Json>> send(std::string sid, Json args) = 0;
};

struct GhostPlaces {
    std::filesystem::path registry, slots, cap_file;
    rewake::WakeLedger ledger;
};

// One pass at `now_ms`, its sentences written to the daemon's log.
boost::asio::awaitable<void> ghost_pass(GhostWorld& world, const GhostPlaces& places, uint64_t now_ms);

// Starts the sweep once for the life of the daemon. `TARN_TEST_GHOST_SWEEP_MS` overrides the pause
// before each pass (tests only).
void ghost_sweep_start(session::ManagerHandle m);

}  // namespace tarn::crew::ghost
