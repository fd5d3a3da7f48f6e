// Workflow files, the run journal, execution and the JSON operations, on real folders: parsing
// edge cases and the written form, names that would leave the workflows folder, the checks of a
// new workflow, journal replace/trim/clip/repair, the in-flight marker, escalation, the step
// runner's time-out and output window, and the engine's paging.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "issue/storage/store.hpp"
#include "issue/workflows/definition.hpp"
#include "issue/workflows/command.hpp"
#include "issue/workflows/exec.hpp"
#include "issue/workflows/runs.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;
using test::J;

void put_workflow(const fs::path& root, const std::string& file, const std::string& text) {
    fs::create_directories(workflows_dir(root));
    test::write_file(workflows_dir(root) / file, text);
}

void age(const fs::path& p, int64_t minutes) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

WorkflowSpec spec_of(const std::string& name, std::vector<std::string> runs) {
    WorkflowSpec s;
    s.name = name;
    WorkflowJob job{"run", {}};
    for (auto& r : runs) job.steps.push_back({std::move(r), std::nullopt});
    s.jobs.push_back(std::move(job));
    return s;
}

// A step runner that answers from the command text: "fail N" exits N, "hang" times out.
StepOutcome scripted(const fs::path&, const std::string& run, const std::optional<std::string>&) {
    StepOutcome o;
    o.stdout_text = "out of " + run + "\n";
    if (run == "hang") o.timed_out = true;
    else if (run.starts_with("fail ")) o.exit_code = std::stoi(run.substr(5)), o.stderr_text = "boom\n";
    else o.exit_code = 0;
    return o;
}

RunContext scripted_ctx() {
    RunContext ctx;
    ctx.step_runner = scripted;
    return ctx;
}

