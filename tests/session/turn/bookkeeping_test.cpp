// What the session keeps from the agent's output: output characters, the hourly token window and
// the budget stop of a goal loop, served models, touched folders, and the round's tool calls with
// their outcomes.
#include <deque>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "session/idletables.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/turn/bookkeeping.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

// Each call builds a manager with its own empty live table, so counts, usage windows and rounds of
// one test cannot reach another.
ManagerHandle quiet_manager() {
    return session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                               std::make_shared<LiveSessions>(), "m1", "h1");
}

Json assistant(Json message) { return Json{{"type", "assistant"}, {"message", std::move(message)}}; }

// An empty id leaves the member out, which gives a call without an id, not one whose id is "".
Json tool_use(const std::string& name, Json input, const std::string& id = "") {
    Json b{{"type", "tool_use"}, {"name", name}, {"input", std::move(input)}};
    if (!id.empty()) b["id"] = id;
    return b;
}

TEST(OutputBookkeeping, OutputCharactersAndTokens) {
    // Characters are code points: "héllo" is 5, though 6 bytes in UTF-8. In the array case the
    // tool input counts as its compact JSON, {"k":1}, which is 7. The last block adds only "xy",
    // because its text is a number.
    const struct {
        const char* line;
        uint64_t chars;
    } chars[] = {
        {R"({"message": {"content": "héllo"}})", 5},
        {R"({"message": {"content": [{"type": "text", "text": "ab"}, {"type": "thinking", "thinking": "cde"},
            {"type": "tool_use", "input": {"k": 1}}, {"type": "image"}, {"text": 7, "thinking": "xy"}]}})",
         2 + 3 + 7 + 2},
        {R"({"message": {"content": 12}})", 0},
        {R"({"content": "no message"})", 0},
    };
    for (const auto& c : chars) EXPECT_EQ(assistant_output_chars(J(c.line)), c.chars) << c.line;

    // The four token members add up, 1 + 2 + 3 + 4 = 10, while "other" is ignored. The usage
    // inside the message wins, so the outer 50 is not added.
    EXPECT_EQ(assistant_usage_tokens(J(R"({"message": {"usage": {"input_tokens": 1, "output_tokens": 2,
        "cache_creation_input_tokens": 3, "cache_read_input_tokens": 4, "other": 100}}, "usage": {"input_tokens": 50}})")),
              10u);
    // Without usage in the message the outer one is read, and a negative count adds nothing.
    EXPECT_EQ(assistant_usage_tokens(J(R"({"message": {}, "usage": {"input_tokens": 50, "output_tokens": -3}})")), 50u);
    // The sum stops at the largest uint64_t. Wrapping would turn a huge usage into 4 and slip
    // under any budget.
    EXPECT_EQ(assistant_usage_tokens(J(R"({"message": {"usage": {"input_tokens": 18446744073709551615,
        "output_tokens": 5}}})")),
              std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(assistant_usage_tokens(J(R"({"message": {}})")), 0u);

    // The characters go to the idle edge's count.
    auto m = quiet_manager();
    assistant_line_keep(*m, "s1", std::nullopt, J(R"({"message": {"content": "abc"}})"), 1000);
    assistant_line_keep(*m, "s1", std::nullopt, J(R"({"message": {"content": [{"type": "text", "text": "de"}]}})"), 1000);
    // Two lines of one session add up, 3 + 2, whether the content is a plain string or a list of
    // blocks.
    EXPECT_EQ(m->idle.auto_summary.get("s1")->outputChars, 5u);
}

