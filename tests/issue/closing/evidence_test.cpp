// Evidence at close, below the close itself: the runner's tail, the group it ends and its abort; the flag
// grammar; running and judging items against real shell commands; the output classifiers; and
// the texts the close records.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "issue/closing/evidence.hpp"
#include "issue/closing/evidencetree.hpp"
#include "issue/tracking/treestability.hpp"
#include "issue/closing/verifyrun.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "crew/fence/marker.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Each row pins one rule of the captured text. A stream that is alone prints bare, and the `---
// stderr ---` divider appears once both streams have text. Carriage returns and the final newline
// are dropped. A shell killed by a signal counts as failed but has no exit code, so `code` is
// optional rather than a sentinel number.
TEST(VerifyRun, CapturesTheTailOfEachStream) {
    test::TempDir dir;
    struct Case {
        std::string cmd, output;
        bool failed;
        std::optional<int32_t> code;
    } cases[] = {
        {"true", "", false, 0},
        {"echo oops >&2; exit 3", "oops", true, 3},
        {"echo out; echo err >&2", "out\n--- stderr ---\nerr", false, 0},
        {"printf 'a\\r\\nb\\r\\n'", "a\nb", false, 0},
        {"kill -9 $$", "", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const VerifyRun r = verify_cmd_run(c.cmd, dir.path());
        EXPECT_EQ(r.output, c.output) << c.cmd;
        EXPECT_EQ(r.failed, c.failed) << c.cmd;
        EXPECT_EQ(r.exit_code, c.code) << c.cmd;
    }
    // `seq 1 40` prints forty lines and the expected text is 26 to 40, so the tail of a stream is
    // its last fifteen lines. A change to that limit has to move the 26 here with it.
    std::string forty;
    for (int i = 26; i <= 40; ++i) forty += (i > 26 ? "\n" : "") + std::to_string(i);
    EXPECT_EQ(verify_cmd_run("seq 1 40", dir.path()).output, forty);

    // A working directory that does not exist keeps the command from starting. The run then fails
    // without an exit code, and the reason stands in `output` inside parentheses, the same form
    // `evidence_failure_kind` is checked against further down.
    const VerifyRun missing = verify_cmd_run("true", dir / "nope");
    EXPECT_TRUE(missing.failed);
    EXPECT_TRUE(missing.output.starts_with("(could not run verify-cmd: ")) << missing.output;
    EXPECT_FALSE(missing.exit_code);
}

// A chatty command costs a bounded buffer, and the tail it ends with is whole.
TEST(VerifyRun, TailBufferIsBoundedAndKeepsTheEnd) {
    // The limit given is 1024 but the check allows 2048, so the buffer may grow to twice its limit
    // before it discards old bytes. The loop feeds it a little over one million bytes, far more
    // than either figure.
    TailBuffer b(1024);
    for (int i = 0; i < 100000; ++i) b.append(fmt::format("line {}\n", i));
    EXPECT_LE(b.bytes().size(), 2048u);
    // The last append ended in a newline, and the expected text has none: `verify_stream_tail`
    // trims it before handing the lines back.
    EXPECT_TRUE(verify_stream_tail(b.bytes()).ends_with("line 99998\nline 99999"));

    test::TempDir dir;
    // The byte count is even, so `head` cuts after a whole `y` line and END starts a line of its
    // own. The status of the list is that of the final `echo`, so the broken pipe that stops `yes`
    // does not make the run a failure.
    const VerifyRun r = verify_cmd_run("yes | head -c 20000000; echo END", dir.path());
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.output.ends_with("y\nEND")) << r.output.substr(0, 80);
}

// The shell exits at once while its background `sleep` has inherited the output pipes. A run that
// waited for those pipes to close would take thirty seconds, so the group has to be ended for the
// run to return promptly.
TEST(VerifyRun, WhatTheCommandLeftRunningEndsWithIt) {
    test::TempDir dir;
    testing::internal::CaptureStderr();
    // `$!` is the pid of the background `sleep`. The command saves it to `bg` in its working
    // directory, which is the temp directory, so the test can look the process up after the run
    // has returned.
    const VerifyRun r = verify_cmd_run("sleep 30 & echo $! > bg; echo x", dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.output, "x");
    // The background sleep was in the command's group: it is gone, so nothing holds the pipes.
    EXPECT_EQ(err.find("still holding its output pipe"), std::string::npos) << err;
    EXPECT_FALSE(plat::process_alive(std::stoll(test::read_file(dir / "bg"))));
}

