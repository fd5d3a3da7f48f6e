// The release choice: given a verified catalog, this machine's facts, the policy's pin and a
// verified emergency directive, what this machine should run of one component — stay, move to a
// named build, wait, or stop with a reason. A pure function of its inputs and the time given:
// it reads no file and makes no call. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "update/trust/catalog.hpp"
#include "update/trust/emergency.hpp"
#include "update/policy/facts.hpp"

namespace tarn::update {

enum class DecisionKind { up_to_date, blocked, not_eligible, offer };

struct ReleaseDecision {
    DecisionKind kind = DecisionKind::up_to_date;
    std::string component;
    std::string version;  // up to date: the current version
    std::string reason;   // blocked, not eligible, offer
    // Offer only.
    std::string from;
    std::string to;
    std::string to_commit;
    std::string severity;
    std::string target;
    bool emergency = false;
    bool downgrade = false;
    bool deliberate = false;  // chosen by a recall, a pin or a directive rather than the channel
};

// The artifact triple this machine downloads: this build's glibc one, else the musl one. Linux
// only ever publishes those two, so a release has something for this machine when it has either.
struct MachineTargets {
    std::string preferred;  // "<arch>-unknown-linux-gnu"
    std::string fallback;   // "<arch>-unknown-linux-musl"
};

ReleaseDecision choose_release(const ReleaseCatalog& catalog, std::string_view component, const ReleaseFacts& facts,
                               const std::optional<std::string>& pin, const std::optional<EmergencyDirective>& directive,
                               int64_t now_ms);

// The first release, in catalog order, whose component and version are these bytes.
const CatalogRelease* release_find(const std::vector<CatalogRelease>& releases, std::string_view component,
                                   std::string_view version);

// The release's artifact for this triple.
const ReleaseArtifact* artifact_for_target(const CatalogRelease& release, std::string_view target);

// {state, component, …} in the order readers expect; an offer's `fromCommit` is this binary's own.
Json decision_json(const ReleaseDecision& decision);

// Both commits are known (`commit_known`) and their trimmed forms differ.
bool commits_differ(std::string_view a, std::string_view b);

}  // namespace tarn::update
