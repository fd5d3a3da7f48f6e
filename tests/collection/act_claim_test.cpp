// Creations as work items against the stand-in: the lease decisions of claim (take, refresh,
// refuse, take over), the conditional writes that let the service pick one winner, release and
// done, and verify recording what ran against which tree, a failing run included.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "collection/creations/acts.hpp"
#include "collection/goals/claim.hpp"
#include "collection/creations/edits.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// A fixed time handed to the calls below, so lease ages and written stamps come out exact.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMinute = 60'000;

struct Fixture {
    test::Standin standin;
    ArtifactContext ctx{standin.url(), test::token_with(R"({"sub":"u9","workspace":"ws-1"})"), "ws-1"};

    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    std::string creation(const Json& manifest) {
        auto made = test::run(collection_post(ctx, "create", Json{{"type", "creation"}, {"manifest", manifest}}));
        EXPECT_TRUE(made);
        return artifact_id_of(*made);
    }
    Json stored(const std::string& id) { return manifest_of(*test::run(creation_fetch(ctx, id))); }
    // Gives the bodies of the edit requests logged since the last reset(), parsed again from the
    // text that was sent, so tests see what went over the wire rather than what was stored.
    std::vector<Json> edits() {
        std::vector<Json> out;
        for (const Json& e : standin.journal())
            if (json_str(e, "path").value_or("").ends_with("/artifacts/edit")) out.push_back(J(json_str(e, "text")->c_str()));
        return out;
    }
};

// Each case stores a manifest, claims it once and compares three things: the text, the owner
// afterwards, and the edit that was or was not sent.
TEST(CreationClaim, LeaseDecisions) {
    Fixture f;
    struct Case {
        const char* manifest;
        const char* me;
        bool force;
        // Each {} is replaced by the creation's id, which is not known until the creation is made.
        std::string outcome;  // the printed text, or the refusal
        const char* owner_after;
    };
    // The two ages lie on either side of the 30-minute lease: 10 minutes is well inside it, 31
    // just past it.
    const std::string fresh = std::to_string(kNow - 10 * kMinute);
    const std::string stale = std::to_string(kNow - 31 * kMinute);
    const std::string free_manifest = R"({"title":"T","kind":"task"})";
    const std::string held_fresh = R"({"owner":"x","state":"claimed","claimed_at":)" + fresh + "}";
    const std::string held_stale = R"({"owner":"x","state":"claimed","claimed_at":)" + stale + "}";
    const std::string mine_fresh = R"({"owner":"a","state":"claimed","claimed_at":)" + fresh + "}";
    const std::string done = R"({"owner":"x","state":"done"})";
    const std::string future = R"({"owner":"x","claimed_at":)" + std::to_string(kNow + kMinute) + "}";
    // Force does not override the lease; it only allows a takeover once the lease has run out. At
    // 10 minutes it is refused with a wait of 30 - 10 = 20, at 31 minutes it succeeds. A plain
    // claim on another's fresh work gets the shorter refusal that mentions --force, and finished
    // work is refused even with force.
    const Case cases[] = {
        {free_manifest.c_str(), "a", false, "claimed #{} as a\n  release with: tarn collection release {}\n", "a"},
        {mine_fresh.c_str(), "a", false, "refreshed your claim on #{} (30 min lease)\n", "a"},
        {held_fresh.c_str(), "b", false,
         "#{} is already claimed by x.\n  If that agent is gone: tarn collection claim {} --force", "x"},
        {held_fresh.c_str(), "b", true,
         "#{} is held by x and the claim is still fresh (10 min old; leases run 30 min).\n  Refusing to steal live "
         "work. Wait 20 min, or ask them: tarn session send x \"…\"",
         "x"},
        // The owner's own --force is no refresh: it obeys the lease like anyone's.
        {mine_fresh.c_str(), "a", true,
         "#{} is held by a and the claim is still fresh (10 min old; leases run 30 min).\n  Refusing to steal live "
         "work. Wait 20 min, or ask them: tarn session send a \"…\"",
         "a"},
        {held_stale.c_str(), "b", true, "claimed #{} as b\n  release with: tarn collection release {}\n", "b"},
        {done.c_str(), "b", true,
         "#{} is already DONE (completed by x) — nothing to claim.\n  Do NOT --force it: that would re-open finished "
         "work. Look for an open task:\n  tarn collection creations --in <collection> --kind task",
         "x"},
        // A claim stamped in the future is brand new, not decades old.
        {future.c_str(), "b", true,
         "#{} is held by x and the claim is still fresh (0 min old; leases run 30 min).\n  Refusing to steal live "
         "work. Wait 30 min, or ask them: tarn session send x \"…\"",
         "x"},
    };
    for (const Case& c : cases) {
        const Json before = J(c.manifest);
        const std::string id = f.creation(before);
        // Creating the manifest is also a request, so the journal is cleared here to leave only
        // what the claim itself sends.
        f.standin.reset();
        auto got = test::run(creation_claim(f.ctx, id, c.force, c.me, kNow));
        std::string text = got ? *got : got.error().message;
        std::string want = c.outcome;
        // The search starts again from the front after each replacement, so it ends only because
        // an id does not contain {} itself.
        for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, id);
        EXPECT_EQ(text, want) << c.manifest;
        const Json after = f.stored(id);
        EXPECT_EQ(json_str(after, "owner"), c.owner_after) << c.manifest;
        auto edits = f.edits();
        if (!got) {
            EXPECT_TRUE(edits.empty()) << "a refusal writes nothing: " << c.manifest;
            continue;
        }
        ASSERT_EQ(edits.size(), 1u);
        EXPECT_EQ(test::keys_of(edits[0]), (std::vector<std::string>{"artifact_id", "expect", "manifest", "attest"}));
        // The write holds only if the owner is still the one that was read. For a free task that
        // is null, so of two callers who both read it as free, the second finds an owner and
        // fails. A refresh expects the caller's own name, a takeover the former owner's.
        EXPECT_EQ(edits[0]["expect"], Json({{"manifest.owner", before.contains("owner") ? before["owner"] : Json()}}));
        // The caller does not state its own user; it asks the service to fill the field, which is
        // why the stored value is checked separately below.
        EXPECT_EQ(edits[0]["attest"], J(R"(["manifest.owner_user"])"));
        EXPECT_EQ(after["state"], "claimed");
        EXPECT_EQ(after["claimed_at"], kNow);
        EXPECT_EQ(after["owner_user"], "u9") << "the service fills who is behind the claim";
    }
}