// An orphan row is the process's group member line as a process listing words it.
TEST(VerifyRun, OrphanRowsComeFromTheProcessTable) {
    using namespace std::string_literals;
    // The `stat` strings follow the layout of /proc/<pid>/stat, and the group asked for is 42. A
    // row in group 7, one cut off before the group field, and one with no name at all give
    // nothing. The name `a) b` shows that it ends at the last closing parenthesis, not the first.
    // An empty command line falls back to the name in brackets, and state Z adds `<defunct>`.
    struct Case {
        std::string stat, cmdline;
        std::optional<std::string> row;
    } cases[] = {
        {"43 (sleep) S 1 42 42 0", "sleep\0\0 30\0"s, "pid 43 sleep 30"},
        {"43 (sleep) S 1 7 7 0", "sleep\0" "30\0"s, std::nullopt},
        {"43 (sleep) S 1", "sleep\0"s, std::nullopt},
        {"43 (a) b) S 1 42 42", "", "pid 43 [a) b]"},
        {"43 (x) Z 1 42 42", "", "pid 43 [x] <defunct>"},
        // A planted escape sequence, a line break and a byte that is not UTF-8 print as '?'.
        {"43 (sh) S 1 42 42", "echo\0\x1b]0;owned\x07\0a\nb\0\xff\0caf\xc3\xa9"s, "pid 43 echo ?]0;owned? a?b ? café"},
        {"garbage", "x", std::nullopt},
    };
    // The `s` suffix on the literals keeps their embedded NUL bytes, which separate the arguments.
    // One literal is written as `"sleep\0" "30\0"` because `\030` in a single literal would be
    // read as one octal escape.
    for (const auto& c : cases) EXPECT_EQ(verify_orphan_row(43, c.stat, c.cmdline, 42), c.row) << c.stat;

    // A real member, read the way the scan reads it: the group is the third field after the name.
    plat::SpawnOptions o;
    o.argv = {"sleep", "30"};
    // A child that leads a new group has a group id equal to its pid. That lets the pid stand in
    // for the group in the checks below, and lets the negative pid passed to `kill` reach the
    // whole group.
    o.new_process_group = true;
    auto child = plat::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    // The kernel names the process before it lays out the new arguments, so a read in between
    // sees "sleep" with no command line (and before the exec, the parent's): wait for the new one.
    std::string cmdline;
    ASSERT_TRUE(test::wait_until([&] {
        cmdline = plat::process_command_line(child->pid).value_or("");
        return cmdline.starts_with("sleep");
    }));
    const std::string stat = test::read_file(fs::path(fmt::format("/proc/{}/stat", child->pid)));
    EXPECT_EQ(verify_orphan_row(child->pid, stat, cmdline, uint32_t(child->pid)), fmt::format("pid {} sleep 30", child->pid));
    // The same process asked about under a neighbouring group number yields no row, so the match
    // above came from the group and not merely from the pid being alive.
    EXPECT_EQ(verify_orphan_row(child->pid, stat, cmdline, uint32_t(child->pid) + 1), std::nullopt);
    ::kill(-child->pid, SIGKILL);
    (void)plat::wait(*child);
}

TEST(VerifyRun, AbortCheckEndsTheRunWithItsNote) {
    test::TempDir dir;
    // The check is polled every 200 ms and has a note ready from the first poll, so the twenty
    // second sleep is cut short almost immediately.
    AbortCheck check{std::chrono::milliseconds(200), [] { return std::optional<std::string>("HEAD moved"); }};
    const VerifyRun r = verify_cmd_run("sleep 20", dir.path(), check);
    EXPECT_TRUE(r.failed);
    // An aborted run reports exit code 1, unlike a command that dies from its own signal, which
    // reports none. Callers tell an abort from an ordinary exit 1 by `note`.
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_TRUE(r.note);
    // The elapsed time is given in whole seconds, so `0s` holds as long as the abort lands within
    // the first second.
    EXPECT_TRUE(r.note->starts_with("HEAD moved\n  The run was ABORTED after 0s")) << *r.note;
}