// The sum returned covers entries up to one hour old, and older ones are removed as new usage is
// added.
TEST(OutputBookkeeping, TheWindowHoldsOneHour) {
    UsageWindow w;
    // Ten windows after zero, so subtracting an hour from the clock stays positive. The case of a
    // small clock is tested separately below.
    const uint64_t t0 = 10 * kUsageWindowMs;
    EXPECT_EQ(usage_window_add(w, t0, 900'000), 900'000u);
    EXPECT_EQ(usage_window_add(w, t0 + kUsageWindowMs, 10), 900'010u);  // exactly an hour old still counts
    // At one hour and 60 seconds the first entry is too old, which leaves the 10. Adding 0 tokens
    // only moves the clock on.
    EXPECT_EQ(usage_window_add(w, t0 + kUsageWindowMs + 60'000, 0), 10u);
    // The old pair was pruned and the zero was not stored, so just the pair holding 10 remains.
    EXPECT_EQ(w.pairs.size(), 1u);
    // Early clocks prune nothing rather than wrapping below zero.
    UsageWindow early;
    EXPECT_EQ(usage_window_add(early, 5, 7), 7u);
    EXPECT_EQ(usage_window_add(early, 1000, 1), 8u);
}

// Thousands are rounded to whole numbers, 1500 giving "2k". Millions keep one decimal unless it is
// zero: 2460000 becomes "2.5M", but 2000000 is "2M".
TEST(OutputBookkeeping, BudgetLabels) {
    const std::pair<uint64_t, const char*> cases[] = {
        {999, "999"},  {1'500, "2k"},       {250'000, "250k"},   {2'000'000, "2M"},
        {2'500'000, "2.5M"}, {2'460'000, "2.5M"}, {2'440'000, "2.4M"},
    };
    for (const auto& [b, want] : cases) EXPECT_EQ(token_budget_label(b), want) << b;
    EXPECT_EQ(token_budget_reason(250'000), "token budget (250k tokens/hour)");
}

// A temporary project with one session's loop folder. The files are written as given, with no JSON
// check, so tests can also store broken ones.
struct LoopFolder {
    test::TempDir dir;
    std::string sid = "s1";
    std::filesystem::path loop() { return session_loop_dir(dir.path(), sid); }
    void config(std::string_view text) {
        // The folders are created on each write, so config() also works before the loop folder
        // exists and after a test has removed it.
        std::filesystem::create_directories(loop());
        test::write_file(loop() / "loop.config.json", text);
    }
    void state(std::string_view text) {
        std::filesystem::create_directories(loop());
        test::write_file(loop() / "loop-state.json", text);
    }
    Json usage(uint64_t n) { return J(("{\"message\": {\"usage\": {\"input_tokens\": " + std::to_string(n) + "}}}").c_str()); }
};

// Usage is summed across lines. The stop comes with the line that takes the sum above the budget,
// and is written to the loop's state file.
TEST(OutputBookkeeping, AnOverspentGoalLoopIsStopped) {
    LoopFolder f;
    f.config(R"({"budget": {"max_tokens_per_hour": 250000}})");
    f.state(R"({"active": true, "engine": "goal", "phase": "running"})");
    auto m = quiet_manager();
    const std::string dir = f.dir.path().string();
    const uint64_t t = 50 * kUsageWindowMs;

    // Reaching the budget exactly is not over it.
    assistant_line_keep(*m, f.sid, dir, f.usage(250'000), t);
    // The state is read back from disk: at 250000 of 250000 the loop must still be active.
    EXPECT_EQ(json_bool(*loop_state_read(dir, f.sid), "active"), true);

    ::testing::internal::CaptureStderr();
    // One more token a millisecond later is in the same window: 250000 + 1 = 250001, which is
    // over.
    assistant_line_keep(*m, f.sid, dir, f.usage(1), t + 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto state = loop_state_read(dir, f.sid);
    EXPECT_EQ(json_bool(*state, "active"), false);
    EXPECT_EQ(json_str(*state, "phase"), "gave_up");
    EXPECT_EQ(json_str(*state, "gave_up_reason"), "token budget (250k tokens/hour)");
    EXPECT_TRUE(json_u64(*state, "ended_at"));
    EXPECT_NE(err.find("[tarnkit:loop] budget hard-stop s1: token budget (250k tokens/hour) — rolling-hour "
                              "usage 250001 > 250000\n"),
              std::string::npos)
        << err;
}

// Each case breaks one condition for the stop: another engine, an inactive loop, a budget of zero,
// a budget given as a string, a config that does not parse, and no config at all. The 1000 tokens
// sent would exceed a budget of 10 in all of them.
TEST(OutputBookkeeping, NoBudgetOrNoGoalLoopStopsNothing) {
    const struct {
        const char* config;
        const char* state;
    } cases[] = {
        {R"({"budget": {"max_tokens_per_hour": 10}})", R"({"active": true, "engine": "other"})"},
        {R"({"budget": {"max_tokens_per_hour": 10}})", R"({"active": false, "engine": "goal"})"},
        {R"({"budget": {"max_tokens_per_hour": 0}})", R"({"active": true, "engine": "goal"})"},
        {R"({"budget": {"max_tokens_per_hour": "10"}})", R"({"active": true, "engine": "goal"})"},
        {R"({"budget": )", R"({"active": true, "engine": "goal"})"},
        {nullptr, R"({"active": true, "engine": "goal"})"},
    };
    for (const auto& c : cases) {
        LoopFolder f;
        // A null config means the file is not written at all, as opposed to written with bad
        // content.
        if (c.config) f.config(c.config);
        f.state(c.state);
        auto m = quiet_manager();
        ::testing::internal::CaptureStderr();
        assistant_line_keep(*m, f.sid, f.dir.path().string(), f.usage(1'000), 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Compared as text, so even a rewrite with the same meaning would be noticed.
        EXPECT_EQ(test::read_file(f.loop() / "loop-state.json"), c.state) << (c.config ? c.config : "no config");
        EXPECT_EQ(err.find("hard-stop"), std::string::npos);
    }
    // Only a plain session id names a loop folder.
    LoopFolder f;
    f.config(R"({"budget": {"max_tokens_per_hour": 10}})");
    EXPECT_EQ(loop_token_budget(f.dir.path(), "s1"), 10u);
    // This path would lead to the same folder as "s1" and find the budget of 10. It is refused for
    // the form of the id, before the file matters.
    EXPECT_EQ(loop_token_budget(f.dir.path(), "s1/../s1"), std::nullopt);
}

// The budget is read again only when the file changes: each change (in place with the same size,
// replaced, removed) must still be seen, also once the file is old enough to be trusted unread.
TEST(OutputBookkeeping, TheBudgetFollowsEveryChangeOfItsFile) {
    LoopFolder f;
    // The wait lets the file's last change lie far enough back for a kept value to be used without
    // reading again. Without it only the fresh-file path would be tested.
    const auto aged = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
    f.config(R"({"budget": {"max_tokens_per_hour": 10}})");
    aged();
    EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 10u);
    // The second question has the same answer when the file has not changed.
    EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 10u);
    f.config(R"({"budget": {"max_tokens_per_hour": 20}})");  // same size, rewritten in place
    // Asked right after the rewrite. "10" and "20" have the same length, so the size alone cannot
    // show this change.
    EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 20u);
    aged();
    EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 20u);
    test::write_file(f.loop() / "next.json", R"({"budget": {"max_tokens_per_hour": 300}})");
    // The rename puts a different file under the same name, as programs do that write a new file
    // and swap it in.
    std::filesystem::rename(f.loop() / "next.json", f.loop() / "loop.config.json");
    EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 300u);
    std::filesystem::remove(f.loop() / "loop.config.json");
    // A removed file means no budget; the last known 300 must not live on.
    EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), std::nullopt);
}

// The goal the intent job reads is kept beside the budget: `task`, else `until`, trimmed, and
// every change of the file is seen, by the look that asks the disk and by the one that asks no one.
TEST(OutputBookkeeping, TheGoalIsKeptAndFollowsItsFile) {
    struct Case {
        const char* config;
        std::optional<std::string> goal;
    };
    // A blank task gives way to `until`, and a task that is not a string counts as missing. JSON
    // that is not an object, or not JSON, yields no goal.
    const Case cases[] = {
        {R"({"task": "  ship it  ", "until": "tests pass"})", "ship it"},
        {R"({"task": "   ", "until": " tests pass "})", "tests pass"},
        {R"({"task": 7, "budget": {"max_tokens_per_hour": 10}})", std::nullopt},
        {R"(["task"])", std::nullopt},
        {"not json", std::nullopt},
    };
    LoopFolder f;
    EXPECT_EQ(loop_goal_text(f.dir.path(), f.sid), std::nullopt);
    for (const auto& c : cases) {
        f.config(c.config);
        EXPECT_EQ(loop_goal_text(f.dir.path(), f.sid), c.goal) << c.config;
        // Watched here, so the kept goal stands without a look at the disk until the file changes.
        auto kept = loop_goal_text_kept(f.dir.path(), f.sid);
        // Two levels of optional: the outer one says whether a kept answer can be given at all,
        // the inner one is the goal, which may itself be absent.
        ASSERT_TRUE(kept) << c.config;
        EXPECT_EQ(*kept, c.goal) << c.config;
    }
    // A change in place, of the same size: the look that asks no one sends the reader to the disk
    // rather than give the goal it kept.
    f.config(R"({"task": "first"})");
    EXPECT_EQ(loop_goal_text(f.dir.path(), f.sid), "first");
    f.config(R"({"task": "later"})");
    const auto after = loop_goal_text_kept(f.dir.path(), f.sid);
    // Both outcomes are right, depending on whether the change has been noticed yet: no kept
    // answer, or the new goal. What must not come back is "first".
    EXPECT_TRUE(!after || *after == "later");
    EXPECT_EQ(loop_goal_text(f.dir.path(), f.sid), "later");
    EXPECT_EQ(loop_goal_text(f.dir.path(), "s1/../s1"), std::nullopt);
}

// A loop folder made after the first question is seen, whether its folders can be watched or must
// be looked at on every question (a link on the way to them).
TEST(OutputBookkeeping, TheBudgetFollowsALoopFolderMadeLater) {
    // The test runs once with plain folders and once with .tarnkit as a symbolic link to another
    // folder, expecting the same answers from both.
    for (bool linked : {false, true}) {
        LoopFolder f;
        if (linked) {
            std::filesystem::create_directories(f.dir / "elsewhere");
            std::filesystem::create_directory_symlink(f.dir / "elsewhere", f.dir / ".tarnkit");
        }
        // Asked before the loop folder exists, so this missing answer could be kept. The budget
        // written next has to replace it.
        EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), std::nullopt) << linked;
        f.config(R"({"budget": {"max_tokens_per_hour": 10}})");
        EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 10u) << linked;
        f.config(R"({"budget": {"max_tokens_per_hour": 70}})");
        EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 70u) << linked;
        // Deletes only this session's folder. config() then makes it again, so the budget has to
        // be found in a folder that disappeared and came back.
        std::filesystem::remove_all(f.dir / ".tarnkit" / f.sid);
        EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), std::nullopt) << linked;
        f.config(R"({"budget": {"max_tokens_per_hour": 5}})");
        EXPECT_EQ(loop_token_budget(f.dir.path(), f.sid), 5u) << linked;
    }
}

