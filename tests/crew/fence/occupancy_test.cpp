// Who holds a tree: the gate roster and the agent claims read into one answer, an unreadable
// registry kept apart from an empty one, the per-tree lookup and its wording, and the active
// window read from the environment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "crew/fence/occupancy.hpp"
#include "session/agent/claims.hpp"
#include "crew/gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using gitfix::put;

// Still below 2,147,483,647, so it stays positive in a signed 32-bit pid and reads as a
// well-formed pid that no process has.
constexpr int32_t kDead = 2'000'000'000;  // above any pid_max

// A box with its own gate registry, lease directory and state directory.
struct Box {
    // Declared first because the paths, and then the environment settings, are built from it.
    // Members are destroyed in reverse order, so the settings end before the directory object
    // does.
    test::TempDir tmp;
    // Nothing here creates these directories: a test that writes no file leaves them absent, and
    // EmptyBoxIsAnAnswer relies on that.
    fs::path registry = tmp / "gates", home = tmp / "home", claims = home / "agent-claims";
    test::ScopedEnv reg{"TARN_GATE_REGISTRY_DIR", registry.string()};
    test::ScopedEnv tarn_home{"TARN_HOME", home.string()};
    test::ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").string()};

    // The launcher pid is always this live process, so only `pid` and `cargo` decide how a row
    // reads. The JSON is formatted without escaping, so the arguments must hold no quotes or
    // backslashes.
    void gate(const std::string& file, int64_t pid, const std::string& worktree, const std::string& phase = "",
              int64_t cargo = 0) {
        put(registry / file,
                   fmt::format(R"({{"pid":{},"launcherPid":{},"session":"s-g","started":100,"worktree":"{}",)"
                               R"("branch":"b","phase":"{}","cargoPid":{}}})",
                               pid, ::getpid(), worktree, phase, cargo));
    }
    // The session id is the file's stem: `s-live.json` records the session `s-live`, the name the
    // expectations look for.
    void claim(const std::string& file, int64_t pid, const std::string& dir) {
        put(claims / file, fmt::format(R"({{"sid":"{}","pid":{},"started_at":"x","argv0":"claude",)"
                                              R"("daemon_pid":1,"directory":"{}","at_ms":1}})",
                                              fs::path(file).stem().string(), pid, dir));
    }
};

// Absent directories give no claims, no problems and no error, which keeps "nobody is here" apart
// from "could not look".
TEST(CrewOccupancy, EmptyBoxIsAnAnswer) {
    Box box;
    Occupancy occ = gate_registry_claims();
    EXPECT_TRUE(occ.claims.empty());
    EXPECT_TRUE(occ.unplaced.empty());
    EXPECT_FALSE(occ.error);
}

// Ten files go in. Three become claims (a, c, s-live), four become notes in `unplaced` (d, junk,
// s-rel, empty), and three leave no trace (b, s-dead, notes.txt).
TEST(CrewOccupancy, ReadsBothRegistries) {
    Box box;
    const int64_t me = ::getpid();
    box.gate("a.json", me, "/w/gated", "running");
    box.gate("b.json", kDead, "/w/stale");               // STALE, nothing compiling: no claim
    box.gate("c.json", kDead, "/w/compiling", "", me);   // STALE with a live compile child
    box.gate("d.json", me, "wt/a");                      // relative: a problem, never a claim
    put(box.registry / "junk.json", "not json");
    box.claim("s-live.json", me, "/w/sess/");
    box.claim("s-dead.json", kDead, "/w/dead");         // a dead process holds nothing
    box.claim("s-rel.json", me, "rel/dir");
    put(box.claims / "empty.json", "{}");
    put(box.claims / "notes.txt", "ignored");

    Occupancy occ = gate_registry_claims();
    EXPECT_FALSE(occ.error);
    // Keyed by directory so the checks do not depend on order. The size is asserted first because
    // `by_dir[...]` would quietly insert a blank claim for a missing key.
    std::map<std::string, OccupancyClaim> by_dir;
    for (const auto& c : occ.claims) by_dir[c.directory.string()] = c;
    ASSERT_EQ(by_dir.size(), 3u) << fmt::format("{}", fmt::join(occ.unplaced, " | "));
    EXPECT_EQ(by_dir["/w/gated"].detail, "RUNNING phase=running");
    EXPECT_EQ(by_dir["/w/gated"].kind, ClaimKind::Gate);
    EXPECT_EQ(by_dir["/w/compiling"].detail, fmt::format("STALE with cargo pid {} STILL COMPILING", me));
    // The claim carries the pid of the live compile child, not the dead gate pid the file was
    // registered under.
    EXPECT_EQ(by_dir["/w/compiling"].pid, static_cast<uint32_t>(me));
    EXPECT_EQ(by_dir["/w/sess/"].kind, ClaimKind::Session);
    EXPECT_EQ(by_dir["/w/sess/"].session, "s-live");
    // Gate rows first, then the sessions.
    EXPECT_EQ(occ.claims.back().kind, ClaimKind::Session);

    auto has = [&](const std::string& text) { return std::ranges::find(occ.unplaced, text) != occ.unplaced.end(); };
    EXPECT_TRUE(has(fmt::format("gate pid {} (RUNNING) records worktree wt/a, which is not an absolute path", me)));
    EXPECT_TRUE(has("session claim empty.json — not a usable claim (not JSON, or a field is missing)"));
    EXPECT_TRUE(has(fmt::format("session s-rel (pid {}) records directory rel/dir, which is not an absolute path", me)));
    EXPECT_TRUE(std::ranges::any_of(occ.unplaced, [](const std::string& u) { return u.starts_with("gate registration "); }));
    // An exact count, so the dead session, the idle stale gate and the .txt file are shown to add
    // no note.
    EXPECT_EQ(occ.unplaced.size(), 4u);

    auto gates = box_gate_claims();
    ASSERT_EQ(gates.size(), 2u);  // the relative one is still a gate of the box
}