TEST(EvidenceFlags, GrammarAndRefusals) {
    // Expectations attach to the nearest `--evidence` before them. A repeated `--expect-exit`
    // replaces the earlier one, and its value is trimmed, so "1" then " 2 " gives 2. A repeated
    // `--expect-contains` accumulates, so both x and y must hold.
    auto e = evidence_expectations_parse(Words{"--evidence", "a", "--expect-exit", "1", "--expect-exit", " 2 ",
                                               "--expect-contains", "x", "--expect-contains", "y", "--force",
                                               "--evidence", "b", "--expect-absent", "z", "--expect-output", "o"});
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e->size(), 2u);
    EXPECT_EQ((*e)[0].exit, 2);
    EXPECT_EQ((*e)[0].contains, (Words{"x", "y"}));
    // The flags were given as absent then output, yet the description puts output first: the
    // wording follows a fixed order, not the order typed.
    EXPECT_EQ(expectations_describe((*e)[1]), "output == \"o\" and output does NOT contain \"z\"");
    EXPECT_EQ(expectations_describe(Expectations{}), "nothing");

    // An expectation with no item before it is refused, and so is one separated from its item by
    // another flag such as `--force`. 99999999999 consists of digits but does not fit a 32-bit
    // exit code, so it gets the same refusal as `abc`.
    struct Case {
        Words words;
        std::string refusal;
    } cases[] = {
        {{"--expect-contains", "x", "--evidence", "true"},
         "--expect-contains x does not follow an --evidence item. It attaches to the item immediately before it: "
         "--evidence \"<cmd>\" --expect-contains <value>"},
        {{"--evidence", "true", "--force", "--expect-absent", "x"}, "--expect-absent x does not follow"},
        {{"--evidence", "true", "--expect-output"}, "--expect-output needs a value: it attaches"},
        {{"--evidence", "true", "--expect-exit", "abc"}, "--expect-exit abc: `abc` is not an exit code."},
        {{"--evidence", "true", "--expect-exit", "99999999999"}, "is not an exit code"},
    };
    for (const auto& c : cases) {
        auto r = evidence_expectations_parse(c.words);
        ASSERT_FALSE(r) << c.refusal;
        EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
    }
    // Blank parts of the list are skipped and spaces trimmed, so "1, 3,," gives 1 and 3. An item
    // without `--bears-on` still gets an entry, with an empty list, which keeps the result aligned
    // with the items.
    auto b = evidence_bears_on_parse(Words{"--evidence", "a", "--bears-on", "1, 3,,", "--evidence", "b"});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0].second, (std::vector<uint64_t>{1, 3}));
    EXPECT_TRUE((*b)[1].second.empty());
    EXPECT_EQ(evidence_bears_on_parse(Words{"--evidence", "a", "--bears-on", "1,x"}).error(),
              "--bears-on 1,x: `x` is not a clause number. Pass the 1-based number(s) of the criterion clause(s), "
              "comma-separated.");
    // A trailing `--evidence` with no value contributes no item, rather than an empty one.
    EXPECT_EQ(evidence_items_of(Words{"--evidence", "a", "--evidence"}), Words{"a"});
}