TEST(OutputBookkeeping, ServedModelsMostRecentFirst) {
    auto m = quiet_manager();
    // servedModels is set only when the list has changed, so an empty result means there is
    // nothing to write.
    const auto model = [&](const char* name) {
        return assistant_line_keep(*m, "s1", std::nullopt, assistant(Json{{"model", name}}), 1).servedModels;
    };
    EXPECT_EQ(model(" m1 "), J(R"(["m1"])"));
    // m1 is already at the front. The placeholder name "<synthetic>" and the empty name below are
    // not recorded at all.
    EXPECT_EQ(model("m1"), std::nullopt);
    EXPECT_EQ(model("<synthetic>"), std::nullopt);
    EXPECT_EQ(model(""), std::nullopt);
    EXPECT_EQ(model("m2"), J(R"(["m2", "m1"])"));
    // A known model moves to the front and is not listed twice.
    EXPECT_EQ(model("m1"), J(R"(["m1", "m2"])"));

    Json list = Json::array();
    for (int i = 0; i < 10; ++i) served_models_push(list, "n" + std::to_string(i));
    // Ten names pushed, eight kept: n0 and n1 have fallen off the end.
    EXPECT_EQ(list, J(R"(["n9", "n8", "n7", "n6", "n5", "n4", "n3", "n2"])"));
    // Moving n5 from the middle changes the order, so the push returns true although the list
    // holds the same names.
    EXPECT_TRUE(served_models_push(list, "n5"));
    EXPECT_EQ(list, J(R"(["n5", "n9", "n8", "n7", "n6", "n4", "n3", "n2"])"));
}

