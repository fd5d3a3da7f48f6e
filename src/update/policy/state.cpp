/*
 * Assembles the report on this machine's updates from the policy, the record of the last check,
 * the upgrade status, past attempts and the release holds. update_state_now supplies the clock and
 * the stored policy to update_state, which reads the check record once and passes it to
 * apply_view. There the offer leads to an approval, and both feed auto_apply_plan together with
 * the attempts and the upgrade status. The same ApplyView also drives the warning that a freshly
 * swapped build is about to be replaced. Absent data travels as JSON null, so callers need not
 * test for a missing record.
 */
#include "update/policy/state.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "platform/files.hpp"
#include "update/upgrade/apply.hpp"
#include "update/upgrade/intent.hpp"
#include "update/upgrade/pipeline.hpp"
#include "update/policy/approval.hpp"
#include "update/helpers.hpp"
#include "update/policy/holds.hpp"
#include "update/policy/status.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCatalogUrlFileMax = 64 * 1024;

// Returns a copy, and null alike for no record, a record that is not an object, and a missing key.
// Callers can therefore chain lookups on a check that never ran.
Json member_or_null(const std::optional<Json>& record, std::string_view key) {
    if (!record || !record->is_object()) return nullptr;
    auto it = record->find(std::string(key));
    return it == record->end() ? Json(nullptr) : *it;
}

// Treats whitespace like an unset value and trims the rest. catalog_url_resolve and the override
// report both rely on it, so they agree on what counts as set.
std::optional<std::string> blank_is_none(std::optional<std::string> text) {
    if (!text || trim(*text).empty()) return std::nullopt;
    return std::string(trim(*text));
}

std::optional<std::string> env_catalog_url() {
    const char* v = std::getenv("TARN_CATALOG_URL");
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The members depend on the outcome: a plan that applies carries version and attempt with a null
// reason, and one that does not carries the reason with the other two null. The caveat is reported
// in either case.
Json apply_json(const AutoApplyPlan& plan, const std::vector<UpdateAttempt>& attempts) {
    Json a = Json::object();
    a["supported"] = true;
    a["willApply"] = plan.apply;
    a["reason"] = plan.apply ? Json(nullptr) : Json(plan.reason);
    a["version"] = plan.apply ? Json(plan.version) : Json(nullptr);
    a["attempt"] = plan.apply ? Json(plan.attempt) : Json(nullptr);
    a["caveat"] = json_or_null(plan.caveat);
    a["attempts"] = attempts_json(attempts)["attempts"];
    a["maxAttempts"] = kMaxUpdateAttempts;
    return a;
}

}  // namespace

std::string default_catalog_url() { return fmt::format("{}/download/latest.json", kDefaultServerUrl); }

std::string catalog_url_resolve(const fs::path& home, const std::optional<std::string>& env_value) {
    // A blank variable falls through to the file instead of hiding it.
    if (auto env = blank_is_none(env_value)) return *env;
    // The state directory is this user's own; the bound only stops a wrong file from being read whole.
    auto file = plat::read_untrusted_file(home / "catalog-url", kCatalogUrlFileMax, true);
    // Tests both a failed read and a read without content before the text is looked at; either one
    // leads to the default address.
    if (file && *file)
        if (auto text = blank_is_none(**file)) return *text;
    return default_catalog_url();
}

std::string catalog_url_current(const fs::path& home) { return catalog_url_resolve(home, env_catalog_url()); }

// Gathers the inputs in dependency order: the offer comes from the recorded verdict, the approval
// needs the offer, and the plan needs both. Without an offer there is no approval, and the plan
// receives null pointers for the two.
ApplyView apply_view(const fs::path& home, const std::optional<Json>& check, const UpdatePolicy& policy,
                     int64_t now_ms, int minute, bool once_proven) {
    ApplyView v;
    const Json verdict = member_or_null(check, "verdict");
    v.offer = offer_from_verdict(&verdict);
    if (v.offer) v.approval = approval_for_offer(*v.offer, policy, minute);
    v.attempts = update_attempts_read(home);
    // Kept in a named local, like the capabilities below, because the plan's inputs hold pointers
    // to them; both must live until auto_apply_plan has run.
    const std::optional<Json> status = read_upgrade_status(home);
    const Json capabilities = member_or_null(check, "candidateCapabilities");
    AutoApplyInputs in;
    // Points into v, so v.offer and v.approval must not be reassigned between here and the call to
    // auto_apply_plan.
    in.offer = v.offer ? &*v.offer : nullptr;
    in.approval = v.approval ? &*v.approval : nullptr;
    in.attempts = v.attempts;
    in.upgrade_status = status ? &*status : nullptr;
    // Anything but an object is passed as null, so the plan sees either a real capabilities object
    // or none.
    in.candidate_capabilities = capabilities.is_object() ? &capabilities : nullptr;
    in.now_ms = now_ms;
    in.build_commit = buildinfo::commit;
    // With once_proven the check is skipped and waits_for_proof keeps its initial value, which
    // gives the plan as if no upgrade were pending proof.
    if (!once_proven) {
        // The unattended upgrade installs over the program this daemon runs, and the boot copy.
        const auto exe = running_program_file();
        const std::vector<fs::path> targets = exe ? upgrade_swap_targets(home, *exe) : std::vector<fs::path>{};
        // Milliseconds become whole seconds (12345 gives 12). The clamp comes before the unsigned
        // cast, because a negative time would otherwise turn into a huge one.
        in.waits_for_proof = upgrade_waits_for_proof(home, targets, uint64_t(std::max<int64_t>(now_ms, 0) / 1000));
    }
    v.plan = auto_apply_plan(in);
    return v;
}