TEST(EvidenceItems, RunAndJudge) {
    test::TempDir dir;
    test::write_file(dir / "shot.png", "12345");
    // Items and expectations are parallel lists, so one of each goes in and one outcome comes
    // back. Stderr is captured and thrown away to keep the progress text of the run out of the
    // test log.
    auto one = [&](const std::string& item, Expectations e = {}) {
        testing::internal::CaptureStderr();
        auto out = evidence_items_run({item}, {e}, dir.path());
        testing::internal::GetCapturedStderr();
        return out.at(0);
    };
    auto ok = one("echo ok", {.output = "ok"});
    ASSERT_TRUE(ok.pass) << ok.refusal;
    EXPECT_EQ(evidence_item_block(*ok.pass), "Ran and ASSERTED — output == \"ok\" HELD (exit 0):\n\n```\n$ echo ok\nok\n```");

    // A non-zero exit passes when it is the one expected, and the item is trimmed before it is run
    // and reported.
    auto guard = one("  exit 1 ", {.exit = 1});
    ASSERT_TRUE(guard.pass) << guard.refusal;
    EXPECT_TRUE(std::holds_alternative<EvidenceItem::Asserted>(guard.pass->v));
    EXPECT_EQ(guard.item, "exit 1");

    // A word that names an existing file under the directory is cited by size and never executed.
    // The five bytes are the "12345" written above.
    auto file = one("shot.png");
    ASSERT_TRUE(file.pass);
    EXPECT_EQ(std::get<EvidenceItem::Artifact>(file.pass->v).bytes, 5u);

    // Quoting decides whether an item may run. Single quotes keep `$HOME` literal, so the command
    // runs. Double quotes still let the shell expand it, so the item is recorded as text with the
    // token that stopped it.
    auto quoted = one("echo '$HOME'");
    ASSERT_TRUE(quoted.pass);
    EXPECT_TRUE(std::holds_alternative<EvidenceItem::Ran>(quoted.pass->v));
    auto cited = one("echo \"$HOME\"");
    ASSERT_TRUE(cited.pass);
    EXPECT_EQ(std::get<EvidenceItem::Cited>(cited.pass->v).token, "$HOME");

    // Every row must be refused, each for a different reason. Expectations on a file or on a
    // verbatim item fail because there is no output to judge. `--expect-output` means equality, so
    // "okay" does not satisfy "ok". Absence from empty output is refused as well, since `true`
    // would pass it whatever the word. A command that could not be found is reported as such even
    // when a non-zero exit was expected.
    struct Case {
        std::string item;
        Expectations e;
        std::string refusal;
    } refused[] = {
        {"   ", {}, "an empty --evidence item proves nothing"},
        {"shot.png", {.contains = {"x"}}, "--evidence `shot.png` names a file that EXISTS"},
        {"echo $HOME", {.contains = {"x"}}, "--evidence `echo $HOME` contains `$HOME`, so it is recorded VERBATIM"},
        {"the login works now", {}, "--evidence `the login works now` is PROSE, not a command: its first word `the`"},
        {"a\nb", {}, "is PROSE, not a command: it spans more than one line"},
        {"exit 2", {.exit = 1}, "RAN, and the expectation carried with it was REFUTED — --expect-exit 1, but the command exited 2"},
        {"echo okay", {.output = "ok"}, "--expect-output \"ok\", but it printed \"okay\". The expected text IS in the output"},
        {"true", {.absent = {"x"}}, "--expect-absent \"x\", but the command printed NOTHING"},
        {"echo x", {.absent = {"x"}}, "--expect-absent \"x\", but it IS in the output"},
        {"echo 'test result: ok. 0 passed; 0 failed'", {}, "proves nothing — it RAN and exited 0, but its output says it selected NOTHING"},
        {"false", {}, "--evidence `false` did not pass — it is neither a file that exists nor a command that succeeds here:"},
        {"echo \"abc", {}, "Syntax error: Unterminated quoted string"},
        {"bash -c nosuchcmd-xyz", {.exit = 3}, "COULD NOT BE RUN — so the non-zero exit is the harness"},
    };
    for (const auto& c : refused) {
        auto r = one(c.item, c.e);
        EXPECT_FALSE(r.pass) << c.item;
        EXPECT_NE(r.refusal.find(c.refusal), std::string::npos) << c.item << "\n" << r.refusal;
    }
}

TEST(EvidenceClassifiers, TablesOfOutputs) {
    // A plain search for "0 passed" would also hit "10 passed", so the second line guards the
    // boundary before the digit. With vitest, a run where everything was skipped counts as no
    // tests, while one passed test is enough to clear it.
    EXPECT_TRUE(evidence_ran_no_tests("test result: ok. 0 passed; 0 failed; 0 ignored"));
    EXPECT_FALSE(evidence_ran_no_tests("test result: ok. 10 passed; 0 failed"));
    auto vitest = evidence_ran_no_tests("Tests  3 skipped (3)");
    ASSERT_TRUE(vitest);
    EXPECT_NE(vitest->find("vitest's `-t`"), std::string::npos);
    EXPECT_FALSE(evidence_ran_no_tests("Tests 2 passed | 3 skipped"));

    // The result is the matching line itself, trimmed; with two not-found lines in the output, the
    // later one comes back here.
    EXPECT_EQ(evidence_failure_kind("x\n  sh: 1: foo: not found\nbash: foo: command not found\n"),
              "bash: foo: command not found");
    EXPECT_EQ(evidence_failure_kind("(could not run verify-cmd: no)"), "(could not run verify-cmd: no)");
    // "could not compile" is a command that ran and failed on its own terms, so it must not be
    // mistaken for one that could not be run.
    EXPECT_FALSE(evidence_failure_kind("error: could not compile `x`\n3 passed"));
    EXPECT_EQ(evidence_shell_syntax_error("sh: 1: Syntax error: Unterminated quoted string"),
              "sh: 1: Syntax error: Unterminated quoted string");

    // `token` is the first piece the shell would replace. Single quotes and a backslash hide a
    // dollar sign, and a dollar followed by a space or by the end is plain text. The token runs on
    // through word characters and stops at the hyphen, so `$1x_y-z` gives `$1x_y`.
    struct Sub {
        std::string item;
        std::optional<std::string> token;
    } subs[] = {{"echo '$(x)' \\$y", std::nullopt}, {"a `b`", "`"},   {"$(x)", "$("},  {"${x}", "${"},
                {"echo $1x_y-z", "$1x_y"},            {"echo $?", "$?"}, {"echo $ %", std::nullopt},
                {"echo $", std::nullopt},            {"echo \"$@\"", "$@"}};
    for (const auto& s : subs) EXPECT_EQ(shell_substitution(s.item), s.token) << s.item;

    // Only the bare 3 and the bracketed 40 survive. Ids like #12, ranges like 3-4, joined forms
    // like a/7 and x:9, and digits inside abc12 are passed over, and 0040 adds no second entry.
    EXPECT_EQ(text_numbers("fix #12 in 2024: 3 of (40) items, 1, 3-4 a/7 x:9 0040 abc12"),
              (std::vector<uint64_t>{3, 40}));
}