// Folders come from path members of tool inputs and from words of shell commands, relative to the
// session's folder. Path members are taken as they stand, words only if they exist on disk.
TEST(OutputBookkeeping, TouchedFoldersFromToolInputs) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    std::filesystem::create_directories(dir.path() / "src" / "net");
    // The one file that exists. src/a, lib/y and docs/guide are never created, yet they are
    // expected, because they come from path members.
    test::write_file(dir.path() / "src" / "net" / "io.c", "");
    const Json content = Json::array({
        tool_use("Edit", {{"file_path", d + "/src/a/x.c"}}),
        tool_use("Read", {{"file_path", "/elsewhere/x.c"}, {"path", "lib/y/"}}),  // outside: the next member
        tool_use("Apply", {{"changes", {{"top.c", 1}, {"docs/guide/a.md", 2}}}}),
        tool_use("Bash", {{"command", "cc -Isrc/inc 'src/net/io.c' -o out/bin"}}),  // only the word that exists
        tool_use("Bash", {{"command", "curl https://host/src/net/io.c src/gone/x.c"}}),
        tool_use("Bash", {{"command", "cat ../src/net/io.c src/*/io.c $HOME/src/net/io.c"}}),
        tool_use("Read", {{"file_path", "README.md"}}),
        Json{{"type", "text"}, {"text", "src/net/io.c"}},
        Json{{"type", "tool_use"}, {"name", "X"}, {"input", "src/net/io.c"}},
    });
    // In order of first appearance. top.c and README.md lie in the root and name no folder. URLs
    // and words with "..", "*" or "$" are passed over, as are text blocks and inputs that are not
    // objects.
    EXPECT_EQ(tool_touched_dirs(content, d), (std::vector<std::string>{"src/a", "lib/y", "docs/guide", "src/net"}));

    // Only six path-like words are probed, whatever follows them.
    std::string command = "ls";
    // Six words that look like paths but do not exist use up the limit, so the existing seventh
    // added below is not found either. This bounds the disk lookups a long command can cause.
    for (int i = 0; i < 6; ++i) command += " no/" + std::to_string(i);
    EXPECT_TRUE(tool_touched_dirs(Json::array({tool_use("Bash", {{"command", command}})}), d).empty());
    command += " src/net/io.c";
    EXPECT_TRUE(tool_touched_dirs(Json::array({tool_use("Bash", {{"command", command}})}), d).empty());
}