TEST(WorkflowFile, ParseEdgeCases) {
    struct Case {
        const char* text;
        const char* json;  // workflow_json of the parse, or "null" for no workflow
    };
    const Case cases[] = {
        // `on` stays the word; an empty dispatch value sets it; idle false does not.
        {"name: a\non:\n  workflow_dispatch:\n  idle: false\njobs:\n  j:\n    steps:\n      - run: x\n",
         R"({"name":"a","on":{"workflow_dispatch":true},"jobs":{"j":{"steps":[{"run":"x"}]}},"session":null})"},
        {"name: a\non:\n  idle:\n", R"({"name":"a","on":{"idle":true},"jobs":{},"session":null})"},
        // Only a mapping with a non-empty string cron counts.
        {"name: a\non:\n  schedule:\n    - cron: ''\n    - cron: 0 * * * *\n    - plain\n",
         R"({"name":"a","on":{"schedule":[{"cron":"0 * * * *"}]},"jobs":{},"session":null})"},
        // A job whose steps all lack a run disappears; a named step keeps its name; enabled false only.
        {"name: a\nenabled: false\nsession: s9\njobs:\n  gone:\n    steps:\n      - run: ''\n      - name: n\n  "
         "kept:\n    steps:\n      - name: lbl\n        run: echo\n",
         R"({"name":"a","jobs":{"kept":{"steps":[{"name":"lbl","run":"echo"}]}},"session":"s9","enabled":false})"},
        {"name: a\nenabled: 'false'\n", R"({"name":"a","jobs":{},"session":null})"},
        {"name: 12\n", "null"},
        {"jobs: {}\n", "null"},
        {"name: a\n---\nname: b\n", "null"},
        {"name: [a\n", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        auto spec = workflow_parse(c.text);
        EXPECT_EQ(spec ? workflow_json(*spec) : Json(nullptr), J(c.json)) << c.text;
    }
}

TEST(WorkflowFile, WrittenFormReadsBackInKeyOrder) {
    test::TempDir root;
    WorkflowSpec s = spec_of("w", {"echo \"quoted\" 'and' <angle>: yes", "true"});
    s.jobs.front().steps.front().name = "first";
    s.session = "s1";
    s.enabled = false;
    s.on = WorkflowTriggers{{"0 2 * * *"}, true, "ops", {"ready"}, true};
    ASSERT_TRUE(workflow_write(root.path(), s));
    const auto back = workflow_load_one(root.path(), "w");
    ASSERT_TRUE(back);
    EXPECT_EQ(workflow_json(*back), workflow_json(s));
    auto doc = yaml_documents_parse(test::read_file(workflow_file_path(root.path(), "w")));
    ASSERT_TRUE(doc && doc->size() == 1);
    EXPECT_EQ(test::keys_of(doc->front()), (std::vector<std::string>{"name", "session", "enabled", "on", "jobs"}));
    EXPECT_EQ(test::keys_of(doc->front()["on"]),
              (std::vector<std::string>{"schedule", "workflow_dispatch", "channel", "issue", "idle"}));
    // The JSON form orders the triggers its own way and leaves `enabled` out for an active workflow.
    EXPECT_EQ(test::keys_of(workflow_json(s)["on"]),
              (std::vector<std::string>{"schedule", "workflow_dispatch", "idle", "channel", "issue"}));
    // No job at all is written as one empty job `run`; only the target is left, no temporary.
    ASSERT_TRUE(workflow_write(root.path(), spec_of("empty", {})));
    WorkflowSpec none;
    none.name = "none";
    ASSERT_TRUE(workflow_write(root.path(), none));
    auto none_doc = yaml_documents_parse(test::read_file(workflow_file_path(root.path(), "none")));
    EXPECT_EQ(none_doc->front()["jobs"], J(R"({"run":{"steps":[]}})"));
    for (const auto& e : fs::directory_iterator(workflows_dir(root.path())))
        EXPECT_EQ(e.path().extension(), ".yaml") << e.path();
}

TEST(WorkflowFile, ListingLoadingAndNames) {
    test::TempDir root;
    put_workflow(root.path(), "alpha.yaml", "name: alpha\n");
    put_workflow(root.path(), "beta.yml", "name: beta\non:\n  issue: [ready]\n");
    put_workflow(root.path(), "broken.yaml", "name: [\n");
    put_workflow(root.path(), "notes.txt", "name: gamma\n");
    const auto list = workflow_load(root.path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "alpha");
    EXPECT_EQ(list[1].name, "beta");
    EXPECT_EQ(workflow_trigger_label(list[1].on), "issue(ready)");
    EXPECT_TRUE(list[0].created && list[0].created->ends_with("Z"));
    // A `yml` file is its name's workflow like a `yaml` one: loaded, switched and written in place.
    auto switched = workflow_set_enabled(root.path(), "beta", false);
    ASSERT_TRUE(switched);
    EXPECT_FALSE(workflow_load_one(root.path(), "beta")->enabled);
    EXPECT_FALSE(fs::exists(workflows_dir(root.path()) / "beta.yaml"));

    // Names that would reach a file outside the folder are refused everywhere.
    fs::create_directories(root / "outside");
    test::write_file(root / "outside/x.yaml", "name: x\n");
    for (const char* bad : {"../outside/x", "", ".hidden", "a\\b", "tab\there", "a/b"}) {
        EXPECT_EQ(workflow_name_refusal("show", bad), fmt::format("workflow show: invalid name '{}'", bad));
        EXPECT_FALSE(workflow_read_text(root.path(), bad)) << bad;
        EXPECT_FALSE(workflow_remove(root.path(), bad)) << bad;
        WorkflowSpec s = spec_of(bad, {"true"});
        EXPECT_FALSE(workflow_write(root.path(), s)) << bad;
    }
    EXPECT_TRUE(fs::exists(root / "outside/x.yaml"));
    for (const char* good : {"nightly build", "a.b", "ünï", "x-1_2"}) EXPECT_FALSE(workflow_name_refusal("add", good));
}

// One workflow, one name: a file whose `name` is not its own file's is no workflow at all, so the
// verbs, the listing and the scheduler never disagree on which file a name means, and a write
// never lands in a file that holds another workflow. Hostile files are named with why.
TEST(WorkflowFile, AFileIsTheWorkflowOfItsOwnNameOnly) {
    test::TempDir root;
    const fs::path dir = workflows_dir(root.path());
    put_workflow(root.path(), "a.yaml", "name: b\non:\n  schedule:\n    - cron: \"0 1 * * *\"\n");
    put_workflow(root.path(), "b.yaml", "name: a\non:\n  schedule:\n    - cron: \"0 2 * * *\"\n");
    put_workflow(root.path(), "c.yaml", "name: c\n");
    put_workflow(root.path(), "c.yml", "name: c\njobs: {j: {steps: [{run: other}]}}\n");
    put_workflow(root.path(), "comma.yaml", ",");
    fs::create_symlink("/dev/zero", dir / "zero.yaml");
    std::vector<std::string> problems;
    const auto list = workflow_load(root.path(), &problems);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "c");
    EXPECT_TRUE(list[0].jobs.empty());
    const std::vector<std::string> expected = {
        "workflow file " + (dir / "a.yaml").string() + ": its `name` is 'b', not 'a'",
        "workflow file " + (dir / "b.yaml").string() + ": its `name` is 'a', not 'b'",
        "workflow file " + (dir / "c.yml").string() + ": " + (dir / "c.yaml").string() + " holds this name",
        "workflow file " + (dir / "comma.yaml").string() + ": unexpected text at line 1, column 1",
        "workflow file " + (dir / "zero.yaml").string() + " is a symbolic link",
    };
    ASSERT_EQ(problems.size(), expected.size()) << fmt::format("{}", fmt::join(problems, "\n"));
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(problems[i].starts_with(expected[i])) << problems[i];

    const std::string a_text = test::read_file(dir / "a.yaml"), b_text = test::read_file(dir / "b.yaml");
    EXPECT_FALSE(workflow_set_enabled(root.path(), "a", false));
    EXPECT_FALSE(workflow_set_enabled(root.path(), "b", false));
    EXPECT_FALSE(workflow_remove(root.path(), "a"));
    auto overwrite = workflow_write(root.path(), spec_of("a", {"true"}));
    ASSERT_FALSE(overwrite);
    EXPECT_EQ(overwrite.error().message, (dir / "a.yaml").string() + " holds workflow 'b', not 'a' — not overwritten");
    EXPECT_EQ(test::read_file(dir / "a.yaml"), a_text);
    EXPECT_EQ(test::read_file(dir / "b.yaml"), b_text);
    // Once the file and its name agree, the verbs reach it, and only it.
    put_workflow(root.path(), "a.yaml", "name: a\n");
    EXPECT_FALSE(workflow_set_enabled(root.path(), "a", false)->enabled);
    EXPECT_EQ(test::read_file(dir / "b.yaml"), b_text);
}

