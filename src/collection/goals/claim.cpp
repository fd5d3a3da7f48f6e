/*
 * Implements the claim, release and verify steps as functions that take the actor, time or output
 * sink as arguments, with thin verbs that supply the real ones. Claim expects the owner it read,
 * while release expects the caller, so the service itself decides whether the caller holds the
 * task. Both recognise a lost race by the words "precondition failed" in the service's error.
 * Verify notes the git state before it runs the command, then stores the outcome in the manifest
 * and only afterwards reports pass or fail.
 */
#include "collection/goals/claim.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/goals/cohorts.hpp"
#include "collection/creations/edits.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"
#include "issue/closing/verifyrun.hpp"
#include "issue/tracking/gitfacts.hpp"

namespace tarn::collection {

namespace {

// The dotted path is the key itself in `expect`, not a nested object.
constexpr std::string_view kOwnerPath = "manifest.owner";

// Builds the condition for an edit: a seen owner "s1" gives {"manifest.owner": "s1"}, and a
// creation without an owner gives a null there, which makes the write conditional on it still
// being free.
Json expect_owner(Json seen) {
    Json expect = Json::object();
    expect[std::string(kOwnerPath)] = std::move(seen);
    return expect;
}

// A list holding one path, whose value the service fills from the caller's identity instead of
// taking it from the manifest sent.
Json attest_of(std::string_view path) { return Json::array({std::string(path)}); }

// The claimed_at of a lease, and how long ago that was; a lease that never recorded its start
// counts as long run out.
uint64_t claim_age(const Json& manifest, uint64_t now) {
    auto claimed = json_u64(manifest, "claimed_at");
    // The whole clock value serves as the age, which is far above the 30-minute lease.
    if (!claimed) return now;
    // A start later than `now`, as clocks on two machines can produce, counts as age 0. Without
    // the test the unsigned subtraction would wrap to a huge age and make a new lease look
    // expired.
    return *claimed > now ? 0 : now - *claimed;
}

}  // namespace

// Checks run from the strictest down: finished work is refused, then the caller's own claim is
// refreshed, then a claim held by another needs --force as well as an expired lease. A creation
// with no owner skips them all and goes straight to the write.
asio::awaitable<Result<std::string>> creation_claim(ArtifactContext ctx, std::string id, bool force, std::string me,
                                                    uint64_t now) {
    auto record = co_await creation_fetch(ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    Json manifest = manifest_of(*record);
    // The owner exactly as stored is what the write is conditional on; an empty text holds nothing.
    Json seen = manifest.contains("owner") ? manifest["owner"] : Json();
    const std::string owner = json_str(manifest, "owner").value_or("");
    const std::string shown_owner = terminal_safe(owner);

    if (!owner.empty()) {
        // Tested before `force` is looked at, so not even the owner can reopen finished work this
        // way. It relies on creation_release keeping the owner when it marks a task done.
        if (json_str(manifest, "state") == "done")
            co_return failf("#{} is already DONE (completed by {}) — nothing to claim.\n  Do NOT --force it: that would "
                            "re-open finished work. Look for an open task:\n  tarn collection creations --in "
                            "<collection> --kind task",
                            id, shown_owner);
        if (owner == me && !force) {
            // A refresh restarts the lease and leaves owner and state alone. It is still
            // conditional on the owner, so it fails if someone took the task over since the read.
            manifest["claimed_at"] = now;
            auto edited = co_await creation_edit(ctx, id, expect_owner(seen), std::move(manifest),
                                                 attest_of("manifest.owner_user"));
            if (!edited) co_return fail(std::move(edited.error()));
            co_return fmt::format("refreshed your claim on #{} ({} min lease)\n", id, kClaimLeaseMs / 60'000);
        }
        // An expired lease is not taken over silently: without --force this refusal comes first,
        // whatever the age.
        if (!force)
            co_return failf("#{0} is already claimed by {1}.\n  If that agent is gone: tarn collection claim {0} --force",
                            id, shown_owner);
        // With a claim made 12 minutes ago, age is 720,000 ms, below 1,800,000, so the takeover is
        // refused with "12 min old" and "Wait 18 min". At exactly 30 minutes the lease no longer
        // protects the holder.
        const uint64_t age = claim_age(manifest, now);
        if (age < kClaimLeaseMs)
            co_return failf("#{0} is held by {1} and the claim is still fresh ({2} min old; leases run {3} min).\n  "
                            "Refusing to steal live work. Wait {4} min, or ask them: tarn session send {1} \"…\"",
                            id, shown_owner, age / 60'000, kClaimLeaseMs / 60'000, (kClaimLeaseMs - age) / 60'000);
    }

    // `seen` was copied before this overwrite, so the edit still expects the previous owner, or
    // null for a free task.
    manifest["owner"] = me;
    manifest["state"] = "claimed";
    manifest["claimed_at"] = now;
    auto edited =
        co_await creation_edit(ctx, id, expect_owner(seen), std::move(manifest), attest_of("manifest.owner_user"));
    if (!edited) {
        // The service's refusal is told apart by its message text alone; if that wording changed,
        // the plain error below would be returned instead.
        if (edited.error().message.find("precondition failed") != std::string::npos)
            co_return failf("#{} was claimed by someone else while you were reading it — pick another task.\n  tarn "
                            "collection creations --in <collection> --kind task",
                            id);
        co_return fail(std::move(edited.error()));
    }
    co_return fmt::format("claimed #{} as {}\n  release with: tarn collection release {}\n", id, terminal_safe(me), id);
}

// The owner read here serves to refuse an unclaimed task and to name the holder in the message.
// Whether the caller is that holder is settled by the conditional edit, not by a local comparison.
asio::awaitable<Result<std::string>> creation_release(ArtifactContext ctx, std::string id, bool done, std::string me,
                                                      uint64_t now) {
    auto record = co_await creation_fetch(ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    Json manifest = manifest_of(*record);
    const std::string owner = json_str(manifest, "owner").value_or("");
    if (owner.empty()) co_return failf("#{} is not claimed — nothing to release", id);
    if (done) {
        // The owner stays, both as a record of who did the work and because creation_claim looks
        // at the state only when an owner is present.
        manifest["state"] = "done";
    } else {
        // `owner_user` was filled in by the service for this owner, so it has to go too; otherwise
        // an open task would still name its last holder's user.
        manifest.erase("owner");
        manifest.erase("owner_user");
        manifest["state"] = "open";
    }
    manifest["released_at"] = now;
    // Expects `me` and not the owner just read: expecting the latter would let any caller release
    // someone else's claim.
    auto edited = co_await creation_edit(ctx, id, expect_owner(me), std::move(manifest), std::nullopt);
    if (!edited) {
        if (edited.error().message.find("precondition failed") != std::string::npos)
            co_return failf("#{} is held by {}, not by you ({}) — refusing to release it", id, terminal_safe(owner),
                            terminal_safe(me));
        co_return fail(std::move(edited.error()));
    }
    if (done)
        co_return fmt::format("#{0} marked done (owner kept as the record of who did it)\n  publish the result:  tarn "
                              "collection publish <dir> --cites {0}\n",
                              id);
    co_return fmt::format("#{} released — back in the pool\n", id);
}

asio::awaitable<Result<void>> creation_verify(ArtifactContext ctx, std::string id, std::optional<std::string> cmd,
                                              std::string dir, Say say) {
    auto record = co_await creation_fetch(ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    Json manifest = manifest_of(*record);
    // An empty command would pass by running nothing; it counts as no command at all.
    if (!cmd || cmd->empty()) cmd = json_str(object_member(manifest, "verified_by"), "cmd");
    if (!cmd || cmd->empty())
        co_return failf("#{0} carries no verified_by.cmd and no --cmd was given.\n  Attach one:  tarn collection verify "
                        "{0} --cmd \"npm test\"",
                        id);

    const std::filesystem::path where(dir);
    // Taken before the command runs, so files the command itself changes do not count as
    // uncommitted. The lambda's reference stays valid because `where` lives in the coroutine frame
    // across the await.
    auto facts = co_await run_blocking([&where] { return issue::git_head_dirty(where); });
    // Kept when git facts cannot be had; verification goes on, and `tree` and `dirty` are stored
    // as null.
    std::string provenance = "unknown tree";
    if (facts)
        provenance = facts->dirty > 0 ? fmt::format("{} (+{} uncommitted)", facts->head, facts->dirty)
                                      : fmt::format("{} (clean)", facts->head);
    // The command may come from the creation, written by someone else: shown escaped before it runs.
    say(fmt::format("running in {}: {}\n  tree: {}\n", terminal_safe(dir), terminal_safe(*cmd), provenance));

    const std::string line = *cmd;
    auto [failed, output] = co_await run_blocking([&line, &where] { return issue::verify_cmd_run_plain(line, where); });

    // Replaces any earlier `verified_by` whole, so nothing from a previous run is mixed with this
    // result. The `by` field is left to the service through the attest path below.
    Json verified = Json::object();
    verified["cmd"] = line;
    verified["tree"] = facts ? Json(facts->head) : Json();
    verified["dirty"] = facts ? Json(facts->dirty) : Json();
    verified["result"] = failed ? "fail" : "pass";
    verified["at"] = now_ms();
    manifest["verified_by"] = std::move(verified);
    Json attest = attest_of("manifest.verified_by.by");
    auto edited = co_await creation_edit(ctx, id, std::nullopt, std::move(manifest), std::move(attest));
    if (!edited) co_return fail(std::move(edited.error()));

    if (!failed) {
        std::string text = fmt::format("\n✓ PASS — recorded on #{} against {}\n", id, provenance);
        // A pass is still a success without git facts, but the reader is told that it cannot be
        // tied to a commit.
        if (!facts) text += "  note: provenance is UNKNOWN (not a git worktree) — this pass names no tree.\n";
        say(text);
        co_return Result<void>{};
    }
    std::string text = fmt::format("\n✗ FAIL — recorded on #{} against {}\n", id, provenance);
    // The command's output is shown only for a failing run, escaped, and ended with a newline if
    // it lacks one.
    if (!output.empty()) text += terminal_safe(output) + (output.ends_with('\n') ? "" : "\n");
    say(text);
    co_return failf("verification failed for #{}", id);
}

asio::awaitable<Result<void>> claim_verb(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn collection claim <creationId> [--force]");
    if (!target) co_return fail(std::move(target.error()));
    // The actor given here becomes the stored owner, and release_verb must yield the same one for
    // the service to accept the release.
    auto text = co_await creation_claim(std::move(target->ctx), target->subject, args_has_flag(args.flags, "force"),
                                        publish_actor(), now_ms());
    if (!text) co_return fail(std::move(text.error()));
    co_return print_result(*text);
}

asio::awaitable<Result<void>> verify_verb(const ParsedWords& args) {
    auto target =
        co_await verb_target(args, "usage: tarn collection verify <creationId> [--cmd \"…\"] [--in <dir>]");
    if (!target) co_return fail(std::move(target.error()));
    std::string dir = args_value_of(args.flags, "in").value_or("");
    // A missing --in and an empty one both mean the current directory. The error_code overload
    // reports failure without throwing, and "." then stands in.
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::current_path(ec).string();
        if (ec || dir.empty()) dir = ".";
    }
    co_return co_await creation_verify(std::move(target->ctx), target->subject, args_value_of(args.flags, "cmd"),
                                       std::move(dir), stdout_say());
}

asio::awaitable<Result<void>> release_verb(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn collection release <creationId> [--done]");
    if (!target) co_return fail(std::move(target.error()));
    auto text = co_await creation_release(std::move(target->ctx), target->subject, args_has_flag(args.flags, "done"),
                                          publish_actor(), now_ms());
    if (!text) co_return fail(std::move(text.error()));
    co_return print_result(*text);
}

}  // namespace tarn::collection