TEST(OutputBookkeeping, TheMostFrequentFolderIsWrittenWhenItChanges) {
    // Counts after each push: b leads 2 to 1, then a ties at 2, then b leads 3 to 2, then 4 to 3.
    // The last push leaves the winner as it was, so nothing is returned.
    std::deque<std::string> q;
    EXPECT_EQ(touched_dirs_push(q, {"a", "b", "b"}), "b");
    EXPECT_EQ(touched_dirs_push(q, {"a"}), "a");  // a tie goes to the label nearer the front
    EXPECT_EQ(touched_dirs_push(q, {"b"}), "b");
    EXPECT_EQ(touched_dirs_push(q, {"b", "a"}), std::nullopt);
    // Only the last eight count.
    std::deque<std::string> r;
    // Four old and five new labels make nine, so one old label drops out and "new" leads 5 to 3.
    touched_dirs_push(r, {"old", "old", "old", "old"});
    EXPECT_EQ(touched_dirs_push(r, {"new", "new", "new", "new", "new"}), "new");
    EXPECT_EQ(r.size(), 8u);

    // Through the line: the folder named by most calls.
    test::TempDir dir;
    const std::string d = dir.path().string();
    auto m = quiet_manager();
    const Json line = assistant(Json{{"content", Json::array({tool_use("Edit", {{"file_path", "src/a/x.c"}}),
                                                              tool_use("Edit", {{"file_path", "src/a/y.c"}}),
                                                              tool_use("Read", {{"file_path", "lib/z.c"}})})}});
    EXPECT_EQ(assistant_line_keep(*m, "s1", d, line, 1).touching, "src/a");
    // The same line again leaves src/a in front, and an unchanged winner is not reported a second
    // time.
    EXPECT_EQ(assistant_line_keep(*m, "s1", d, line, 1).touching, std::nullopt);
    // Without a session folder paths cannot be made relative, so no folder is reported.
    EXPECT_EQ(assistant_line_keep(*m, "s2", std::nullopt, line, 1).touching, std::nullopt);
}

// The first usable member gives the detail. A blank command passes on to cmd, and a url that is
// not a string passes on to prompt. A list is joined with blanks, its non-strings left out:
// ["git", 3, "status"] becomes "git status".
TEST(OutputBookkeeping, ToolCallDetails) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"command": "make -j2", "file_path": "a.c"})", "make -j2"},
        {R"({"command": "  ", "cmd": ["git", 3, "status"]})", "git status"},
        {R"({"cmd": [" "], "file_path": "a.c"})", "a.c"},
        {R"({"pattern": "TODO", "path": "src"})", "src"},
        {R"({"url": 5, "prompt": "summarise"})", "summarise"},
        {R"({"argv": ["x"]})", "x"},
        {R"({"other": "y"})", ""},
        {R"("plain")", ""},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(tool_call_detail(J(input)), want) << input;
}