TEST(WorkflowFile, TriggerLabelsAndChecks) {
    EXPECT_EQ(workflow_trigger_label(std::nullopt), "manual");
    EXPECT_EQ(workflow_trigger_label(WorkflowTriggers{{"0 9 * * 1-5", "0 17 * * 1-5"}, false, {}, {}, true}),
              "schedule(0 9 * * 1-5, 0 17 * * 1-5) idle");
    EXPECT_EQ(workflow_trigger_label(WorkflowTriggers{{}, true, "ops", {"ready", "closed"}, false}),
              "workflow_dispatch channel(ops) issue(ready/closed)");
    const auto issue_only = workflow_check_triggers(WorkflowTriggers{{}, false, {}, {"ready"}, false});
    ASSERT_TRUE(issue_only);
    EXPECT_TRUE(issue_only->starts_with("trigger `issue` is declared, but this daemon has no firing engine"));
    EXPECT_FALSE(workflow_check_triggers(WorkflowTriggers{{}, false, {}, {"ready"}, true}));
    EXPECT_FALSE(workflow_check_triggers(std::nullopt));

    struct Case {
        const char* run;
        const char* refusal_start;  // nullptr: the step passes
    };
    const Case cases[] = {
        {"echo \"abc", "step is not valid shell and could never run: sh: 1: Syntax error: Unterminated quoted string"},
        {"if then", "step is not valid shell and could never run: "},
        {"tarn session send . \"look at <this>\"", nullptr},
        {"/usr/bin/tarn session send . look at <this", "step contains an unquoted `<`"},
        {"quarn x 'a<b' \\<c", nullptr},
        {"tarn x \"a \\\" <b\"", nullptr},
        {"cat <somefile", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = workflow_check_steps({"true", c.run});
        if (!c.refusal_start) EXPECT_FALSE(r) << c.run << ": " << r.value_or("");
        else EXPECT_TRUE(r && r->starts_with(c.refusal_start)) << c.run << ": " << r.value_or("(passed)");
    }
}

TEST(WorkflowRuns, AppendReplacesTrimsAndDropsJunk) {
    test::TempDir root;
    const fs::path journal = runstore_journal_path(root.path(), "nightly build/x");
    EXPECT_EQ(journal.filename(), "nightly_build_x.jsonl");
    EXPECT_EQ(runstore_stem("ünï.v2"), "_n_.v2");
    fs::create_directories(journal.parent_path());
    test::write_file(journal,
                     "\n  not json\n{\"id\":\"x\"}\n"
                     R"({"id":"a","workflow":"w","trigger":"frob","steps":[{"index":0,"cmd":"c","exitCode":null},{"index":1}]})"
                     "\n"
                     R"({"id":"b","workflow":"w","status":"failed"})"
                     "\n");
    auto runs = runstore_load(root.path(), "nightly build/x");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].trigger, WorkflowTrigger::manual);
    ASSERT_EQ(runs[0].steps.size(), 1u);
    EXPECT_FALSE(runs[0].steps[0].exit_code);
    WorkflowRun again = runs[0];
    again.workflow = "nightly build/x";
    again.status = WorkflowRunStatus::success;
    runstore_append(root.path(), again);
    runs = runstore_load(root.path(), "nightly build/x");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, "a");
    EXPECT_EQ(runs[0].status, WorkflowRunStatus::success);
    EXPECT_EQ(runs[1].id, "b");
    // Junk lines are gone from the file; every line is a whole record with nulls written out.
    for (const auto& line : split(test::read_file(journal), '\n')) {
        if (!line.empty()) {
            EXPECT_TRUE(J(line.c_str()).contains("escalatedIssue")) << line;
        }
    }

    {
        test::ScopedEnv limit("TARNKIT_MAX_RUNS_PER_WORKFLOW", "1");
        WorkflowRun c = again;
        c.id = "c";
        runstore_append(root.path(), c);
        runs = runstore_load(root.path(), "nightly build/x");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].id, "c");
    }
    for (auto [value, limit] : std::vector<std::pair<std::optional<std::string>, size_t>>{
             {std::nullopt, 50}, {"0", 50}, {"abc", 50}, {"9000", 5000}, {"7", 7}}) {
        test::ScopedEnv env("TARNKIT_MAX_RUNS_PER_WORKFLOW", value);
        EXPECT_EQ(runstore_limit(), limit) << value.value_or("unset");
    }
    EXPECT_FALSE(fs::exists(journal.parent_path() / ".nightly_build_x.jsonl.lock"));
}