std::optional<SwapExpiry> swap_expiry_warning(const ApplyView& view, const UpdatePolicy& policy) {
    // No automatic install is planned, so the build now serving has nothing to be warned about.
    if (!view.plan.apply) return std::nullopt;
    return SwapExpiry{view.plan.version, std::string(update_auto_mode_word(policy.auto_mode))};
}

std::string swap_expiry_text(std::string_view serving_short, const SwapExpiry& expiry) {
    // The arguments fill the braces by position: serving commit, minutes to the next tick, the
    // version that will replace it, auto mode. Rewording the text must keep that order.
    return fmt::format(
        "⚠ THIS SWAP HAS A KNOWN EXPIRY — the update plane has already decided to replace it.\n"
        "  {} is serving now, and the next catalog tick (within ~{} min) will apply {} to this\n"
        "  machine with nobody watching, because auto = {}. That is the convergence working as\n"
        "  designed, not a fault — routine updates happen by themselves here.\n"
        "  To KEEP this build, hold it:  tarn update --pin\n"
        "  That pins this machine on the build serving NOW, by its version AND its commit, which\n"
        "  beats the channel, the rollout and auto-apply. Reversible: tarn update --unpin.\n"
        "  The durable fix is still to cut a release whose manifest pins this build.\n",
        serving_short, 30, expiry.version, expiry.auto_mode);
}

Json update_state(const fs::path& home, const UpdatePolicy& policy, int64_t now_ms, int minute) {
    const std::optional<Json> check = read_update_check(home);
    const Json verdict = member_or_null(check, "verdict");
    // Uses the check record read above, so the reported verdict and the plan describe the same
    // check even if the file is replaced meanwhile.
    const ApplyView view = apply_view(home, check, policy, now_ms, minute);
    const std::optional<UpdateApproval>& approval = view.approval;
    const std::vector<UpdateAttempt>& attempts = view.attempts;
    const AutoApplyPlan& plan = view.plan;

    Json s = Json::object();
    s["policy"] = update_policy_view(policy);
    s["lastCheck"] = member_or_null(check, "at");
    const Json state = member_or_null(check, "state");
    // A missing or non-text state becomes a word of its own rather than null, so a reader can tell
    // that no check result is known.
    s["checkState"] = state.is_string() ? state : Json("never-checked");
    s["checkDetail"] = member_or_null(check, "detail");
    s["stranded"] = member_or_null(check, "stranded");
    s["signedBy"] = member_or_null(check, "signedBy");
    Json keys = Json::array();
    for (const PinnedKey& k : pinned_release_keys()) keys.push_back(k.key_id);
    s["pinnedKeys"] = std::move(keys);
    s["verdict"] = verdict;
    s["approval"] = approval ? approval_json(*approval) : Json(nullptr);
    s["applySupported"] = true;
    s["apply"] = apply_json(plan, attempts);

    const std::string source = catalog_url_current(home);
    s["catalogSource"] = source;
    // Compares the resolved address, not whether something was configured: an override that spells
    // out the default address is reported as none.
    if (source == default_catalog_url()) {
        s["catalogSourceOverride"] = nullptr;
    } else {
        // Reached only when the source differs from the default, so either the variable or the
        // file supplied it. The variable wins in catalog_url_resolve whenever it is not blank,
        // hence the same test names the right one here.
        const std::string via = blank_is_none(env_catalog_url()) ? "TARN_CATALOG_URL" : "catalog-url";
        Json o = Json::object();
        o["source"] = source;
        o["via"] = via;
        o["default"] = default_catalog_url();
        o["note"] = fmt::format("this machine checks for updates against {}, NOT the default {}. Every release it "
                                "installs comes from there. Set by {}.",
                                source, default_catalog_url(), via);
        s["catalogSourceOverride"] = std::move(o);
    }

    const std::vector<ReleaseHold> holds = release_holds_read(home, now_ms);
    // Without holds the member is null, not an empty object, and the generation is left out with
    // it.
    if (holds.empty()) {
        s["holds"] = nullptr;
    } else {
        Json held = Json::array();
        for (const ReleaseHold& h : holds) {
            Json o = Json::object();
            o["component"] = h.component;
            o["version"] = h.version;
            o["reason"] = h.reason;
            o["until"] = iso_utc_from_ms(h.until);
            o["by"] = h.by;
            o["note"] = release_hold_line(h);
            held.push_back(std::move(o));
        }
        Json o = Json::object();
        o["generation"] = json_or_null(release_holds_generation(home));
        o["held"] = std::move(held);
        s["holds"] = std::move(o);
    }
    return s;
}

Json update_state_now(const fs::path& home) {
    // The clock is read once, so the timestamp and the minute of the local day come from the same
    // instant and cannot fall on different sides of midnight.
    const int64_t now = int64_t(now_ms());
    return update_state(home, read_update_policy(home), now, minute_of_day(now, local_utc_offset_minutes()));
}

}  // namespace tarn::update
