/*
 * Weighs the sources that can settle a component's version in a fixed order: a recall of the
 * running version, an emergency directive, the exclusion lists, the policy's pin and last the
 * channel. The first that applies ends the decision, so the order of the blocks in choose_release
 * is itself the policy. Every offer has passed release_find and choice_artifact, so it has a
 * catalog entry and an artifact this machine can take. Only the channel path applies the upgrade
 * floor, the start time and the percentage rollout. Small builders fill the fields that fit each
 * outcome, and decision_json later selects its output by the same kind.
 */
#include "update/policy/choice.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/text.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace {

// Shared by the two outcomes that carry only a reason. The version and offer fields stay empty,
// and decision_json writes none of them for these kinds.
ReleaseDecision choice_reasoned(DecisionKind kind, std::string_view component, std::string reason) {
    ReleaseDecision d;
    d.kind = kind;
    d.component = std::string(component);
    d.reason = std::move(reason);
    return d;
}

// Blocked is for states that waiting alone does not clear, such as a missing artifact or an
// exclusion.
ReleaseDecision choice_blocked(std::string_view component, std::string reason) {
    return choice_reasoned(DecisionKind::blocked, component, std::move(reason));
}

// Waiting is for states that time or a later catalog can change, such as a start time still ahead
// or a rollout that has not reached this machine.
ReleaseDecision choice_waiting(std::string_view component, std::string reason) {
    return choice_reasoned(DecisionKind::not_eligible, component, std::move(reason));
}

// The kind is not set here: the struct's default is already up_to_date, so changing that default
// would change this result.
ReleaseDecision choice_current(std::string_view component, std::string_view version) {
    ReleaseDecision d;
    d.component = std::string(component);
    d.version = std::string(version);
    return d;
}

// Leaves emergency, downgrade and deliberate false. The recall, directive and pin paths set what
// they need afterwards, while a channel offer goes out with all three false.
ReleaseDecision choice_offer(std::string_view component, const ReleaseFacts& facts, const CatalogRelease& release,
                             std::string_view target, std::string reason) {
    ReleaseDecision d;
    d.kind = DecisionKind::offer;
    d.component = std::string(component);
    d.from = facts.version;
    d.to = release.version;
    d.to_commit = release.commit;
    d.severity = release.severity.empty() ? std::string("normal") : release.severity;
    d.target = std::string(target);
    d.reason = std::move(reason);
    return d;
}

bool choice_has(const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The artifact triple this machine takes from a release: its own glibc build's, else musl's.
std::optional<MachineTargets> choice_targets(const ReleaseFacts& facts) {
    std::string arch;
    // Two spellings of each architecture are folded into the one used in triples, so "arm64" and
    // "aarch64" look up the same artifact. Any other name gives no targets, and choose_release
    // then blocks before it looks at the catalog.
    if (facts.arch == "aarch64" || facts.arch == "arm64") arch = "aarch64";
    else if (facts.arch == "x86_64" || facts.arch == "amd64") arch = "x86_64";
    else return std::nullopt;
    if (facts.os == "linux")
        return MachineTargets{fmt::format("{}-unknown-linux-gnu", arch), fmt::format("{}-unknown-linux-musl", arch)};
    // There is one triple here, so both fields hold it. The fallback must still be filled because
    // choose_release names it in its messages.
    if (facts.os == "macos") {
        std::string t = fmt::format("{}-apple-darwin", arch);
        return MachineTargets{t, t};
    }
    if (facts.os == "windows") {
        std::string t = arch == "x86_64" ? "x86_64-pc-windows-gnu" : "aarch64-pc-windows-gnullvm";
        return MachineTargets{t, t};
    }
    return std::nullopt;
}

// The triple this release serves this machine with, or none.
std::optional<std::string> choice_artifact(const CatalogRelease& release, const MachineTargets& targets) {
    // The order matters when a release publishes both. If an x86_64 Linux release has only the
    // musl build, the first lookup fails and the musl triple is returned.
    if (artifact_for_target(release, targets.preferred)) return targets.preferred;
    if (artifact_for_target(release, targets.fallback)) return targets.fallback;
    return std::nullopt;
}

// The reason this machine is in the release's rollout, or none.
std::optional<std::string> choice_membership(const CatalogRelease& r, std::string_view component,
                                             const ReleaseFacts& facts, uint32_t& bucket) {
    // An explicit inclusion by machine, workspace or tag is enough by itself and bypasses the
    // percentage, so a listed machine is a member even at 0%. In that case bucket is left
    // untouched.
    bool included = choice_has(r.include_machines, facts.machine_id) ||
                    (facts.workspace && choice_has(r.include_workspaces, *facts.workspace));
    for (const std::string& tag : facts.tags) included = included || choice_has(r.include_tags, tag);
    if (included) return std::string("explicitly included in this rollout");
    bucket = rollout_bucket(component, r.salt, facts.machine_id);
    // Buckets run from 0 to 999, so one percent is ten buckets: at 25% the test is 250 > bucket,
    // which admits 0 to 249 and leaves out 250. A percentage that is not finite or not above zero
    // admits nobody, and 100 or more admits everybody without looking at the bucket.
    const bool in = std::isfinite(r.percent) && r.percent > 0 && (r.percent >= 100 || r.percent * 10 > bucket);
    if (!in) return std::nullopt;
    return fmt::format("in the {}% rollout (bucket {}/{})", r.percent, bucket, 1000);
}

}  // namespace