TEST(WorkflowRuns, ClipCountsCharacters) {
    const std::string ten_k = std::string(4800, 'a') + std::string(2000, 'm') + std::string(3200, 'z');
    EXPECT_EQ(runstore_clip_output(ten_k, 8000),
              std::string(4800, 'a') + "\n… [2000 chars omitted] …\n" + std::string(3200, 'z'));
    EXPECT_EQ(runstore_clip_output(std::string(8000, 'q'), 8000), std::string(8000, 'q'));
    std::string wide;
    for (int i = 0; i < 10; ++i) wide += "é";
    EXPECT_EQ(runstore_clip_output(wide, 10), wide);
    EXPECT_EQ(runstore_clip_output(wide + "x", 10), "éééééé\n… [1 chars omitted] …\néééx");
}

// A run's start adds a line and its finish replaces that line, the journal replaced whole so that no
// kill can leave the line half written; the journal is trimmed only
// past its limit by a margin, readers keep the newest up to the limit, and a torn last line neither
// hides nor swallows the next record.
TEST(WorkflowRuns, RunsAppendInPlaceAndTrimPastTheLimit) {
    test::TempDir root;
    test::ScopedEnv limit("TARNKIT_MAX_RUNS_PER_WORKFLOW", "3");
    const fs::path journal = runstore_journal_path(root.path(), "m");
    fs::create_directories(journal.parent_path());
    test::write_file(journal, R"({"id":"a","workflow":"m","status":"success"})" "\n" R"({"id":"zz","work)");
    size_t fresh = 0;
    const std::function<std::string()> next_id = [&] { return fmt::format("n{}", ++fresh); };
    std::vector<std::string> ids;
    size_t most_lines = 0;
    for (int i = 0; i < 40; ++i) {
        WorkflowRun r;
        r.id = i == 5 ? "a" : fmt::format("r{}", i);  // an id the journal may still hold is derived again
        r.workflow = "m";
        r.started_at = "2026-01-01T00:00:00.000Z";
        runstore_append_new(root.path(), r, next_id);
        EXPECT_EQ(runstore_load(root.path(), "m").back().status, WorkflowRunStatus::running);
        r.status = WorkflowRunStatus::success;
        r.finished_at = "2026-01-01T00:00:01.000Z";
        r.steps.push_back({0, "echo", 0, std::string(size_t(i) * 10, 'o'), "", 1, false});
        struct stat started{};
        ASSERT_EQ(::stat(journal.c_str(), &started), 0);
        runstore_append(root.path(), r);
        struct stat finished{};
        ASSERT_EQ(::stat(journal.c_str(), &finished), 0);
        EXPECT_NE(started.st_ino, finished.st_ino) << "the finish was written over the start in place";
        ids.push_back(r.id);
        if (i == 0) {
            const auto runs = runstore_load(root.path(), "m");
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_EQ(runs[0].id, "a");
            EXPECT_EQ(runs[1].id, "r0");
        }
        most_lines = std::max(most_lines, split(test::read_file(journal), '\n').size());
    }
    EXPECT_LT(most_lines, 40u);  // trimmed along the way
    EXPECT_NE(ids[5], "a");
    const auto runs = runstore_load(root.path(), "m");
    ASSERT_EQ(runs.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(runs[k].id, ids[37 + k]);
        EXPECT_EQ(runs[k].status, WorkflowRunStatus::success);
        EXPECT_EQ(runs[k].steps.at(0).stdout_text.size(), (37 + k) * 10);
    }
    // One line per run: a finish never leaves its start behind.
    std::set<std::string> seen;
    for (const auto& line : split(test::read_file(journal), '\n')) {
        if (auto v = json_parse(line)) {
            EXPECT_TRUE(seen.insert(json_str(*v, "id").value_or("")).second) << line;
        }
    }
}

