#include "issue/closing/close.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/text.hpp"
#include "crew/members/gitask.hpp"
#include "crew/spawn/base.hpp"
#include "issue/closing/closecheck.hpp"
#include "issue/closing/closelock.hpp"
#include "issue/command.hpp"
#include "issue/closing/evidencetree.hpp"
#include "issue/tracking/gatedrift.hpp"
#include "issue/storage/store.hpp"
#include "issue/closing/storedverify.hpp"
#include "issue/verbs.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

using IcWords = std::span<const std::string>;

std::optional<std::string> ic_refuse(std::string text) {
    print_err(text + "\n");
    return text;
}

std::optional<std::string> ic_flag_text(IcWords words, std::string_view flag) {
    auto v = args_next_after(words, flag);
    if (!v || trim(*v).empty()) return std::nullopt;
    return std::string(trim(*v));
}

std::string ic_verify_type(const Issue& issue) {
    if (!issue.verify || !issue.verify->is_object()) return "none";
    return json_str(*issue.verify, "type").value_or("agent");
}

}  // namespace

std::optional<std::string> stored_verify_command(const Issue& issue) {
    if (ic_verify_type(issue) != "command") return std::nullopt;
    auto text = json_str(*issue.verify, "text");
    if (!text || trim(*text).empty()) return std::nullopt;
    return std::string(trim(*text));
}

namespace {

bool ic_record_has(const std::vector<std::string>& record, std::string_view header) {
    return std::ranges::any_of(record, [&](const std::string& b) { return b.find(header) != std::string::npos; });
}

// Deletes the close lock on every path out of the close.
struct IcLockGuard {
    std::optional<HeldLock> lock;
    ~IcLockGuard() {
        if (lock) lock_release(*lock);
    }
};

std::string ic_evidence_env_refusal(std::string_view value) {
    return fmt::format(
        "--evidence-env takes `tree` or `live`, not `{}`. `tree` (the default) is evidence whose outcome depends on "
        "the working tree — a test run, a grep, a build; it is checked against a tree shown to contain the fix. `live` "
        "is evidence that reads no tree at all — a curl against production, an API probe, a deployed endpoint — and is "
        "RUN wherever the close runs, with that directory and its state recorded (#0635).",
        value);
}

std::optional<std::string> ic_fix_ref(const CloseClaimVerdict& v) {
    if (auto* l = std::get_if<ClaimStanding::Landed>(&v.v)) return l->sha;
    if (auto* u = std::get_if<ClaimStanding::Unreferenced>(&v.v)) return u->sha;
    if (auto* b = std::get_if<ClaimStanding::OnBranch>(&v.v))
        return b->fix.branch == kBranchUnrecorded ? b->fix.sha : b->fix.branch;
    if (auto* d = std::get_if<ClaimStanding::DetachedOnly>(&v.v)) return d->sha;
    return std::nullopt;
}

// The record and the status land in one write under one hold of the store lock: a close killed
// at any point leaves the issue open without its record or closed with it, never one without the
// other. An issue another close archived meanwhile is left as it is, with no second record.
Result<std::optional<Issue>> ic_close_write(const fs::path& root, const std::string& id, const std::string& status,
                                            const std::string& record) {
    auto lock = issue_store_lock(root);
    if (!lock) return fail(lock.error());
    auto current = issue_load(root, id);
    if (!current || current->status == "archived") return current;
    IssuePatch patch;
    patch.status = status;
    if (!trim(record).empty()) patch.body = followup_body(current->body, record, now_iso());
    return issue_update(root, id, patch);
}

}  // namespace

CloseHooks default_close_hooks() {
    CloseHooks h;
    // A fix branch counts as landed until the landing lookup exists: there is nothing to refuse on.
    h.landing = [](const CloseGateInput& in) { return CloseGateAnswer{std::nullopt, {}, in.fix_branch}; };
    h.crew_child = [](const CloseGateInput&, bool) { return CloseGateAnswer{}; };
    h.evidence = close_evidence_gate;
    h.stored_verify = close_stored_verify;
    h.crew_archive = [](const CloseGateInput&) { return Json(nullptr); };
    return h;
}

CloseHooks& close_hooks() {
    static CloseHooks hooks = default_close_hooks();
    return hooks;
}

