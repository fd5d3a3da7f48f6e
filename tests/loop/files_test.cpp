// The loop's files and shared readings: the goal prompt, durability, oracle scope, the account
// block and the state's read-modify-write.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "loop/files.hpp"
#include "platform/files.hpp"
#include "session/loophook/state.hpp"
#include "support/testing.hpp"

namespace tarn::loop {
namespace {

namespace fs = std::filesystem;
using test::J;
using O = std::optional<std::string>;

// Checks the small functions that loop code shares, in two groups. The goal prompt, the oracle
// readings, durability and the turn limit are plain functions, tested with tables of inputs and
// results. The account block and the loop state live in files under a temporary home or project,
// and those tests look at what is on disk as well as at what is returned. Both files are changed
// by reading, deciding and writing back, so the tests also cover concurrent writers, damaged
// content and leftover files.
TEST(LoopFiles, GoalPrompt) {
    // The sentence expected whenever an oracle is given, shared by the cases below.
    const std::string verify =
        "Verify by running `make test` at the end of every turn and pasting its output; it must succeed (exit 0 / no "
        "pending work).";
    // Each part appears only if it has text after trimming, so blank and absent inputs behave
    // alike. The general "Done when the task is fully complete" sentence is used when a task has
    // neither criteria nor oracle. A limit of 0 is written as 20 turns.
    struct Case {
        O task, until, oracle;
        uint64_t limit;
        std::string want;
    } cases[] = {
        {"  fix it ", O{}, O{}, 5,
         "fix it Done when the task is fully complete and you have shown the evidence that proves it. Or stop after 5 "
         "turns."},
        {"fix it", O{}, "make test", 0, "fix it " + verify + " Or stop after 20 turns."},
        {"   ", "tests pass", "make test", 3, "Done when: tests pass. " + verify + " Or stop after 3 turns."},
        {"   ", O{}, "make test", 3, verify + " Or stop after 3 turns."},
        {O{}, "it ships", " ", 7, "Done when: it ships. Or stop after 7 turns."},
        {O{}, O{}, O{}, 1, "Or stop after 1 turns."},
    };
    for (const auto& c : cases) EXPECT_EQ(loop_goal_prompt(c.task, c.until, c.oracle, c.limit), c.want);
}

TEST(LoopFiles, OracleScopeAndDurability) {
    struct Case {
        O oracle;
        // An explicit session beats --mine. In "--session --mine" the next word is a flag and not
        // a value, so --mine decides and gives "me". An empty "--session=" gives no scope.
        O scope;
        // The first word must be exactly "tarn", so a full path or a capital letter fails, while
        // repeated blanks and tabs between words are fine. Scope does not depend on this: "Tarn
        // issue pending --mine" is not recognised, yet still has scope "me".
        bool pending;
    } cases[] = {
        {"tarn issue pending --session=abc --mine", "abc", true},
        {"tarn issue pending --session --mine", "me", true},
        {"tarn issue pending --session other", "other", true},
        {"tarn issue pending --session=", O{}, true},
        {"/usr/bin/tarn issue pending", O{}, false},
        {"tarn  issue\tpending", O{}, true},
        {"Tarn issue pending --mine", "me", false},
        {"npm test", O{}, false},
        {O{}, O{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oracle_session_scope(c.oracle, "me"), c.scope) << c.oracle.value_or("(none)");
        EXPECT_EQ(oracle_is_issue_pending(c.oracle), c.pending) << c.oracle.value_or("(none)");
    }
    // A boolean `durable` decides in either direction. Without one, the loop is durable when its
    // oracle is the pending-issues command. The string "yes" is not a boolean and is ignored.
    EXPECT_FALSE(loop_is_durable(J(R"({"oracle":"npm test"})")));
    EXPECT_TRUE(loop_is_durable(J(R"({"oracle":"npm test","durable":true})")));
    EXPECT_TRUE(loop_is_durable(J(R"({"oracle":"tarn issue pending"})")));
    EXPECT_FALSE(loop_is_durable(J(R"({"oracle":"tarn issue pending","durable":false})")));
    EXPECT_FALSE(loop_is_durable(J(R"({"durable":"yes"})")));
    // A negative limit is unusable and becomes 20, but 0 is returned unchanged, so callers must
    // handle it themselves.
    EXPECT_EQ(loop_max_iterations(J(R"({"max_iterations":-1})")), 20u);
    EXPECT_EQ(loop_max_iterations(J(R"({"max_iterations":0})")), 0u);
}

TEST(LoopFiles, AccountBlockCountsOnlyInsideSixHours) {
    test::TempDir home;
    const uint64_t now = 1'000'000'000'000ULL;
    EXPECT_FALSE(account_block_read(home.path(), now));
    auto marker = [&](const std::string& body) { test::write_file(account_block_path(home.path()), body); };
    marker(fmt::format(R"({{"until_ms":{},"reason":"  Error 429  "}})", now + 60'000));
    // The end time comes back unchanged and the reason is trimmed.
    EXPECT_EQ(account_block_read(home.path(), now), std::make_pair(now + 60'000, std::string("Error 429")));
    // Exactly six hours ahead is still accepted, and a blank reason is replaced by a general
    // sentence. Seven hours, below, is beyond the limit and the marker is ignored.
    marker(fmt::format(R"({{"until_ms":{},"reason":" "}})", now + 6 * 3'600'000ULL));
    EXPECT_EQ(account_block_read(home.path(), now)->second, "the account is rate limited");
    marker(fmt::format(R"({{"until_ms":{}}})", now + 7 * 3'600'000ULL));
    EXPECT_FALSE(account_block_read(home.path(), now));
    // A block ending at this very moment is already over.
    marker(fmt::format(R"({{"until_ms":{}}})", now));
    EXPECT_FALSE(account_block_read(home.path(), now));
    // A half-written marker reads as no block, so damage to the file cannot stop the loop.
    marker("{torn");
    EXPECT_FALSE(account_block_read(home.path(), now));
}

TEST(LoopFiles, AccountBlockPublishKeepsTheLaterEnd) {
    test::TempDir home;
    const uint64_t now = 1'000'000'000'000ULL;
    // Reads the raw file instead of calling account_block_read, which would hide a stored end that
    // lies outside its window.
    auto until = [&] { return J(test::read_file(account_block_path(home.path())).c_str())["until_ms"].get<uint64_t>(); };
    struct Case {
        std::optional<std::string> before;  // the marker already there
        // `want` is checked against both the returned end and the stored one. A live marker at now
        // + 9,000 beats a proposal of now + 5,000, and the caller is told the later time.
        uint64_t proposed, want;
    } cases[] = {
        {std::nullopt, now + 5'000, now + 5'000},
        {fmt::format(R"({{"until_ms":{}}})", now + 1'000), now + 5'000, now + 5'000},
        {fmt::format(R"({{"until_ms":{}}})", now + 9'000), now + 5'000, now + 9'000},
        // A marker past the six-hour window, or one already over, does not hold a new one back.
        {fmt::format(R"({{"until_ms":{}}})", now + 7 * 3'600'000ULL), now + 5'000, now + 5'000},
        {fmt::format(R"({{"until_ms":{}}})", now - 1), now + 5'000, now + 5'000},
        {std::string("{torn"), now + 5'000, now + 5'000},
    };
    for (const auto& c : cases) {
        // Starts each case without the marker that the previous case published.
        std::filesystem::remove(account_block_path(home.path()));
        if (c.before) test::write_file(account_block_path(home.path()), *c.before);
        auto kept = account_block_publish(home.path(), c.proposed, "429", "s1", now);
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(*kept, c.want) << c.before.value_or("none");
        EXPECT_EQ(until(), c.want) << c.before.value_or("none");
    }

    // Sessions faulting together: whatever the order, the latest end survives.
    std::filesystem::remove(account_block_path(home.path()));
    std::vector<std::thread> threads;
    for (uint64_t i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The formula mixes the order, so a later call often proposes an earlier end: for i =
            // 0, k = 14 gives now + 2,540 and k = 15 gives now + 1,050. All proposals are live, so
            // none may be discarded for its age.
            for (uint64_t k = 0; k < 20; ++k)
                ASSERT_TRUE(account_block_publish(home.path(), now + 1'000 + ((i * 37 + k * 11) % 160) * 10, "429",
                                                  fmt::format("s{}", i), now));
        });
    for (auto& t : threads) t.join();
    // Repeats the same formula in one thread to find the largest proposal. If reading and writing
    // the marker were not one locked step, a slower writer could replace that value with a smaller
    // one.
    uint64_t want = 0;
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t k = 0; k < 20; ++k) want = std::max(want, now + 1'000 + ((i * 37 + k * 11) % 160) * 10);
    EXPECT_EQ(until(), want);
}

TEST(LoopFiles, StateUpdateKeepsOrderLeavesNonObjectsAndSkipsNoLoop) {
    test::TempDir project;
    // With no state file the result is empty and nothing is created, so an update cannot bring a
    // loop into being.
    EXPECT_FALSE(loop_state_update(project.path(), "s1", [](Json& s) { s["x"] = 1; }));
    EXPECT_FALSE(fs::exists(loop_state_path(project.path(), "s1")));

    fs::create_directories(loop_state_path(project.path(), "s1").parent_path());
    fs::create_directories(loop_state_path(project.path(), "s2").parent_path());
    test::write_file(loop_state_path(project.path(), "s1"), R"({"active":true,"phase":"running","next_rekick_at":5})");
    // The outer optional tells whether there was a state to update, and the inner result whether
    // the update succeeded; both have to be checked.
    auto r = loop_state_update(project.path(), "s1", [](Json& s) {
        s["phase"] = "done";
        loop_clear_deferred(s);
        s["new"] = 1;
    });
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message;
    // Existing keys keep their places and new ones go to the end. Clearing the deferral removed
    // next_rekick_at and added quiet_turns, which therefore stands before "new".
    EXPECT_EQ(test::keys_of(*session::loop_state_read(project.path(), "s1")),
              (std::vector<std::string>{"active", "phase", "quiet_turns", "new"}));
    // The write went through a rename: no temporary is left beside the state (only its lock file).
    size_t files = 0;
    for (auto& e : fs::directory_iterator(loop_state_path(project.path(), "s1").parent_path()))
        if (e.path() != plat::shared_file_lock_path(loop_state_path(project.path(), "s1"))) ++files;
    EXPECT_EQ(files, 1u);

    // Valid JSON, but not an object. The file counts as present, yet the callback is not run,
    // since assigning keys to an array would throw, and the content stays as it was.
    test::write_file(loop_state_path(project.path(), "s2"), "[]");
    bool called = false;
    ASSERT_TRUE(loop_state_update(project.path(), "s2", [&](Json&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(*session::loop_state_read(project.path(), "s2"), Json::array());
}

}  // namespace
}  // namespace tarn::loop