// A regular file stands where each directory should be, so listing fails whatever the user's
// permissions are, root included.
TEST(CrewOccupancy, UnreadableRegistriesAreAnErrorNotAnEmptyAnswer) {
    Box box;
    put(box.registry, "a file where the registry should be");
    put(box.claims, "a file where the claims should be");
    Occupancy occ = gate_registry_claims();
    ASSERT_TRUE(occ.error);
    // The claims directory first, the registry's text carried after it.
    EXPECT_TRUE(occ.error->starts_with(box.claims.string() + " could not be read: ")) << *occ.error;
    // Both failures travel in one string, so the first does not hide the second.
    EXPECT_NE(occ.error->find(" (and " + box.registry.string() + " could not be read: "), std::string::npos) << *occ.error;
    // Nothing claims /w/x, yet the answer is unknown and not "nobody": with an error set, absence
    // proves nothing.
    auto who = worktree_claimant(occ, "/w/x");
    ASSERT_TRUE(std::holds_alternative<ClaimantUnknown>(who));
    EXPECT_TRUE(std::get<ClaimantUnknown>(who).why.starts_with("WHO IS WORKING HERE COULD NOT BE ASKED — "));
}

TEST(CrewOccupancy, ClaimantOfATree) {
    Occupancy occ;
    // The order matters: s1 comes first and its path also begins with /r/wt, so a plain
    // path-prefix search would answer s1 for /r/wt. Expecting s2 shows that the nested worktree's
    // claim is passed over.
    occ.claims = {{"s1", "/r/wt/.claude/worktrees/x", "", 10, ClaimKind::Session},
                  {"s2", "/r/wt/src/", "", 11, ClaimKind::Session},
                  {"s3", "/r/other", "", 12, ClaimKind::Session}};
    struct Case {
        std::string tree;
        std::optional<std::string> session;
    };
    const Case cases[] = {
        {"/r/wt", "s2"},        // a claim inside the tree holds it; the nested worktree's does not
        {"/r/wt/", "s2"},       // trailing separators do not matter
        {"/r/wt/.claude/worktrees/x", "s1"},
        {"/r/w", std::nullopt},  // a name prefix is not a path prefix
        {"/r/other", "s3"},
    };
    for (const auto& c : cases) {
        auto who = worktree_claimant(occ, c.tree);
        // A null pointer here means "cannot tell", while an empty optional behind it means
        // "nobody". The assertion keeps the two apart before the session is compared.
        auto* claim = std::get_if<std::optional<OccupancyClaim>>(&who);
        ASSERT_TRUE(claim) << c.tree;
        EXPECT_EQ(*claim ? std::optional((*claim)->session) : std::nullopt, c.session) << c.tree;
    }
    // Unplaced registrations weaken only a negative answer: /r/free turns from "nobody" into
    // unknown, while /r/wt below still gets its claim.
    occ.unplaced = {"u1", "u2"};
    auto who = worktree_claimant(occ, "/r/free");
    ASSERT_TRUE(std::holds_alternative<ClaimantUnknown>(who));
    EXPECT_EQ(std::get<ClaimantUnknown>(who).why,
              "NO live session was found claiming this tree, but 2 registration(s) could not be placed, so absence was "
              "not measured: u1; u2");
    EXPECT_TRUE(std::holds_alternative<std::optional<OccupancyClaim>>(worktree_claimant(occ, "/r/wt")));
}

// Empty fields drop out with their punctuation: without a session only the pid is named, and
// without a detail the clause between the dashes goes.
TEST(CrewOccupancy, Wording) {
    EXPECT_EQ(claimant_description({"s1", "/r/wt", "RUNNING phase=running", 7, ClaimKind::Gate}),
              "a LIVE gate — session s1 (pid 7), RUNNING phase=running — claims /r/wt, per <home>/gates "
              "(cargo-test-gate.sh, RUNNING or QUEUED)");
    EXPECT_EQ(claimant_description({"", "/r/wt", "", 7, ClaimKind::Session}),
              "a LIVE session — pid 7 — claims /r/wt, per <home>/agent-claims (the daemon's agent spawn record)");
    const std::pair<std::string, std::string> phases[] = {
        {"queued", "⛔ gate pid 9 on b is QUEUED for admission"},
        {"running", "⛔ gate pid 9 on b is COMPILING in it right now."},
        {"", "⛔ gate pid 9 on b is registered against it (phase unrecorded)."},
    };
    for (const auto& [phase, start] : phases)
        EXPECT_TRUE(gate_claim_reason({"/r/wt", phase, "b", 9}).starts_with(start)) << phase;
}

// The variable is in minutes and the result in seconds, so "10" gives 600. Unset, empty,
// non-numeric and negative values fall back to 2700 (45 minutes), while "0" switches the window
// off and yields no value.
TEST(CrewOccupancy, ActiveWindow) {
    const std::pair<std::optional<std::string>, std::optional<int64_t>> cases[] = {
        {std::nullopt, 2700}, {"", 2700}, {"0", std::nullopt}, {"10", 600}, {"soon", 2700}, {"-5", 2700},
    };
    for (const auto& [value, secs] : cases) {
        test::ScopedEnv env("TARN_REAP_ACTIVE_MINUTES", value);
        auto w = reap_active_window();
        EXPECT_EQ(w ? std::optional(w->count()) : std::nullopt, secs) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace tarn::crew