TEST(CreationClaim, LostRacesAndRelease) {
    Fixture f;
    const std::string id = f.creation(J(R"({"owner":"b","owner_user":"u2","state":"claimed"})"));

    // Another caller's release is sent naming the caller, and the service refuses it.
    f.standin.reset();
    // Unlike a refused claim, this does send an edit. The condition names a as the owner, the
    // stored owner is b, and so the service turns it down and the message can name the real
    // holder.
    auto wrong = test::run(creation_release(f.ctx, id, false, "a", kNow));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "#" + id + " is held by b, not by you (a) — refusing to release it");
    ASSERT_EQ(f.edits().size(), 1u);
    EXPECT_EQ(f.edits()[0]["expect"], J(R"({"manifest.owner":"a"})"));
    EXPECT_FALSE(f.edits()[0].contains("attest"));

    // The flag chooses between the two ends of a claim. With true the work is done and both owner
    // fields stay; with false, further down, they are removed and the state goes back to open.
    // Both start from the same manifest.
    auto done = test::run(creation_release(f.ctx, id, true, "b", kNow));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, "#" + id + " marked done (owner kept as the record of who did it)\n  publish the result:  tarn "
                                "collection publish <dir> --cites " + id + "\n");
    Json m = f.stored(id);
    EXPECT_EQ(m["owner"], "b");
    EXPECT_EQ(m["owner_user"], "u2");
    EXPECT_EQ(m["state"], "done");
    EXPECT_EQ(m["released_at"], kNow);

    const std::string open = f.creation(J(R"({"owner":"b","owner_user":"u2","state":"claimed"})"));
    auto back = test::run(creation_release(f.ctx, open, false, "b", kNow));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "#" + open + " released — back in the pool\n");
    m = f.stored(open);
    // contains() is asked, not whether the value is null, so the fields must be gone and not
    // merely emptied.
    EXPECT_FALSE(m.contains("owner") || m.contains("owner_user"));
    EXPECT_EQ(m["state"], "open");
    auto twice = test::run(creation_release(f.ctx, open, false, "b", kNow));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "#" + open + " is not claimed — nothing to release");

    // A take that loses the race is told so; any other refusal of the write stays as it is.
    const std::string task = f.creation(J(R"({"title":"T"})"));
    f.standin.set_switch("artifacts_fail", J(R"({"edit":{"status":409,"body":{"error":"precondition failed: manifest.owner"},"times":1}})"));
    auto lost = test::run(creation_claim(f.ctx, task, false, "a", kNow));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "#" + task + " was claimed by someone else while you were reading it — pick another "
                                    "task.\n  tarn collection creations --in <collection> --kind task");
    // Only a failed precondition is turned into the message about losing the race. A 403 keeps its
    // status and text, since picking another task would not help there.
    f.standin.set_switch("artifacts_fail", J(R"({"edit":{"status":403,"body":{"error":"not yours"},"times":1}})"));
    auto refused = test::run(creation_claim(f.ctx, task, false, "a", kNow));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "HTTP 403: not yours");
}