// A start checks its id against the index of ids kept beside the journal. Whatever a kill or a hand
// leaves behind — a record the index never heard of, the index of an older journal, an index short
// of a line, no index — the start still finds every id the journal holds.
TEST(WorkflowRuns, TheIdsIndexNeverHidesAnId) {
    using Spoil = std::function<void(const fs::path& journal, const fs::path& index, const std::string& older)>;
    const std::string dup_line = R"({"id":"dup","workflow":"m","status":"success"})" "\n";
    const std::pair<std::string, Spoil> cases[] = {
        {"a record appended after the index",
         [&](const fs::path& journal, const fs::path&, const std::string&) {
             test::write_file(journal, test::read_file(journal) + dup_line);
         }},
        {"the index of the journal before the record",
         [](const fs::path&, const fs::path& index, const std::string& older) { test::write_file(index, older); }},
        {"an index without the record's line",
         [](const fs::path&, const fs::path& index, const std::string&) {
             std::string text = test::read_file(index);
             text.erase(text.find("\"dup\"\n"), 6);
             test::write_file(index, text);
         }},
        {"no index", [](const fs::path&, const fs::path& index, const std::string&) { fs::remove(index); }},
    };
    for (const auto& [name, spoil] : cases) {
        test::TempDir root;
        const fs::path journal = runstore_journal_path(root.path(), "m");
        const fs::path index = journal.parent_path() / ".m.jsonl.ids";
        size_t fresh = 0;
        const std::function<std::string()> next_id = [&] { return fmt::format("n{}", ++fresh); };
        auto run = [&](const std::string& id) {
            WorkflowRun r;
            r.id = id;
            r.workflow = "m";
            runstore_append_new(root.path(), r, next_id);
            r.status = WorkflowRunStatus::success;
            runstore_append(root.path(), r);
            return r.id;
        };
        run("first");
        ASSERT_TRUE(fs::exists(index)) << name;
        const std::string older = test::read_file(index);
        if (name != "a record appended after the index") { EXPECT_EQ(run("dup"), "dup") << name; }
        spoil(journal, index, older);
        EXPECT_EQ(run("dup"), "n1") << name;
        EXPECT_EQ(run("n1"), "n2") << name;  // the index written afresh knows the id just taken
        std::vector<std::string> ids;
        for (const auto& r : runstore_load(root.path(), "m")) ids.push_back(r.id);
        EXPECT_EQ(ids, (std::vector<std::string>{"first", "dup", "n1", "n2"})) << name;
    }
}

// An index a build before this one wrote (a head of free width, the ids rewritten whole) is still
// believed while it speaks for the journal, and the next append writes it in the current form.
TEST(WorkflowRuns, AnIndexOfTheFirstFormIsStillRead) {
    test::TempDir root;
    const fs::path journal = runstore_journal_path(root.path(), "m");
    const fs::path index = journal.parent_path() / ".m.jsonl.ids";
    size_t fresh = 0;
    const std::function<std::string()> next_id = [&] { return fmt::format("n{}", ++fresh); };
    auto run = [&](const std::string& id) {
        WorkflowRun r;
        r.id = id;
        r.workflow = "m";
        runstore_append_new(root.path(), r, next_id);
        r.status = WorkflowRunStatus::success;
        runstore_append(root.path(), r);
        return r.id;
    };
    run("first");
    run("second");
    // The same state in the first form, with an id no record carries: only an index that was read
    // makes a run of that id take another.
    const auto lines = split(test::read_file(index), '\n');
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "tarn run ids 2");
    auto head = split(lines[1], ' ');
    ASSERT_EQ(head.size(), 8u);
    std::vector<uint64_t> n;
    for (const auto& f : head) n.push_back(std::stoull(f));
    test::write_file(index, fmt::format("tarn run ids 1\n{} {} {} {} {} {} {} 3\n\"first\"\n\"ghost\"\n\"second\"\n", n[0],
                                        n[1], n[2], n[3], n[4], n[5], n[6]));
    EXPECT_EQ(run("ghost"), "n1");
    EXPECT_EQ(run("ghost"), "n2");  // the index rewritten in the current form still holds it
    EXPECT_TRUE(test::read_file(index).starts_with("tarn run ids 2\n"));
    std::vector<std::string> ids;
    for (const auto& r : runstore_load(root.path(), "m")) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "n1", "n2"}));
}