std::pair<std::string, std::string> close_missing_criterion_note(std::string_view verify_type, bool cited_not_run) {
    const std::string note = verify_type == "none"
                                 ? std::string("it carries no verify criterion, so this close had nothing of its own to run")
                                 : fmt::format("its {}-type verify executed nothing in this close", verify_type);
    if (cited_not_run)
        return {note + " — and the --evidence you DID pass is recorded above as cited but NOT RUN, so it is not a check "
                       "either",
                "What is missing is a command that RAN: the item you passed is on the record verbatim, so nothing is lost "
                "— it simply did not check anything."};
    return {note, "`--evidence \"<a command that proves it>\"` runs and records a real check."};
}

std::optional<std::string> issue_close(const CloseRequest& request) {
    const fs::path& root = request.root;
    const std::string& verb = request.verb;
    const IcWords words = request.words;
    const auto target_status = issue_status_word(verb).value_or("ready");
    const bool closing = target_status == "archived";

    // 1. The id.
    const auto positionals = issue_positionals(words);
    if (positionals.empty()) return ic_refuse(fmt::format("usage: tarn issue {} <id>", verb));
    const auto id_word = issue_id_word(positionals.front());
    if (!id_word) return ic_refuse(fmt::format("Issue not found: {}", positionals.front()));
    const std::string id = *id_word;
    // Refusals name the issue as it was typed: "9", not the file word "0009" nobody asked about.
    const std::string not_found = fmt::format("Issue not found: {}", positionals.front());

    auto final_line = [&](const Issue& issue, const Json& archive) {
        if (request.json) {
            Json j = issue_to_json(issue, true);
            if (request.child_in_json && j.is_object()) j["crewChildArchive"] = archive;
            print_out(fmt::format("{}\n", json_compact(j)));
        } else if (request.final_line_to_stderr) {
            print_err(fmt::format("#{} → {}: {}\n", issue.id, issue.status, issue.title));
        } else {
            print_out(fmt::format("#{} → {}: {}\n", issue.id, issue.status, issue.title));
        }
    };

    if (!closing) {
        IssuePatch patch;
        patch.status = target_status;
        auto updated = issue_update_locked(root, id, patch);
        if (!updated) return ic_refuse(updated.error().message);
        if (!*updated) return ic_refuse(not_found);
        final_line(**updated, Json(nullptr));
        return std::nullopt;
    }

    const bool force = args_have_flag(words, "--force");
    const bool dry_run = args_have_flag(words, "--dry-run");
    const std::string base = ic_flag_text(words, "--base").value_or("main");
    std::vector<std::string> record;
    // Each base name is resolved once in this close and handed to every reader that asks about it.
    std::map<std::string, crew::BaseResolution> resolved;
    auto resolution = [&](const std::string& name) -> const crew::BaseResolution& {
        auto it = resolved.find(name);
        if (it == resolved.end()) it = resolved.emplace(name, crew::gitmerge::resolve_base(root, name)).first;
        return it->second;
    };

    // 2. The dry-run banner.
    if (dry_run) {
        const auto loaded = issue_load(root, id);
        print_err(fmt::format("#{}: DRY RUN — every gate below runs for real; NOTHING will be written. The issue stays "
                              "{}, no comment is added and no crew child is archived.\n",
                              id, loaded ? loaded->status : std::string("unchanged")));
    }

    // 3. A paused issue closes only with a stated reason.
    if (const auto loaded = issue_load(root, id); loaded && loaded->status == "paused") {
        const std::string blocked = loaded->blocked && !trim(*loaded->blocked).empty() ? *loaded->blocked : "";
        const auto why = ic_flag_text(words, "--why");
        if (!why)
            return ic_refuse(fmt::format(
                "#{0}: REFUSING to close a PAUSED issue with no stated reason (#1205).\n  It was paused deliberately, "
                "and a paused issue is EXCLUDED from `issue pending` — so closing it is indistinguishable from "
                "finishing it on every later read. That is how a live defect gets retired silently.\n  Why it is "
                "paused: {1}\n  If the block really is gone, say so and it is recorded on the issue:\n    tarn issue "
                "{2} {0} --why \"<what changed>\"\n  `--force` does NOT satisfy this: what is missing is a sentence, "
                "not permission.",
                id, blocked.empty() ? "(no reason was recorded when it was paused)" : blocked, verb));
        record.push_back(fmt::format("Closed from PAUSED with a stated reason (#1205): {}\n(it was paused because: {})",
                                     *why, blocked.empty() ? "no reason recorded" : blocked));
    }

    // 4. The stored verify command, announced before any gate runs.
    if (const auto loaded = issue_load(root, id))
        if (const auto command = stored_verify_command(*loaded))
            print_err(verify_run_announce(id, verify_cmd_program(*command), *command,
                                          !flag_values(words, "--evidence").empty()) +
                      "\n");

    // 5. Where the evidence runs.
    bool live_evidence = false;
    if (auto env = args_next_after(words, "--evidence-env"); args_have_flag(words, "--evidence-env")) {
        const std::string value = env.value_or("");
        if (value == "live") live_evidence = true;
        else if (value != "tree")
            return ic_refuse(fmt::format("Refusing to close #{}: {}", id, ic_evidence_env_refusal(value)));
    }

    // The base is resolved while the close lock is written, through the git ask the gates of steps
    // 7 and 10 share: they wait for this resolution rather than make their own.
    crew::GitAsk ask;
    auto base_listed = std::async(std::launch::async, [&root, &base, &ask] {
        crew::GitAsk::Use use(ask);
        crew::gitmerge::resolve_base(root, base);
    });

    // 6. One close of an issue at a time.
    IcLockGuard guard;
    {
        auto taken = issue_close_lock(root, id);
        if (auto* refusal = std::get_if<std::string>(&taken))
            return ic_refuse(fmt::format("Refusing to close #{}: {}", id, *refusal));
        guard.lock = std::get<HeldLock>(std::move(taken));
        if (guard.lock->took_over) print_err(close_lock_takeover_line(id, *guard.lock->took_over));
    }

    // 7. Is the gate compiled in here the one in the tree? This check and the claim scan of step 10
    // ask only about refs and history, so they ask through one git ask (the refs are listed once
    // for both), and the scan, the long read, starts now to run beside the check. It scans for the
    // issue as it is now; should step 8 find the issue changed under it, step 10 scans again.
    std::optional<crew::GitAsk::Use> asking(std::in_place, ask);
    std::optional<std::string> scanned_created;
    std::future<std::pair<CloseClaimVerdict, std::string>> claim_asked;
    if (const auto now = issue_load(root, id); now && now->status != "archived") {
        scanned_created = now->created;
        const crew::BaseResolution& scanned = resolution(base);
        claim_asked = std::async(std::launch::async, [&root, &base, &id, &ask, &scanned, created = now->created] {
            crew::GitAsk::Use use(ask);
            return close_claim_report(root, base, id, created, scanned);
        });
    }
    if (auto drift = gate_source_drift(root, buildinfo::commit, [&] { return resolution("main"); })) print_err(fmt::format("#{}: {}\n", id, *drift));

    // 8. The issue.
    auto loaded = issue_load(root, id);
    if (!loaded) return ic_refuse(not_found);
    Issue issue = std::move(*loaded);
    // A close retried after one that went through (its process killed before it could say so)
    // runs nothing again and adds no second record.
    if (issue.status == "archived") {
        print_err(fmt::format("#{}: already closed{} — its close record stands; nothing was run or written.\n", id,
                              issue.closed ? fmt::format(" at {}", *issue.closed) : std::string()));
        final_line(issue, Json(nullptr));
        return std::nullopt;
    }

    // 9. The fix branch, recorded at once (it stays even when a later gate refuses).
    const auto branch_flag = ic_flag_text(words, "--branch");
    if (branch_flag && branch_flag != issue.branch) {
        if (dry_run) {
            print_err(fmt::format("#{}: fix branch WOULD BE recorded as `{}` (dry run).\n", id, *branch_flag));
        } else {
            IssuePatch patch;
            patch.branch = Change<std::string>(std::optional<std::string>(*branch_flag));
            auto updated = issue_update_locked(root, id, patch);
            if (!updated) return ic_refuse(updated.error().message);
            if (!*updated) return ic_refuse(fmt::format("Issue not found: {}", id));
            issue = std::move(**updated);
            print_err(fmt::format("#{}: fix branch recorded as `{}`.\n", id, *branch_flag));
        }
    }
    std::optional<std::string> fix_branch = branch_flag;
    if (!fix_branch && issue.branch && !trim(*issue.branch).empty()) fix_branch = std::string(trim(*issue.branch));

    // 10. The commit that claims the issue on the base.
    const crew::BaseResolution& base_resolution = resolution(base);
    std::optional<std::pair<CloseClaimVerdict, std::string>> report;
    if (claim_asked.valid()) {
        auto early = claim_asked.get();
        if (scanned_created == issue.created) report = std::move(early);
    }
    if (!report) report = close_claim_report(root, base, id, issue.created, base_resolution);
    asking.reset();
    auto& [verdict, claim_text] = *report;
    print_err(claim_text + "\n");

    // 11. A declared absence of any fix.
    const bool no_fix = args_have_flag(words, "--no-fix");
    if (no_fix) {
        const auto reason = ic_flag_text(words, "--no-fix");
        if (!reason)
            return ic_refuse(fmt::format(
                "✗ #{}: --no-fix needs a REASON — it is the whole content of the flag, and it is what a later reader "
                "has instead of a commit.\n  Pass --no-fix \"duplicate of #NNNN\" (or obsolete / not a defect / "
                "question answered). Nothing was written.",
                id));
        record.push_back(fmt::format(
            "{} — {}.\n\nDECLARED by the closing agent: no commit claims this issue and none is expected to. This is "
            "not an override of a gate and not a run of anything — it is the author's reason, written down so a later "
            "reader has it instead of a commit (#0719).",
            kClosedNoFix, *reason));
    }

    CloseGateInput in{root, id, base, &issue, &request.words, force, dry_run, live_evidence, fix_branch,
                      fix_branch ? fix_branch : ic_fix_ref(verdict), &record, &base_resolution};
    const CloseHooks& hooks = close_hooks();
    auto apply = [&](const CloseGateAnswer& a) -> std::optional<std::string> {
        if (a.refusal) return ic_refuse(*a.refusal);
        record.insert(record.end(), a.blocks.begin(), a.blocks.end());
        return std::nullopt;
    };

    // 12. The fix branch must have landed on the base.
    std::optional<std::string> landed_branch;
    if (fix_branch) {
        auto a = hooks.landing(in);
        if (auto r = apply(a)) return r;
        landed_branch = a.landed_branch;
    }
    // 13. No crew child still working on it.
    if (auto r = apply(hooks.crew_child(in, landed_branch.has_value()))) return r;
    // 14. What was run.
    const CloseGateAnswer evidence = hooks.evidence(in);
    if (auto r = apply(evidence)) return r;
    if (!evidence.stood_down_verify)
        if (auto r = apply(hooks.stored_verify(in))) return r;

    // 15. A close where nothing ran rests on a claiming commit or a stated reason.
    if (!ic_record_has(record, kClosedWithEvidence) && !ic_record_has(record, kClosedOnVerifyCmd) &&
        !ic_record_has(record, kClosedOnReusedVerdict)) {
        const ClaimGate gate = close_claim_gate(id, base, verdict, landed_branch, no_fix, force);
        if (auto* refused = std::get_if<ClaimGate::Refused>(&gate.v)) return ic_refuse(refused->text);
        if (std::holds_alternative<ClaimGate::Forced>(gate.v) && !ic_record_has(record, kClosedWithForce))
            record.push_back(fmt::format(
                "{} — the footing gate (#0719) was overridden: nothing in this close executed and no commit on `{}` "
                "claims this issue, so what it rests on is the operator's word.",
                kClosedWithForce, base));
        const auto [reason, hint] =
            close_missing_criterion_note(ic_verify_type(issue), ic_record_has(record, kEvidenceCitedNotRun));
        print_err(fmt::format("⚠ #{}: closed with NOTHING RUN — {}. Recorded on the issue as such, so a later reader "
                              "can tell this close from one that ran the suite (#0429). {}\n",
                              id, reason, hint));
        record.push_back(fmt::format(
            "{} — {}, {}. This record is an ASSERTION: nothing here was checked by running it, including anything "
            "claimed in the comments above. That is allowed — a backlog that cannot discharge duplicates and obsolete "
            "items seizes up — and it is written down so a sweep can find it without reading the prose (#0429).",
            kClosedNothingRun, reason,
            ic_record_has(record, kEvidenceRanFailed) ? "and the evidence that DID execute FAILED, so nothing here is proof"
                                                      : "and no evidence EXECUTED in this close"));
    }

    const std::string joined = fmt::format("{}", fmt::join(record, "\n\n"));
    // 17. The rehearsal ends here, writing nothing.
    if (dry_run) {
        print_err(fmt::format("#{}: DRY RUN — every gate PASSED. The real close would set status `{}` and write {}\n"
                              "NOTHING WAS WRITTEN. Re-run without --dry-run to close.\n",
                              id, target_status,
                              record.empty() ? std::string("no gate record") : "this gate record:\n\n" + joined));
        return std::nullopt;
    }

    // 16. The record and the status.
    auto updated = ic_close_write(root, id, target_status, joined);
    if (!updated) return ic_refuse(updated.error().message);
    if (!*updated) return ic_refuse(fmt::format("Issue not found: {}", id));

    // 18. The crew child goes with the issue.
    const Json archive = hooks.crew_archive(in);
    // 19.
    final_line(**updated, archive);
    return std::nullopt;
}

}  // namespace tarn::issue