TEST(EvidenceRecords, BlocksSummaryAndNotes) {
    EXPECT_EQ(evidence_item_block({EvidenceItem::Ran{"true", ""}}), "Ran, exit 0 (no output):\n\n```\n$ true\n```");
    // The last field is the exit code. Without it the heading stops at HELD, whereas the `echo ok`
    // block checked earlier carries "(exit 0)".
    EXPECT_EQ(evidence_item_block({EvidenceItem::Asserted{"c", "o", "exit == 1", std::nullopt}}),
              "Ran and ASSERTED — exit == 1 HELD:\n\n```\n$ c\no\n```");
    // A note is due when a git command names a revision and path joined by a colon, since such
    // content does not depend on the tree the command runs in. Git is recognised behind a full
    // path too. The same word given to `cat`, a quoted word and a URL with a port draw no note,
    // shown by an empty `word`.
    struct Note {
        std::string cmd, word;
    } notes[] = {{"git show origin/main:src/a.rs", "origin/main:src/a.rs"},
                 {"/usr/bin/git show HEAD:.env", "HEAD:.env"},
                 {"git log --oneline", ""},
                 {"cat origin/main:src/a.rs", ""},
                 {"git show 'x:a/b' https://h:1/p", ""}};
    for (const auto& n : notes) {
        const std::string note = tree_independent_note(n.cmd);
        if (n.word.empty()) EXPECT_EQ(note, "") << n.cmd;
        else EXPECT_NE(note.find("this command names `" + n.word + "`"), std::string::npos) << n.cmd;
    }
    // The items go in as file, verbatim, asserted, and the summary lists asserted first: it counts
    // by kind in a fixed order. Kinds with a count of zero are left out.
    std::vector<EvidenceItem> three{{EvidenceItem::Artifact{"f", 1}}, {EvidenceItem::Cited{"$x", "$x"}},
                                    {EvidenceItem::Asserted{"c", "o", "d", 0}}};
    EXPECT_EQ(evidence_summary(three), "1 RUN and ASSERTED, 1 file(s) cited, asserted nothing, 1 recorded verbatim, "
                                       "NOT run, asserted nothing");
    EXPECT_EQ(evidence_summary({}), "nothing resolved");
    // A command run without expectations is still held to exit 0, and the recorded line has to say
    // so.
    EXPECT_NE(evidence_checked_line("0001", "t", {{EvidenceItem::Ran{"a", ""}}}).find("`exit == 0` WAS enforced"),
              std::string::npos);
    const std::string two = evidence_failures_refusal("0001", {{"a", "ra"}, {"b", "rb"}}, "T");
    EXPECT_TRUE(two.starts_with("Refusing to close #0001: 2 --evidence item(s) did not pass. ALL of them RAN")) << two;
    // Each failure is the item behind a cross with its reason indented beneath it, a blank line
    // separates the entries, and the place they were tried comes once at the end.
    EXPECT_NE(two.find("\n  ✗ a\n    ra\n\n  ✗ b\n    rb\n  tried in T\n"), std::string::npos) << two;
}