TEST(WorkflowRuns, ReconcileMarksOnlyRunsWithoutALiveMarker) {
    test::TempDir root;
    auto running = [](const char* id, const char* workflow, std::optional<std::string> error = std::nullopt) {
        WorkflowRun r;
        r.id = id;
        r.workflow = workflow;
        r.started_at = "2026-01-01T00:00:00.000Z";
        r.error = std::move(error);
        return r;
    };
    runstore_append(root.path(), running("1", "fresh"));
    runstore_append(root.path(), running("2", "stale"));
    runstore_append(root.path(), running("3", "gone", "kept"));
    WorkflowRun done = running("4", "gone");
    done.status = WorkflowRunStatus::success;
    runstore_append(root.path(), done);
    for (auto [name, minutes] : {std::pair{"fresh", 10}, std::pair{"stale", 31}}) {
        const fs::path marker = workflow_inflight_path(root.path(), name);
        fs::create_directories(marker);
        age(marker, minutes);
    }
    EXPECT_EQ(workflow_runs_reconcile(root.path()), 2u);
    EXPECT_EQ(runstore_load(root.path(), "fresh")[0].status, WorkflowRunStatus::running);
    const auto stale = runstore_load(root.path(), "stale")[0];
    EXPECT_EQ(stale.status, WorkflowRunStatus::interrupted);
    EXPECT_EQ(stale.error, "interrupted by daemon restart");
    EXPECT_EQ(stale.finished_at, stale.started_at);
    const auto gone = runstore_load(root.path(), "gone");
    EXPECT_EQ(gone[0].error, "kept");
    EXPECT_EQ(gone[1].status, WorkflowRunStatus::success);
    EXPECT_EQ(workflow_runs_reconcile(root.path()), 0u);
}

TEST(WorkflowExecute, StopsAtFailureAndEscalatesOnce) {
    test::TempDir root;
    WorkflowSpec w = spec_of("w", {"ok", "fail 3", "never"});
    auto run = workflow_execute(root.path(), w, scripted_ctx());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, WorkflowRunStatus::failed);
    ASSERT_EQ(run->steps.size(), 2u);
    EXPECT_EQ(run->escalated_issue, "0001");
    const auto journal = runstore_load(root.path(), "w");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].id, run->id);
    EXPECT_EQ(journal[0].status, WorkflowRunStatus::failed);
    EXPECT_FALSE(fs::exists(workflow_inflight_path(root.path(), "w")));
    const auto issue = issue_load(root.path(), "0001");
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->title, "Fix failing workflow \"w\" (step exited with code 3)");
    EXPECT_EQ(issue->labels, (std::vector<std::string>{"workflow", "automation", "auto-escalated", "wf-fail:w"}));
    EXPECT_EQ(issue->scope, "project");
    EXPECT_TRUE(issue->body->find("- Failed step: #1 — `fail 3`") != std::string::npos) << *issue->body;
    EXPECT_TRUE(issue->body->find("  2. never\n```") != std::string::npos) << *issue->body;
    EXPECT_TRUE(issue->body->ends_with("## Failed step stdout (tail)\n```\nout of fail 3\n\n```")) << *issue->body;

    // While that issue is open no second one is filed; once archived, the next failure files one.
    EXPECT_FALSE(workflow_execute(root.path(), w, scripted_ctx())->escalated_issue);
    IssuePatch archive;
    archive.status = "archived";
    ASSERT_TRUE(issue_update(root.path(), "0001", archive));
    EXPECT_EQ(workflow_execute(root.path(), w, scripted_ctx())->escalated_issue, "0002");
    {
        test::ScopedEnv off("TARNKIT_WORKFLOW_ESCALATE", "0");
        IssuePatch again;
        again.status = "archived";
        ASSERT_TRUE(issue_update(root.path(), "0002", again));
        EXPECT_FALSE(workflow_execute(root.path(), w, scripted_ctx())->escalated_issue);
    }
    // A session workflow's issue is the session's; a time-out names the limit in seconds.
    test::ScopedEnv limit("TARNKIT_WORKFLOW_STEP_TIMEOUT_MS", "1000");
    WorkflowSpec owned = spec_of("owned", {"hang"});
    owned.session = "s7";
    const auto timed = workflow_execute(root.path(), owned, scripted_ctx());
    EXPECT_EQ(timed->actor, "s7");
    const auto filed = issue_load(root.path(), *timed->escalated_issue);
    EXPECT_EQ(filed->title, "Fix failing workflow \"owned\" (step timed out after 1s)");
    EXPECT_EQ(filed->scope, "session");
    EXPECT_EQ(filed->session, "s7");
    // No steps: success at once.
    const auto empty = workflow_execute(root.path(), spec_of("empty", {}), scripted_ctx());
    EXPECT_EQ(empty->status, WorkflowRunStatus::success);
    EXPECT_TRUE(empty->steps.empty());
}