TEST(CreationVerify, RecordsWhatRanAgainstWhichTree) {
    Fixture f;
    test::TempDir repo;
    // The identity is given on the command line so the commit does not depend on the git settings
    // of the machine. An empty commit is enough to give HEAD something to name.
    for (const char* line : {"git init -q .", "git -c user.email=a@b -c user.name=a commit -q --allow-empty -m one"})
        ASSERT_EQ(test::run_process({"/bin/sh", "-c", line}, {}, repo.path()).exit_code, 0) << line;
    // This untracked file is the "+1 uncommitted" in the output and the dirty count of 1 in the
    // record.
    test::write_file(repo / "loose.txt", "x");
    // The output of git ends in a newline, which trim removes before the hash is compared.
    const std::string head = test::run_process({"/bin/sh", "-c", "git rev-parse --short HEAD"}, {}, repo.path()).out;
    const std::string short_head(trim(head));

    const std::string id = f.creation(J(R"({"title":"C","verified_by":{"cmd":"exit 9"}})"));
    std::string said;
    // Collects the progress text by reference and keeps appending, so it has to be cleared before
    // the second run.
    const Say say = [&said](std::string_view text) { said += text; };
    // A failing command makes the call return an error, but the verdict is written first: the
    // record below must exist although the call failed. The command's own output, "no", comes
    // after the verdict.
    auto failed = test::run(creation_verify(f.ctx, id, "echo no; exit 3", repo.path().string(), say));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "verification failed for #" + id);
    EXPECT_EQ(said, "running in " + repo.path().string() + ": echo no; exit 3\n  tree: " + short_head +
                        " (+1 uncommitted)\n\n✗ FAIL — recorded on #" + id + " against " + short_head +
                        " (+1 uncommitted)\nno\n");
    Json recorded = f.stored(id)["verified_by"];
    EXPECT_EQ(test::keys_of(recorded), (std::vector<std::string>{"cmd", "tree", "dirty", "result", "at", "by"}));
    EXPECT_EQ(recorded["cmd"], "echo no; exit 3") << "the given command replaces the stored one";
    EXPECT_EQ(recorded["tree"], short_head);
    EXPECT_EQ(recorded["dirty"], 1);
    EXPECT_EQ(recorded["result"], "fail");
    EXPECT_EQ(recorded["by"], "u9");
    // The record is written without a condition on the owner, unlike a claim or a release.
    EXPECT_FALSE(f.edits().back().contains("expect"));

    // Outside git, the stored command runs and the pass names no tree.
    test::TempDir plain;
    const std::string passing = f.creation(J(R"({"verified_by":{"cmd":"true"}})"));
    said.clear();
    auto passed = test::run(creation_verify(f.ctx, passing, std::nullopt, plain.path().string(), say));
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(said, "running in " + plain.path().string() + ": true\n  tree: unknown tree\n\n✓ PASS — recorded on #" +
                        passing + " against unknown tree\n  note: provenance is UNKNOWN (not a git worktree) — this "
                                  "pass names no tree.\n");
    recorded = f.stored(passing)["verified_by"];
    // Both keys are null, not 0 or empty text, so an unknown tree cannot be mistaken for one with
    // no changes.
    EXPECT_TRUE(recorded["tree"].is_null() && recorded["dirty"].is_null());
    EXPECT_EQ(recorded["result"], "pass");

    // Nothing to run, and an empty --cmd is nothing too: a pass of no command proves nothing.
    const std::string bare = f.creation(J(R"({"title":"B"})"));
    f.standin.reset();
    // An absent command and an empty one must end the same way, with an error and, as checked
    // after the loop, no edit sent.
    for (std::optional<std::string> cmd : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto none = test::run(creation_verify(f.ctx, bare, cmd, plain.path().string(), say));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "#" + bare + " carries no verified_by.cmd and no --cmd was given.\n  Attach one:  "
                                        "tarn collection verify " + bare + " --cmd \"npm test\"");
    }
    EXPECT_TRUE(f.edits().empty());
}

TEST(CreationStatus, SetsStatusAndWithdrawalRecord) {
    Fixture f;
    const std::string id = f.creation(J(R"({"title":"C","status":"published"})"));
    // The reason is stored as typed, leading spaces included, and the time given to the call
    // becomes "at".
    auto withdrawn = test::run(creation_status_set(f.ctx, id, "withdrawn", "  dup", kNow));
    ASSERT_TRUE(withdrawn) << withdrawn.error().message;
    Json m = f.stored(id);
    EXPECT_EQ(m["title"], "C");
    EXPECT_EQ(m["status"], "withdrawn");
    EXPECT_EQ(json_compact(m["withdrawn"]), R"({"by":"","reason":"  dup","at":1700000000000})");
    // Publishing again clears the withdrawal record, so an old reason does not stay beside the new
    // status.
    ASSERT_TRUE(test::run(creation_status_set(f.ctx, id, "published", std::nullopt, kNow)));
    m = f.stored(id);
    EXPECT_EQ(m["status"], "published");
    EXPECT_TRUE(m["withdrawn"].is_null());

    // A stored manifest that is not an object is replaced by the two members alone.
    const std::string odd = f.creation(J(R"("text")"));
    // No reason is given this time, and the withdrawal record is then null even though the status
    // is withdrawn.
    ASSERT_TRUE(test::run(creation_status_set(f.ctx, odd, "withdrawn", std::nullopt, kNow)));
    EXPECT_EQ(json_compact(f.stored(odd)), R"({"status":"withdrawn","withdrawn":null})");
    // An id that was never created gives an error rather than a new creation.
    EXPECT_FALSE(test::run(creation_status_set(f.ctx, "art-none", "published", std::nullopt, kNow)));
}

}  // namespace
}  // namespace tarn::collection