TEST(EvidenceRecords, ForcedFailuresAndReusedVerdicts) {
    test::TempDir dir;
    testing::internal::CaptureStderr();
    // Neither item can run, the first because of `$X` and the second because it is prose. Passing
    // an empty expectation list, as the next two calls do, is allowed and leaves every item
    // without expectations.
    const auto cited = evidence_failure_note({"echo $X", "the login works now"}, {{.contains = {"x"}}, {}}, dir.path());
    const auto failed = evidence_failure_note({"false", "shot.png"}, {}, dir.path());
    const auto mixed = evidence_failure_note({"true", "false"}, {}, dir.path());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cited.second, 2);
    // Counting the heading shows that each unrun item gets its own block, not one shared heading.
    // The search restarts one past the last hit so it moves on.
    size_t count = 0;
    for (size_t at = cited.first.find("⚠ EVIDENCE CITED BUT NOT RUN"); at != std::string::npos;
         at = cited.first.find("⚠ EVIDENCE CITED BUT NOT RUN", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << cited.first;
    EXPECT_EQ(failed.second, 1);
    EXPECT_TRUE(failed.first.starts_with("⚠ EVIDENCE RAN AND FAILED (--force)\n\n```\n$ false\n```")) << failed.first;
    // `false` failed here and the number is still 0, so the second value counts the items that
    // were not run, not the failures.
    EXPECT_EQ(mixed.second, 0);

    // Three answers are kept apart: true when the two counts match, false when some target did not
    // run, and no value when the text is not two numbers around a slash. 0/0 is false although the
    // counts are equal, because nothing ran.
    struct Targets {
        std::string text;
        std::optional<bool> all;
    } targets[] = {{"3/3", true}, {" 2 / 3", false}, {"0/0", false}, {"3", std::nullopt}, {"a/3", std::nullopt}};
    for (const auto& t : targets) EXPECT_EQ(targets_all_ran(t.text), t.all) << t.text;

    // Without a reused verdict there is nothing to declare, so no text is produced at all.
    EXPECT_FALSE(close_on_gate_verdict("c", "t", std::nullopt, ""));
    EXPECT_TRUE(close_on_gate_verdict("c", "t", ReusedVerdict{"pass", "now", "3/3", "all"}, "x")
                    ->starts_with("✓ CLOSED ON A REUSED GATE VERDICT — "));
}

TEST(EvidenceTree, WarmMeansARealDirectory) {
    test::TempDir dir;
    EXPECT_FALSE(tree_is_warm(dir.path()));
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "connector");
    // The link resolves to a real directory, so a check that followed links would call this tree
    // warm. It has to be removed before the real directory can be created under the same name.
    fs::create_directory_symlink(dir / "real", dir / "connector" / "target");
    EXPECT_FALSE(tree_is_warm(dir.path()));
    fs::remove(dir / "connector" / "target");
    fs::create_directories(dir / "connector" / "target");
    EXPECT_TRUE(tree_is_warm(dir.path()));

    PressureReading box;
    box.level = PressureLevel::Tight;
    // 3 << 29 is 1,610,612,736 bytes, which is exactly 1.5 GiB and so prints without rounding.
    box.free_bytes = 3ull << 29;
    // A gate is named by its path when it has one and by its slot otherwise, hence "/w/a, slot-2"
    // in the note.
    box.gates = {{"slot-1", "s", "/w/a", 7}, {"slot-2", "", "", 8}};
    const TreeCost warm = tree_cost_note(dir.path(), box);
    EXPECT_FALSE(warm.cold);
    EXPECT_TRUE(warm.note.starts_with("  That tree has a warm `connector/target` — 1.5 GiB free on that volume. box: "
                                      "TIGHT\n  ⚠ 2 landing gate(s) hold an admission token RIGHT NOW (/w/a, slot-2)."))
        << warm.note;
    box.free_bytes.reset();
    box.gates.clear();
    // `real` has no `connector/target` below it, so it is the cold case. An unset free space is
    // reported as unreadable rather than as zero.
    const TreeCost cold = tree_cost_note(dir / "real", box);
    EXPECT_TRUE(cold.cold);
    EXPECT_TRUE(cold.note.ends_with("assertion runs. free space could not be read. box: TIGHT")) << cold.note;
}