TEST(WorkflowExecute, MarkerExcludesAndRunIdsNeverRepeat) {
    test::TempDir root;
    const WorkflowSpec w = spec_of("w", {"ok"});
    const fs::path marker = workflow_inflight_path(root.path(), "w");
    fs::create_directories(marker);
    age(marker, 10);
    EXPECT_FALSE(workflow_execute(root.path(), w, scripted_ctx()));
    EXPECT_TRUE(runstore_load(root.path(), "w").empty());
    const auto skipped = workflow_run_now(root.path(), w, WorkflowTrigger::manual, std::nullopt);
    EXPECT_EQ(skipped.output,
              "↻ workflow \"w\" is already running — this trigger was skipped rather than racing it.\n");
    EXPECT_TRUE(skipped.success);
    age(marker, 31);
    EXPECT_TRUE(workflow_execute(root.path(), w, scripted_ctx()));

    EXPECT_EQ(workflow_run_id("w", "", 0, 0).size(), 7u);
    EXPECT_EQ(workflow_run_id("a", "b", 1, 2), workflow_run_id("a", "b", 1, 2));
    // With the clock standing still every run would hash the same text but for the counter; ids
    // that older records already carry are derived again rather than replacing those records.
    test::ScopedEnv many("TARNKIT_MAX_RUNS_PER_WORKFLOW", "5000");
    RunContext still = scripted_ctx();
    still.clock = [] { return ClockReading{"2026-01-01T00:00:00.000Z", 1767225600000}; };
    std::string journal;
    for (uint64_t c = 0; c < 400; ++c) {
        WorkflowRun r;
        r.id = workflow_run_id("still", "2026-01-01T00:00:00.000Z", 1767225600000, c);
        r.workflow = "still";
        journal += json_compact(workflow_run_json(r)) + "\n";
    }
    test::write_file(runstore_journal_path(root.path(), "still"), journal);
    const size_t before = runstore_load(root.path(), "still").size();
    const auto made = workflow_execute(root.path(), spec_of("still", {"ok"}), still);
    EXPECT_EQ(runstore_load(root.path(), "still").size(), before + 1);
    EXPECT_EQ(runstore_load(root.path(), "still").back().id, made->id);
}

TEST(WorkflowExecute, RunNowText) {
    test::TempDir root;
    const auto r = workflow_run_now(root.path(), spec_of("w", {"echo ok", "echo out; echo boom >&2; exit 7", "x"}),
                                    WorkflowTrigger::manual, "me");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output,
              "[1/2] $ echo ok\nok\n[2/2] $ echo out; echo boom >&2; exit 7\nout\nboom\n"
              "✗ step 2 failed (exit 7). Stopping.\n→ filed issue #0001 so the workflow can be corrected.\n");
    EXPECT_EQ(runstore_load(root.path(), "w")[0].actor, "me");
}

TEST(WorkflowStepExec, TimeOutKillsTheGroupAndOutputIsWindowed) {
    test::TempDir root;
    {
        test::ScopedEnv limit("TARNKIT_WORKFLOW_STEP_TIMEOUT_MS", "300");
        const auto t0 = std::chrono::steady_clock::now();
        const auto o = workflow_step_exec(root.path(), "echo early; sleep 30 & sleep 20", std::nullopt);
        // Well short of the 20 s step, which is what a missed time-out would cost.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
        EXPECT_TRUE(o.timed_out);
        EXPECT_FALSE(o.exit_code);
        EXPECT_EQ(o.stdout_text, "early\n");
    }
    // Runs in the root, with the session and extra variables, and stdin closed.
    const auto env = workflow_step_exec(root.path(), "pwd; echo $TARNKIT_SESSION_ID $EXTRA; cat; exit 4", "s1",
                                        {{"EXTRA", "one"}, {"EXTRA", "two"}});
    EXPECT_EQ(env.stdout_text, fs::canonical(root.path()).string() + "\ns1 two\n");
    EXPECT_EQ(env.exit_code, 4);
    // Large output on both streams: the kept window is exactly the clipped form of the whole,
    // multi-byte characters split across reads included, and invalid bytes replaced.
    const auto big = workflow_step_exec(
        root.path(), "i=0; while [ $i -lt 3000 ]; do printf 'é%04d' $i; i=$((i+1)); done; printf '\\377' >&2; "
                     "yes ü | head -c 200000 >&2",
        std::nullopt);
    std::string whole;
    for (int i = 0; i < 3000; ++i) whole += fmt::format("é{:04d}", i);
    EXPECT_EQ(big.stdout_text, runstore_clip_output(whole, kStepOutputMax));
    EXPECT_TRUE(big.stderr_text.starts_with("\xEF\xBF\xBD" "ü\nü\n"));
    EXPECT_TRUE(big.stderr_text.find("… [125334 chars omitted] …") != std::string::npos) << big.stderr_text.size();
    EXPECT_EQ(big.exit_code, 0);
    EXPECT_TRUE(big.clipped);
}