// An unknown commit on either side counts as no difference, so a build without a recorded commit
// is not offered a rebuild of its own version.
bool commits_differ(std::string_view a, std::string_view b) {
    return commit_known(a) && commit_known(b) && trim_unicode(a) != trim_unicode(b);
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged. Null means no entry matched.
const CatalogRelease* release_find(const std::vector<CatalogRelease>& releases, std::string_view component,
                                   std::string_view version) {
    for (const CatalogRelease& r : releases)
        if (r.component == component && r.version == version) return &r;
    return nullptr;
}

// The pointer refers to the map entry inside the release and must not outlive it. Null means
// nothing is published for the triple.
const ReleaseArtifact* artifact_for_target(const CatalogRelease& release, std::string_view target) {
    auto it = release.artifacts.find(std::string(target));
    return it == release.artifacts.end() ? nullptr : &it->second;
}

// Returns from the first rule that applies. Moving a block changes who wins: a recall outranks a
// directive, and both outrank the exclusions and the pin.
ReleaseDecision choose_release(const ReleaseCatalog& catalog, std::string_view component, const ReleaseFacts& facts,
                               const std::optional<std::string>& pin, const std::optional<EmergencyDirective>& directive,
                               int64_t now_ms) {
    const auto targets = choice_targets(facts);
    if (!targets)
        return choice_blocked(component, fmt::format("no artifacts are published for {}-{} — this platform builds from "
                                                     "source",
                                                     facts.os, facts.arch));
    // Named in messages: the triple a release is expected to publish for this machine.
    const std::string& triple = targets->fallback;

    // Recalls come first so that a pin to the bad version cannot hold the machine on it. The first
    // entry matching the component and the running version decides.
    for (const Recall& rc : catalog.recalls) {
        if (rc.component != component || rc.version != facts.version) continue;
        if (!rc.target)
            return choice_blocked(component, fmt::format("the version on this machine ({}) is RECALLED ({}) and the "
                                                         "catalog names no replacement",
                                                         facts.version, rc.reason));
        // The replacement skips the rollout percentage, start time and upgrade floor, but it still
        // needs a catalog entry and an artifact for this machine.
        const CatalogRelease* repl = release_find(catalog.releases, component, *rc.target);
        const auto got = repl ? choice_artifact(*repl, *targets) : std::nullopt;
        if (!got)
            return choice_blocked(component, fmt::format("version {} is RECALLED ({}) but its replacement {} has no {} "
                                                         "artifact",
                                                         facts.version, rc.reason, *rc.target, triple));
        ReleaseDecision d = choice_offer(component, facts, *repl, *got,
                                         fmt::format("version {} is RECALLED: {}", facts.version, rc.reason));
        // A recall may lead to an older version: going from 2.1.0 to 2.0.3 compares below zero and
        // marks the offer as a downgrade.
        d.downgrade = version_cmp(repl->version, facts.version) < 0;
        // Being deliberate carries the offer past apply_central_holds, so a hold on the
        // replacement does not keep the machine on the recalled version.
        d.deliberate = true;
        return d;
    }

    if (directive && directive->component == component) {
        // The directive is still in force at the exact millisecond it expires. A lapsed one ends
        // the decision here, and the pin and channel are not consulted.
        if (directive->expires_at < now_ms)
            return choice_waiting(component, "the emergency directive for this component has lapsed");
        const CatalogRelease* rel = release_find(catalog.releases, component, directive->version);
        const auto got = rel ? choice_artifact(*rel, *targets) : std::nullopt;
        if (!got)
            return choice_blocked(component, fmt::format("an EMERGENCY directive names {} but the catalog has no {} "
                                                         "artifact for it — refusing to skip approval for something "
                                                         "that cannot be installed",
                                                         directive->version, triple));
        // Only a strictly newer version is offered. A directive for 2.0.1 moves a machine on
        // 2.0.0, while one already on 2.0.1 or 2.1.0 is reported as current.
        if (version_cmp(directive->version, facts.version) > 0) {
            const std::string by = directive->issued_by.empty() ? std::string("unknown") : directive->issued_by;
            ReleaseDecision d = choice_offer(
                component, facts, *rel, *got,
                fmt::format("EMERGENCY directive by {}: {} (applies without admin approval; expires {})", by,
                            directive->reason, iso_utc_from_ms(directive->expires_at)));
            d.emergency = true;
            d.deliberate = true;
            return d;
        }
        return choice_current(component, facts.version);
    }

    // Looks at all releases of the component, not just the one the channel names, so an exclusion
    // in any of them blocks. It stands before the pin, which therefore cannot override it.
    for (const CatalogRelease& r : catalog.releases) {
        if (r.component != component) continue;
        if (choice_has(r.exclude_machines, facts.machine_id) ||
            (facts.workspace && choice_has(r.exclude_workspaces, *facts.workspace)))
            return choice_blocked(component, "this machine (or its workspace) is excluded from this component's rollout");
    }

    // An empty pin is the same as none and leaves the choice to the channel.
    if (pin && !pin->empty()) {
        const std::string_view whole = *pin;
        const size_t at = whole.find('@');
        // A pin is a version with an optional commit: "1.4.0@abc1234" splits at index 5 into
        // "1.4.0" and "abc1234". Without an "@" the position is npos and substr takes the whole
        // text.
        const std::string version(trim_unicode(whole.substr(0, at)));
        std::optional<std::string> commit;
        if (at != std::string_view::npos) {
            std::string_view c = trim_unicode(whole.substr(at + 1));
            // A pin such as "1.4.0@" has no known commit, so it is treated as naming the version
            // alone.
            if (commit_known(c)) commit = std::string(c);
        }
        // Satisfied before the catalog is searched, so a machine already on its pin stays current
        // even when the catalog no longer lists that version. A pinned commit that differs from
        // the running one carries on to the lookup.
        if (version_cmp(version, facts.version) == 0 && (!commit || !commits_differ(*commit, facts.commit)))
            return choice_current(component, facts.version);
        const CatalogRelease* rel = release_find(catalog.releases, component, version);
        const auto got = rel ? choice_artifact(*rel, *targets) : std::nullopt;
        if (!got)
            return choice_blocked(component, fmt::format("pinned to {}, which the catalog does not offer for {} — no "
                                                         "update while the pin stands",
                                                         whole, triple));
        // One version string can cover several builds. If the pin says 1.4.0@aaa and the catalog
        // has 1.4.0 at bbb, installing it would break the pin, so the result is blocked.
        if (commit && commits_differ(*commit, rel->commit))
            return choice_blocked(component, fmt::format("pinned to {}@{} but the catalog publishes {} at {} — refusing "
                                                         "to install a build the pin does not name",
                                                         version, *commit, version, rel->commit));
        ReleaseDecision d = choice_offer(component, facts, *rel, *got, fmt::format("pinned to {} by workspace policy", whole));
        d.downgrade = version_cmp(version, facts.version) < 0;
        d.deliberate = true;
        return d;
    }

    // Stays empty when the channel, or the component within it, is absent, so both cases end in
    // the same waiting result as an empty entry.
    std::string v;
    if (auto ch = catalog.channels.find(facts.channel); ch != catalog.channels.end())
        if (auto comp = ch->second.find(std::string(component)); comp != ch->second.end()) v = comp->second;
    if (v.empty())
        return choice_waiting(component,
                              fmt::format("the catalog names no {} version for the {} channel", component, facts.channel));
    const auto order = version_cmp(v, facts.version);
    const CatalogRelease* rel = release_find(catalog.releases, component, v);
    // The channel alone does not move a machine to a lower version; going back takes a recall or a
    // pin.
    if (order < 0) return choice_current(component, facts.version);
    // Equal versions are current unless both commits are known and differ. With no release entry
    // the commit is empty and counts as unknown, so the missing-entry block below is reached only
    // for a newer version.
    if (order == 0 && !commits_differ(rel ? std::string_view(rel->commit) : std::string_view(), facts.commit))
        return choice_current(component, facts.version);
    if (!rel)
        return choice_blocked(component, fmt::format("channel {} names {} {} but the catalog has no such release entry",
                                                     facts.channel, component, v));
    const auto got = choice_artifact(*rel, *targets);
    if (!got) return choice_blocked(component, fmt::format("{} {} publishes no {} artifact", component, v, triple));
    // With a floor of 1.8.0, a machine on 1.7.2 is blocked and one on 1.8.0 passes. Waiting would
    // not help, hence blocked.
    if (rel->min_from && version_cmp(facts.version, *rel->min_from) < 0)
        return choice_blocked(component, fmt::format("{} requires at least {} to upgrade from; this machine is on {} "
                                                     "and needs an intermediate step",
                                                     v, *rel->min_from, facts.version));
    // The release opens at the exact millisecond of not_before. This is tested before membership,
    // so explicitly included machines wait too.
    if (rel->not_before && now_ms < *rel->not_before)
        return choice_waiting(component,
                              fmt::format("{} is not scheduled to start before {}", v, iso_utc_from_ms(*rel->not_before)));
    // The waiting message below prints this value only when there is no membership, and on that
    // path choice_membership has set it.
    uint32_t bucket = 0;
    auto member = choice_membership(*rel, component, facts, bucket);
    if (!member)
        return choice_waiting(component, fmt::format("not in the {}% rollout yet (bucket {}/{})", rel->percent, bucket, 1000));
    // With equal versions the offer would read as a move to the same version, so the reason names
    // both commits to show that the build changes.
    std::string reason = order == 0 ? fmt::format("a DIFFERENT BUILD of {}: this machine is at {}, the channel publishes "
                                                  "{} ({})",
                                                  v, short_commit(facts.commit), short_commit(rel->commit), *member)
                                    : *member;
    return choice_offer(component, facts, *rel, *got, std::move(reason));
}

// Keys are written by kind, so a reader must look at state first: a reason appears for blocked,
// not-eligible and offer, but not for up-to-date.
Json decision_json(const ReleaseDecision& d) {
    Json j = Json::object();
    switch (d.kind) {
        case DecisionKind::up_to_date:
            j["state"] = "up-to-date";
            j["component"] = d.component;
            j["version"] = d.version;
            break;
        case DecisionKind::blocked:
        case DecisionKind::not_eligible:
            j["state"] = d.kind == DecisionKind::blocked ? "blocked" : "not-eligible";
            j["component"] = d.component;
            j["reason"] = d.reason;
            break;
        case DecisionKind::offer: {
            const std::string_view own = buildinfo::commit;
            j["state"] = "offer";
            j["component"] = d.component;
            j["from"] = d.from;
            j["to"] = d.to;
            j["deliberate"] = d.deliberate;
            j["toCommit"] = d.to_commit;
            j["fromCommit"] = own.empty() ? std::string("unknown") : std::string(own);
            j["severity"] = d.severity;
            j["target"] = d.target;
            j["reason"] = d.reason;
            j["emergency"] = d.emergency;
            j["downgrade"] = d.downgrade;
            // Derived from emergency and not stored, so the two keys cannot disagree. A pin or
            // recall is deliberate but still requires approval.
            j["requiresApproval"] = !d.emergency;
            break;
        }
    }
    return j;
}

}  // namespace tarn::update