TEST(TreeStability, VerdictsAndWording) {
    using Snap = TreeSnapshot;
    const std::string a(40, 'a'), b(40, 'b');
    // Builds a snapshot that was read successfully: the HEAD id and the status listing. The failed
    // form holds an `Error` instead and is written out in the table.
    auto snap = [](std::string head, std::string listing) { return Snap(std::pair{head, listing}); };
    // Nine entries exceed the six that are spelled out, leaving "and 3 more". The same limit is
    // checked for the move note at the end.
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(fmt::format("?? f{}", i));
    // The two unreadable cases differ on purpose. With no reading before the run there is nothing
    // to compare, so the verdict is Unknown; a tree that answered before and not after counts as
    // Moved. A listing that differs only in order or spacing is still a change, though no entry
    // can be named for it.
    struct Case {
        Snap before, after;
        std::optional<std::string> note;
        StabilityVerdict::Kind kind;
        std::string text;
    } cases[] = {
        {snap(a, ""), snap(b, ""), {}, StabilityVerdict::Moved,
         "HEAD was aaaaaaaa when the verify-cmd started and bbbbbbbb when it finished."},
        {snap(a, " M x\n?? y"), snap(a, "?? y\n M x  "), {}, StabilityVerdict::WorkingCopyChanged,
         "the working copy listing changed but no entry differs (whitespace or ordering)."},
        {snap(a, "M  x"), snap(a, "MM x"), {}, StabilityVerdict::WorkingCopyChanged, "+MM x; -M  x"},
        {snap(a, ""), snap(a, fmt::format("{}", fmt::join(nine, "\n"))), {}, StabilityVerdict::WorkingCopyChanged,
         "+?? f0; +?? f1; +?? f2; +?? f3; +?? f4; +?? f5 … and 3 more"},
        {Snap(std::unexpected(Error("gone"))), snap(a, ""), {}, StabilityVerdict::Unknown,
         "the tree could not be read before the run: gone"},
        {snap(a, ""), Snap(std::unexpected(Error("gone"))), {}, StabilityVerdict::Moved,
         "the tree answered git before the run and not after it (gone)"},
        {snap(a, ""), snap(a, ""), {}, StabilityVerdict::Still, ""},
        {snap(a, ""), snap(a, ""), "N", StabilityVerdict::Moved, "N\n  and after the run HEAD was back where it started — it moved and moved BACK"},
        {snap(a, ""), snap(b, ""), "N", StabilityVerdict::Moved, "N\n  and after the run: HEAD was aaaaaaaa"},
    };
    for (const auto& c : cases) {
        // A note from an aborted run outranks the comparison. With equal snapshots the plain
        // verdict would be Still, but the note N makes it Moved and adds that HEAD came back.
        const StabilityVerdict v = tree_stability_with_abort(c.note, tree_stability(c.before, c.after));
        EXPECT_EQ(v.kind, c.kind) << c.text;
        // This is a prefix check, so for the Still row with its empty text only the kind is really
        // being tested.
        EXPECT_TRUE(v.text.starts_with(c.text)) << v.text;
    }
    EXPECT_EQ(evidence_tree_stability_line({StabilityVerdict::Moved, "x"}), "⚠ THE TREE MOVED UNDER THE RUN: x");
    EXPECT_NE(evidence_tree_move_note({MoveReach::Touches{nine}}).find("?? f5 … and 3 more — under the very"),
              std::string::npos);
}

TEST(EvidenceTree, SameTreeAndGateRelocation) {
    test::TempDir dir;
    const fs::path canon = fs::canonical(dir.path());
    // The tree is passed both as given and in canonical form, and a match with either is enough.
    // Trailing slashes and a `.` component do not matter; blank text and a path that does not
    // exist never match.
    EXPECT_TRUE(same_tree(dir.path(), canon, dir.path().string() + "//"));
    EXPECT_TRUE(same_tree("/elsewhere", canon, (dir / "." ).string()));
    EXPECT_FALSE(same_tree(dir.path(), canon, "  "));
    EXPECT_FALSE(same_tree(dir.path(), canon, "/nope"));

    auto moved = gate_verify_relocation("/w/chosen", 3, "/w/here", true, 0, true);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->first, "/w/here");
    EXPECT_NE(moved->second.find("but /w/chosen has 3 uncommitted file(s), and"), std::string::npos);
    // An unknown count of uncommitted files moves the run just as a count of 3 does, with
    // different wording. Only a known 0 lets the chosen tree stand.
    EXPECT_NE(gate_verify_relocation("/w/chosen", std::nullopt, "/w/here", true, 0, true)->second.find(
                  "cannot be read for uncommitted work"),
              std::string::npos);
    EXPECT_FALSE(gate_verify_relocation("/w/chosen", 0, "/w/here", true, 0, true));  // a clean choice stands
    EXPECT_FALSE(gate_verify_relocation("/w/chosen", 3, "/w/here", true, 1, true));  // the invoking tree is dirty
    EXPECT_FALSE(gate_verify_relocation("/w/chosen", 3, "/w/here", true, 0, false));
    EXPECT_FALSE(gate_verify_relocation("/w/chosen", 3, "", true, 0, true));
}

