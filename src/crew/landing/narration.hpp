// What a crew merge says while it runs and what it tells the child. The merge can take from seconds
// to half an hour (a full test gate), so it opens with a banner before anything slow, prints one
// line per phase, and heartbeats from the gate roster while the gate runs; all of it on standard
// error, flushed at once, so a merge writing to a file shows progress as it happens.
//
// Toward the child: the freeze notice before the gate and the landed notice after a landing, each
// under one deadline and reported as one of three outcomes (a deadline that expired is neither a
// refusal nor a success), and the re-wake after a refusal, suppressed while the identical reason
// was already sent. Also the texts the merge prints after landing: the announcement of the verify
// commands the issue close is about to run.
//
// Renderers are pure; `Narrator` writes to standard error; `wake_child_for_blocker` sends one
// letter and writes the re-wake ledger. Thread-safe apart from a `Narrator`, which one merge owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "crew/fence/bindings.hpp"
#include "foundation/credentials/login.hpp"
#include "crew/landing/delivery.hpp"
#include "crew/landing/mergeback.hpp"
#include "gate/roster.hpp"

namespace tarn::crew {

inline constexpr std::chrono::seconds FREEZE_NOTICE_DEADLINE{20};
inline constexpr std::chrono::seconds HEARTBEAT_EVERY{30};
inline constexpr unsigned kPhaseCount = 6;

enum class Phase { Resolve = 1, Readiness, Base, Fence, Gate, Merge };
std::string_view phase_title(Phase p);
// "[<n>/6]".
std::string phase_label(Phase p);

// "<s>s" under a minute, else "<m>m<ss>s".
std::string short_elapsed(uint64_t secs);

class Narrator {
public:
    // Prints the banner naming the reference exactly as typed.
    static Narrator open(std::string child_ref);
    void enter(Phase p, std::string_view note = {});
    void ok(Phase p, std::string_view result);
    // Since the gate phase was entered, else since the narration opened.
    uint64_t elapsed_secs() const;

private:
    std::string child_ref_;
    std::chrono::steady_clock::time_point opened_;
    std::optional<std::chrono::steady_clock::time_point> gate_entered_;
};

std::string banner_text(std::string_view child_ref);
std::string enter_text(Phase p, std::string_view note);
std::string ok_text(Phase p, std::string_view result);

// One heartbeat line for the child's worktree from the gate roster's rows.
std::string gate_tick(const std::vector<::tarn::gate::RosterRow>& rows, std::string_view worktree,
                      uint64_t elapsed_secs);

// What a notice sent under the deadline did.
struct FreezeOutcome {
    struct Delivered {};
    struct Refused { std::string why; };
    struct TimedOut {};
    std::variant<Delivered, Refused, TimedOut> v;
};

std::string freeze_notice(std::string_view branch, std::string_view base);
std::optional<std::string> freeze_notice_note(const FreezeOutcome& o, std::string_view child);
std::string landed_notice(std::string_view branch, std::string_view base, const std::optional<std::string>& landed_as,
                          const Delivery& delivery, bool recycle);
std::optional<std::string> landed_notice_note(const FreezeOutcome& o, std::string_view child, bool recycle);

// The two rework letters; `handback` is the clause the child is handed after a refusal.
std::string gate_refusal_letter(std::string_view branch, std::string_view refusal, std::string_view handback);
std::string rework_letter(std::string_view branch, std::string_view detail, std::string_view handback);
// "gate:<oracle>:<reason trimmed>" for a failed run, else "gate:unknown".
std::string gate_fingerprint(const GateVerdict& verdict);
// The blocker's own fingerprint, else "<stage>:<first line of the detail>".
std::string refusal_fingerprint(const MergeBackResult& r);

// Sends `body` to the child (urgent, never clamped) unless the identical fingerprint was sent
// inside the re-wake window and `force` is not set; says on standard error what it did not do.
// True when the child was woken.
boost::asio::awaitable<bool> wake_child_for_blocker(Credentials creds, std::string workspace, std::string machine,
                                                    std::string lead_id, std::string child_id,
                                                    std::string fingerprint, std::string body, std::string subject,
                                                    bool force);

// ---- the verify announcement before the issue close ----

// (issue id, verify command).
using VerifyCandidate = std::pair<std::string, std::string>;

// The ids of the open crew issues the child owns.
std::vector<std::string> verify_candidates(const std::vector<IssueRow>& rows, std::string_view child);
// The issue's command verify, trimmed; nothing for a prose verify or none.
std::optional<std::string> command_verify_text(const std::optional<Json>& verify);
std::vector<std::string> verify_notice_lines(const std::vector<VerifyCandidate>& candidates);

// Read through the crew's issue store slot; a store that cannot be read announces nothing (the
// close reports what it did).
std::vector<std::string> pending_verify_notice(const std::filesystem::path& root, std::string_view child);

}  // namespace tarn::crew