TEST(WorkflowEngine, OperationsAndPaging) {
    test::TempDir root;
    const std::string cwd = root.path().string();
    auto call = [&](Json req) {
        req["cwd"] = cwd;
        return workflow_engine(req);
    };
    EXPECT_EQ(call(J(R"({"op":"frob"})")), J(R"({"error":"unknown workflow op 'frob'"})"));
    EXPECT_EQ(call(J(R"({})")), J(R"({"error":"unknown workflow op ''"})"));
    EXPECT_EQ(call(J(R"({"op":"add","name":"  "})")), J(R"({"error":"workflow add: name is required"})"));
    EXPECT_EQ(call(J(R"({"op":"add","name":"w"})")),
              J(R"({"error":"workflow add: at least one `run` step is required"})"));
    EXPECT_EQ(call(J(R"({"op":"add","name":"../w","run":"true"})")),
              J(R"({"error":"workflow add: invalid name '../w'"})"));
    EXPECT_EQ(call(J(R"({"op":"remove","name":"../../x"})")),
              J(R"({"error":"workflow remove: invalid name '../../x'"})"));
    EXPECT_TRUE(call(J(R"({"op":"add","name":"w","run":"true","issue":"ready"})"))["error"].get<std::string>().starts_with(
        "trigger `issue` is declared"));
    const Json added = call(J(R"({"op":"add","name":" w ","runs":["true",""],"cron":"5 * * * *","idle":true})"));
    EXPECT_EQ(test::keys_of(added), (std::vector<std::string>{"name", "on", "jobs", "session", "created"}));
    EXPECT_EQ(added["on"], J(R"({"schedule":[{"cron":"5 * * * *"}],"idle":true})"));
    EXPECT_TRUE(root_has_cron_workflows(root.path()));
    const Json shown = call(J(R"({"op":"show","name":"w"})"));
    EXPECT_FALSE(shown["meta"].contains("created"));
    EXPECT_EQ(shown["yaml"], test::read_file(workflow_file_path(root.path(), "w")));
    EXPECT_EQ(call(J(R"({"op":"disable","name":"w"})"))["meta"]["enabled"], false);
    EXPECT_EQ(call(J(R"({"op":"show","name":"nope"})")), J(R"({"error":"Workflow not found: nope"})"));

    for (int i = 1; i <= 5; ++i) {
        WorkflowRun r;
        r.id = fmt::format("r{}", i);
        r.workflow = "w";
        if (i == 4) r.steps = {{0, "a", 0, "", "", 0, false}, {1, "b", 1, "", "", 0, false}};
        runstore_append(root.path(), r);
    }
    EXPECT_EQ(call(J(R"({"op":"list"})"))[0]["lastRun"]["id"], "r5");
    const Json page = call(J(R"({"op":"runs","name":"w","limit":2,"offset":1})"));
    ASSERT_EQ(page["runs"].size(), 2u);
    EXPECT_EQ(page["runs"][0]["id"], "r4");
    EXPECT_EQ(page["runs"][0]["failedStep"], 1);
    EXPECT_EQ(page["runs"][0]["stepCount"], 2);
    EXPECT_EQ(page["runs"][1]["id"], "r3");
    EXPECT_EQ(page["runs"][1]["failedStep"], nullptr);
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(call(J(R"({"op":"runs","name":"w","offset":4})"))["hasMore"], false);
    EXPECT_EQ(call(J(R"({"op":"run-detail","name":"w","id":"r2"})"))["run"]["id"], "r2");
    EXPECT_EQ(call(J(R"({"op":"run-detail","name":"w","runId":"zz","id":"r2"})")), J(R"({"run":null})"));
    EXPECT_EQ(call(J(R"({"op":"remove","name":"w"})")), J(R"({"success":true})"));
    EXPECT_EQ(call(J(R"({"op":"remove","name":"w"})")), J(R"({"error":"Workflow not found: w"})"));
}

TEST(WorkflowCronRoots, RegisterKeepsTheListSortedAndWhole) {
    test::TempDir state;
    EXPECT_TRUE(cron_roots_load(state.path()).empty());
    EXPECT_EQ(cron_roots_register(state.path(), "/p/b"), true);
    EXPECT_EQ(cron_roots_register(state.path(), "/p/a"), true);
    EXPECT_EQ(cron_roots_register(state.path(), "/p/b"), false);
    EXPECT_EQ(test::read_file(cron_roots_path(state.path())), R"(["/p/a","/p/b"])");
    test::write_file(cron_roots_path(state.path()), R"(["/p/a", 3])");
    EXPECT_TRUE(cron_roots_load(state.path()).empty());
}

}  // namespace
}  // namespace tarn::issue
