// Hibernation: a machine keeps a bounded number of agents resident. A sweep every minute lets idle
// sessions take their waiting letters, marks (and announces, ever more rarely) letters held behind
// a busy session, evicts agents idle past a limit or beyond the cap on resident agents, and wakes
// sessions with no agent whose mailbox has letters. An agent start makes room the same way before
// it starts. An evicted agent's input is closed and it exits; the session is marked `hibernated`
// and the next message or letter starts a fresh agent on the same conversation. Eviction refuses
// whenever it cannot show the agent is between turns.
// Thread-safe: the sweep is one task; eviction re-checks the session's state before acting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/manager.hpp"

namespace tarn::session {

struct HibernateLimits {
    uint64_t cap = 12;              // resident agents; 0 no cap
    uint64_t idle_secs = 900;       // 0 no idle eviction
    uint64_t idle_ms = 900'000;     // idle_secs in ms, saturating
    bool disabled() const { return cap == 0 && idle_secs == 0; }
};

// The limits from the two variables' texts (none: unset); a text that is not an unsigned number
// after trimming takes the default.
HibernateLimits hibernate_limits_parse(const std::optional<std::string>& cap, const std::optional<std::string>& idle);
// The limits from TARNKIT_MAX_ACTIVE_SESSIONS and TARNKIT_SESSION_IDLE_HIBERNATE_SEC now.
HibernateLimits hibernate_limits();
// The start-up line for the limits.
std::string hibernate_config_text(const HibernateLimits& limits);

struct EvictionCandidate {
    std::string session_id;
    uint64_t idle_since = 0;
    bool eligible = false;  // neither published running nor mid-turn
};

struct EvictionChoice {
    std::vector<std::string> ids;
    // Set when the cap could not be met: (how far over, how many the cap rule chose).
    std::optional<std::pair<uint64_t, uint64_t>> short_of_cap;
};

// Idle rule, then cap rule: every eligible candidate idle at least `idle_ms` (when it is not 0),
// then, while more than `cap` of the rest would stay (when it is not 0), the longest idle eligible
// ones (equal times by id).
EvictionChoice hibernate_select(const std::vector<EvictionCandidate>& candidates, uint64_t now, uint64_t idle_ms,
                                uint64_t cap);

// The level parked mail is announced at after `held_ms`: 0 below five minutes, then the bit length of
// the number of whole five-minute spans (1 from 5 minutes, 2 from 10, 3 from 20, …).
uint32_t parked_mail_level(uint64_t held_ms);

struct ParkedMail {
    uint64_t since = 0;
    uint32_t level = 0;
    std::string reason;
    bool operator==(const ParkedMail&) const = default;
};
// The mailbox's `.held` marker; none when absent or malformed (a bad number or a blank reason).
std::optional<ParkedMail> parked_mail_read(const std::filesystem::path& mailbox);
Result<void> parked_mail_write(const std::filesystem::path& mailbox, const ParkedMail& marker);
// The number of letters in the mailbox's `active` folder, counted without reading them.
size_t mailbox_letter_count(const std::filesystem::path& mailbox);

// Evicts one session's agent; true when it was evicted (see the header comment for the refusals).
asio::awaitable<bool> session_hibernate(ManagerHandle m, std::string session_id);
// Evicts each listed session that still has an activity entry, in order, logging each eviction
// with `reason`; the ids evicted.
asio::awaitable<std::vector<std::string>> hibernate_evict(std::vector<std::string> ids, std::string reason);
// Before starting an agent for `session_id`: evicts idle agents so that it fits under the cap,
// logging how many went.
asio::awaitable<void> hibernate_make_room(std::string session_id);

// One pass of the sweep with the given limits; `m` is the manager whose sessions' mailboxes are
// woken (none: no wake).
asio::awaitable<void> hibernate_sweep_once(HibernateLimits limits, ManagerHandle m);

// Logs the limits and starts the sweep on `m`'s behalf (or logs that hibernation is off); only the
// first call of the process does anything.
void hibernate_config_log(ManagerHandle m, const asio::any_io_executor& ex);

}  // namespace tarn::session