// An assistant line adds its calls as pending, and later user lines settle them by id. tools and
// toolIds run in parallel, so index i means the same call in both.
TEST(OutputBookkeeping, TheRoundKeepsToolCallsAndTheirOutcomes) {
    auto m = quiet_manager();
    using Status = UserRound::ToolCall::Status;
    const Json first = assistant(Json{
        {"content", Json::array({Json{{"type", "text"}, {"text", "Looking."}}, tool_use("Bash", {{"command", "ls"}}, "t1"),
                                 Json{{"type", "text"}, {"text", "  "}}, Json{{"type", "tool_use"}, {"input", {}}},
                                 tool_use("Read", {{"file_path", "a.c"}}, "t2")})}});
    assistant_line_keep(*m, "s1", std::nullopt, first, 1);
    auto round = m->tables.user_rounds.get("s1");
    ASSERT_TRUE(round);
    // The second text block is blank and does not replace "Looking.".
    EXPECT_EQ(round->lastText, "Looking.");
    // The call without a name is kept as "tool" with an empty detail, and its missing id becomes
    // "" in toolIds to keep both lists the same length.
    EXPECT_EQ(round->tools, (std::deque<UserRound::ToolCall>{
                                {"Bash", "ls", Status::pending}, {"tool", "", Status::pending}, {"Read", "a.c", Status::pending}}));
    EXPECT_EQ(round->toolIds, (std::deque<std::string>{"t1", "", "t2"}));

    // Feeds one user line to the session and returns the status of every call afterwards, so the
    // results of successive lines build on each other.
    const auto results = [&](const char* content) {
        user_line_keep(*m, "s1", Json{{"type", "user"}, {"message", {{"content", J(content)}}}});
        std::vector<Status> out;
        const auto now = m->tables.user_rounds.get("s1");
        for (const auto& t : now->tools) out.push_back(t.status);
        return out;
    };
    // t2 has failed. The unknown id "nope" settles nothing and does not fall back to a pending
    // call.
    EXPECT_EQ(results(R"([{"type": "tool_result", "tool_use_id": "t2", "is_error": true},
                          {"type": "tool_result", "tool_use_id": "nope"}])"),
              (std::vector<Status>{Status::pending, Status::pending, Status::failed}));
    // The empty id settles Bash, the first pending call. The result with no id at all settles
    // none, so the unnamed call stays pending. The string "true" is not an error, so t1 stays ok.
    EXPECT_EQ(results(R"([{"type": "tool_result", "tool_use_id": ""}, {"type": "tool_result"},
                          {"type": "tool_result", "tool_use_id": "t1", "is_error": "true"}])"),
              (std::vector<Status>{Status::ok, Status::pending, Status::failed}))
        << "an empty id settles the first pending call; is_error must be the value true";

    // A session without a round gets none from a user line.
    user_line_keep(*m, "s2", Json{{"message", {{"content", J(R"([{"type": "tool_result", "tool_use_id": "x"}])")}}}});
    EXPECT_FALSE(m->tables.user_rounds.has("s2"));
}

// Pushing 401 calls drops the oldest from tools and toolIds together and counts it in
// toolsDropped. If only one list shrank, later results would settle the wrong call.
TEST(OutputBookkeeping, TheRoundKeepsTheLast400ToolCalls) {
    UserRound round;
    Json content = Json::array();
    for (int i = 0; i < 401; ++i) content.push_back(tool_use("Bash", {{"command", std::to_string(i)}}, "t" + std::to_string(i)));
    round_note_assistant(round, content);
    ASSERT_EQ(round.tools.size(), 400u);
    ASSERT_EQ(round.toolIds.size(), 400u);
    EXPECT_EQ(round.tools.front().detail, "1");
    EXPECT_EQ(round.toolIds.front(), "t1");
    EXPECT_EQ(round.toolsDropped, 1u);
    // A result for the dropped call t0 finds no match and must leave the 400 others pending.
    round_note_results(round, J(R"([{"type": "tool_result", "tool_use_id": "t0"}])"));
    for (const auto& t : round.tools) EXPECT_EQ(t.status, UserRound::ToolCall::Status::pending);
}

}  // namespace
}  // namespace tarn::session