// A tree holding the fix that a crew child of another session works in is never borrowed.
TEST(EvidenceTree, AnotherSessionsCrewTreeIsNotBorrowed) {
    test::TempDir dir;
    const fs::path root = dir / "P", child = dir / "child";
    fs::create_directories(root);
    // Git runs with a fixed identity and no global configuration, so the commits succeed and
    // behave alike whatever the settings of the machine.
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/git");
        auto r = test::run_process(args,
                                   {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                   root);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    git({"init", "-q", "-b", "main"});
    test::write_file(root / "f.txt", "x");  // a worktree holding nothing but `.git` reads as emptied
    git({"add", "f.txt"});
    git({"commit", "-q", "-m", "init"});
    git({"branch", "feat"});
    // Detached, the child sits on the commit of `feat` without holding the branch. Git refuses to
    // check out one branch in two worktrees, so this leaves `feat` free for the temporary one.
    git({"worktree", "add", "-q", "--detach", child.string(), "feat"});
    // The fix goes on feat only, so the main checkout does not contain it.
    git({"worktree", "add", "-q", (dir / "tmp").string(), "feat"});
    {
        auto r = test::run_process({"/usr/bin/git", "-C", (dir / "tmp").string(), "commit", "-q", "--allow-empty", "-m", "fix"},
                                   {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                   root);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    git({"worktree", "remove", "--force", (dir / "tmp").string()});
    {
        // A detached HEAD does not follow its branch, so the child is still on the old commit and
        // has to be moved to the new tip. From here on it is the only worktree that contains the
        // fix.
        auto r = test::run_process({"/usr/bin/git", "-C", child.string(), "checkout", "-q", "--detach", "feat"}, {}, root);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Marks the child worktree as the work of session "other". This marker is what separates the
    // three selections below.
    ASSERT_TRUE(crew::guard::arm_child_declaring(root, "other", child.string(), {"src"}, false, {}));

    ::unsetenv("TARNKIT_SESSION_ID");
    testing::internal::CaptureStderr();
    // The repository is the same in all three calls; only force and the session in the environment
    // differ. With no session the child belongs to somebody else, and with `TARNKIT_SESSION_ID`
    // set to "other" it is the caller's own. The variable is cleared afterwards so it does not
    // leak into later tests.
    auto refused = evidence_tree_select(root, "0001", "feat", false, EvidenceMode::Tree, "main");
    auto forced = evidence_tree_select(root, "0001", "feat", true, EvidenceMode::Tree, "main");
    ::setenv("TARNKIT_SESSION_ID", "other", 1);
    auto ours = evidence_tree_select(root, "0001", "feat", false, EvidenceMode::Tree, "main");
    ::unsetenv("TARNKIT_SESSION_ID");
    testing::internal::GetCapturedStderr();

    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << std::get<EvidenceTree>(refused).path;
    EXPECT_NE(std::get<std::string>(refused).find("every tree that contains it belongs to somebody else — " +
                                                  child.string() + " (it is crew child other's worktree)"),
              std::string::npos)
        << std::get<std::string>(refused);
    ASSERT_TRUE(std::holds_alternative<EvidenceTree>(forced));
    // Force does not borrow the child either. It falls back to the main checkout and records that
    // this tree does not contain the fix.
    EXPECT_EQ(std::get<EvidenceTree>(forced).path, root);
    EXPECT_TRUE(std::holds_alternative<Containment::Uncontained>(std::get<EvidenceTree>(forced).containment.v));
    ASSERT_TRUE(std::holds_alternative<EvidenceTree>(ours));
    EXPECT_EQ(std::get<EvidenceTree>(ours).path, child);
}

}  // namespace
}  // namespace tarn::issue
