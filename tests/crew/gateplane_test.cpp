// The crew's gate plane against real files and stand-in gates: the box's gate load and ceiling,
// the land-train question over live registrations, the oracle run and its judgements, the cut of
// its output, the re-read of a gate killed in clean-up, `feature done`'s reading, the ledger cover
// of a merge without an oracle, and the landing deferral's polls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/landing/deferral.hpp"
#include "crew/gitfixture.hpp"
#include "crew/gates/ledgercover.hpp"
#include "crew/gates/oracle.hpp"
#include "gate/cover.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using tarn::test::read_file;
using tarn::test::ScopedEnv;
using tarn::test::write_file;
using JK = RunJudgement::Kind;

// An empty `part` is found in any text, so an empty expectation passed here checks nothing.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- box gates and the ceiling ----

TEST(CrewBoxGates, SentenceSaysIdleOrWarns) {
    EXPECT_EQ(BoxGates{}.sentence(),
              "0 gate(s) compiling and 0 queued ON THIS BOX, across every lead — the gate plane really is idle");
    // The aggregate's order is compiling, uncounted, queued, orphaned, as the sentence shows: 1
    // compiling, 2 uncounted, 0 queued, 3 orphaned. It differs from the order in which the
    // sentence names them, so swapping two initialisers changes the meaning without a compile
    // error.
    EXPECT_EQ((BoxGates{1, 2, 0, 3}.sentence()),
              "1 gate(s) compiling and 0 queued ON THIS BOX, across every lead; ⚠ 2 compiling UNCOUNTED (took no "
              "token, so the cap does not see it); ⚠ 3 orphaned cargo still running with no gate behind it");

    using ::tarn::gate::RosterRow;
    using ::tarn::gate::RosterState;
    // `uncounted` keeps its defaults on purpose: a row that is not stale, is not queued and holds
    // no slot is a gate compiling without a token.
    RosterRow slot_holder, queued, uncounted, stale;
    slot_holder.slot = "slot-1";
    queued.phase = "queued";
    stale.state = RosterState::Stale;
    stale.slot = "slot-2";
    stale.orphanedChild = 4242;
    // Each row lands in exactly one count. The stale row also holds a slot, but it counts only as
    // orphaned through its live child, so `compiling` stays at 1.
    const BoxGates b = count_box_gates({slot_holder, queued, uncounted, stale});
    EXPECT_EQ(b.compiling, 1u);
    EXPECT_EQ(b.queued, 1u);
    EXPECT_EQ(b.uncounted, 1u);
    EXPECT_EQ(b.orphaned, 1u);
}

TEST(CrewBoxGates, UnreadableRegistryIsNoRowsAndANote) {
    tarn::test::TempDir tmp;
    // A regular file makes the directory listing fail, which is a different case from a registry
    // that does not exist.
    write_file(tmp / "gates", "a regular file where the registry should be");
    fs::create_directories(tmp / "tmp");
    ScopedEnv reg("TARN_GATE_REGISTRY_DIR", (tmp / "gates").string());
    ScopedEnv td("TMPDIR", (tmp / "tmp").string());
    EXPECT_EQ(gate::box_gates().sentence(),
              "0 gate(s) compiling and 0 queued ON THIS BOX, across every lead — the gate plane really is idle");
    const auto read = ::tarn::gate::gate_roster_read(tmp / "gates", tmp / "tmp", 100);
    EXPECT_TRUE(read.rows.empty());
    // The bool adds as 0 or 1, so this asks for exactly one note in total and accepts it either as
    // the registry error or as an unusable entry.
    EXPECT_EQ(read.registryError.has_value() + read.unusable.size(), 1u);
}

TEST(CrewBoxGates, CeilingFileReadings) {
    tarn::test::TempDir tmp;
    // The variable names a file that is not written yet, so the first check sees a missing file.
    // The loop then rewrites that same path, and every `box_ceiling()` call has to read it afresh
    // for the cases to differ.
    ScopedEnv cap("TARN_GATE_CAP_FILE", (tmp / "gate-cap").string());
    EXPECT_TRUE(std::holds_alternative<Ceiling::Unreadable>(box_ceiling().v)) << "no file";
    struct Case {
        const char* text;
        size_t index;
        uint64_t many;
    };
    // Surrounding whitespace is ignored, so " 3 \n" reads as 3. "1" has an alternative of its own
    // and so does "0", while "-1" shares the one for text that is no number, like "word". A `many`
    // of 0 marks a case with no count to compare.
    for (const Case& c : {Case{" 3 \n", 1, 3}, Case{"word", 3, 0}, Case{"0", 2, 0}, Case{"1\n", 0, 0}, Case{"-1", 3, 0}}) {
        write_file(tmp / "gate-cap", c.text);
        const Ceiling got = box_ceiling();
        EXPECT_EQ(got.v.index(), c.index) << c.text;
        if (c.many) { EXPECT_EQ(std::get<Ceiling::Many>(got.v).n, c.many); }
    }
    EXPECT_TRUE(has(handback_advice({Ceiling::One{}}),
                    ". Do NOT run `tarn feature done` again: this box admits ONE gate at a time, so re-running it"));
    EXPECT_TRUE(has(handback_advice({Ceiling::Many{3}}),
                    ", and run `tarn feature done` again — this box admits 3 gates at a time"));
    // An unreadable ceiling gives the same instruction as a ceiling of one. Only a count known to
    // be above one tells the reader to run the command again.
    EXPECT_TRUE(has(handback_advice({Ceiling::Unreadable{}}), "Do NOT run `tarn feature done` again: the box ceiling "
                                                              "could NOT be read"));
}

// ---- the land train ----

TEST(CrewLandTrain, RunningGatesOverTheTipAreAskedOnce) {
    gitfix::Repo repo;
    // `train` is branched from `feat`, so its commit contains the tip of `feat`. `other` starts
    // again from `main` and does not. The rows registered below depend on this shape.
    gitfix::sh(repo.lead,
               "git checkout -q -b feat && echo f > f.txt && git add f.txt && git commit -qm feat\n"
               "git checkout -q -b train && echo t > t.txt && git add t.txt && git commit -qm train\n"
               "git checkout -q -b other main && echo o > o.txt && git add o.txt && git commit -qm other\n"
               "git checkout -q main\n");
    // `git rev-parse` ends its output with a newline. Left in place, it would go into the
    // registered heads and match no commit.
    auto rev = [&](const char* r) { return std::string(trim(gitfix::sh(repo.lead, std::string("git rev-parse ") + r))); };
    const std::string tip = rev("feat"), train = rev("train"), other = rev("other");
    const fs::path registry = repo.tmp / "gates", slots = repo.tmp / "slots";
    fs::create_directories(registry);
    fs::create_directories(slots);
    // The parent process gives a live pid that is not the test's own. A dead pid would make these
    // rows stale instead of running.
    const int live = static_cast<int>(::getppid());
    int n = 0;
    // Each call writes a file of its own, r0.json to r6.json, with `started` rising from 1000 to
    // 1006, so no registration overwrites another.
    auto reg = [&](std::string head, std::string branch, std::string worktree, std::string session = "") {
        Json j{{"pid", live}, {"launcherPid", live}, {"started", 1000 + n}, {"head", head},
               {"branch", branch}, {"worktree", worktree}, {"session", session}, {"phase", "running"}};
        write_file(registry / fmt::format("r{}.json", n++), j.dump());
    };
    reg(train, "train", "/w/train", "s-1");                 // contains the tip
    reg(tip, "elsewhere", "/w/tip");                         // judges the tip itself
    // Appending an empty component adds a trailing slash, while the check below is given the
    // lead's path without one. The row is left out only if the comparison ignores that slash.
    reg(train, "lane", (repo.lead / "").string());           // this child's own worktree
    reg(train, "feat", "/w/same-branch");                    // the branch itself
    reg("", "lane", "/w/nohead");                            // unanswerable
    reg(other, "other", "/w/other");                         // does not contain the tip
    reg(std::string(40, 'e'), "ghost", "/w/ghost");          // names no commit here: unanswerable

    // Seven rows go in. One contains the tip, two cannot be answered, and four drop out: the gate
    // on the tip itself, the one in this worktree, the one on the same branch and the one on an
    // unrelated commit.
    const UnderGateReading r = land_train_check(registry, slots, repo.lead, "feat", repo.lead.string());
    ASSERT_EQ(r.contains.size(), 1u);
    EXPECT_TRUE(r.refuses());
    // The head is shortened to 12 characters. The text between the session and " in, running)" is
    // left open, so only the two ends of the sentence are pinned.
    const std::string d = r.contains[0].describe();
    EXPECT_TRUE(d.starts_with(fmt::format("{} on `train` (pid {}, session s-1, ", train.substr(0, 12), live))) << d;
    EXPECT_TRUE(d.ends_with(" in, running) in /w/train")) << d;
    ASSERT_EQ(r.unanswerable.size(), 2u);
    // The order of the two unanswerable rows is not fixed here, so either position will do.
    EXPECT_TRUE(r.unanswerable[0].describe().starts_with("<no head recorded> on `lane`") ||
                r.unanswerable[1].describe().starts_with("<no head recorded> on `lane`"));

    EXPECT_TRUE(land_train_check(registry, slots, repo.lead, "no-such-branch", "").contains.empty());
    // Blank fields get a placeholder or vanish: a branch of one space reads `<detached>`, an empty
    // worktree reads `<unknown tree>`, and the empty session and phase leave only the pid in the
    // brackets.
    EXPECT_EQ((GateRef{std::nullopt, "", " ", "", "", "", 7}.describe()), "<no head recorded> on `<detached>` (pid 7) in <unknown tree>");
}

TEST(CrewLandTrain, SameTreeRowsAndFailurePartition) {
    ::tarn::gate::RosterRow a, b, c;
    // Three spellings, two trees: `a` has a trailing slash and `b` has spaces around it, yet both
    // match "/w/kid//". `c` merely shares the name's beginning and must stay out.
    a.worktree = "/w/kid/";
    b.worktree = " /w/kid ";
    c.worktree = "/w/kid2";
    EXPECT_EQ(same_tree_gate_rows({a, b, c}, "/w/kid//").size(), 2u);
    // A blank path matches nothing. Once trimmed to empty, it must not act as a prefix of every
    // tree.
    EXPECT_TRUE(same_tree_gate_rows({a, b, c}, "  ").empty());

    // The lists overlap to show precedence. `y` is in the second and third lists and counts as
    // inherited; `z` is in the third and fourth and counts as recurring; `w` is only in the fourth
    // and is fresh. A name found in none of them is unclassified, never fresh by default.
    const auto p = gate_failure_partition({"x", "y", "z", "w"}, {"x", "y"}, {"y", "z"}, {"z", "w"});
    EXPECT_EQ(p.inherited, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.recurring, (std::vector<std::string>{"z"}));
    EXPECT_EQ(p.fresh, (std::vector<std::string>{"w"}));
    EXPECT_TRUE(p.unclassified.empty());
    EXPECT_EQ(gate_failure_partition({"q"}, {}, {}, {}).unclassified, (std::vector<std::string>{"q"}));
}

// ---- the oracle ----

TEST(CrewOracle, RunIsJudgedByStatusThenOutput) {
    tarn::test::TempDir tmp;
    const std::string tree = tmp.path().string();
    // This summary line is run with two different statuses below: followed by exit 76 it is a
    // pass, followed by exit 137 it is no verdict. The summary alone therefore does not decide.
    const std::string targets = "echo 'cargo-test-gate: TARGETS 26/26 reported · PASSED 1203 · FAILED 0'";
    struct Case {
        std::string oracle;
        size_t index;  // NotGated 0, Pass 1, Fail 6
        std::optional<JK> judged;
        std::string reason;
    };
    // The status comes first: "test result: FAILED" with exit 0 still passes, and a bare exit 1 is
    // a judged failure. The output matters when the status is not plain: a compile error before a
    // SIGKILL means the tree did not build, and exit 76 passes only with the summary line.
    const Case cases[] = {
        {"   ", 0, {}, ""},
        {"echo 'test result: FAILED. 1 passed; 1 failed'; exit 0", 1, JK::AllRan, ""},
        {"exit 1", 6, JK::Judged, "FAILED (non-zero exit) in the child's worktree"},
        {"echo 'error: could not compile'; kill -9 $$", 6, JK::DidNotBuild, "could not BUILD the child's worktree"},
        {targets + "; exit 137", 6, JK::NoVerdict,
         "NOTHING WAS JUDGED — the oracle `" + targets + "; exit 137` reached no verdict"},
        {targets + "; exit 76", 1, JK::AllRan, ""},
        {"exit 76", 6, JK::NoVerdict, "NOTHING WAS JUDGED"},
    };
    for (const Case& c : cases) {
        const GateVerdict v = run_oracle_gate(c.oracle, tree);
        ASSERT_EQ(v.v.index(), c.index) << c.oracle;
        if (c.judged) { EXPECT_EQ(v.judgement().kind, *c.judged) << c.oracle; }
        // The reason is compared only for a failure, so the empty reasons in the other cases are
        // never looked at.
        if (auto* f = std::get_if<GateVerdict::Fail>(&v.v)) { EXPECT_TRUE(has(f->reason, c.reason)) << f->reason; }
    }
    // `$$` is the pid of the shell running the line, so that shell kills itself with SIGKILL. A
    // process ended by a signal has no exit code, and `exit` stays empty instead of holding an
    // invented number.
    EXPECT_FALSE(std::get<GateVerdict::Fail>(run_oracle_gate("echo 'error x'; kill -9 $$", tree).v).exit);

    // A missing tree runs nothing anywhere; a line with `;` runs whole, in the tree only.
    const GateVerdict missing = run_oracle_gate("touch ran-somewhere", (tmp / "gone").string());
    const auto& f = std::get<GateVerdict::Fail>(missing.v);
    EXPECT_TRUE(f.reason.starts_with("cannot verify: the child's tree is missing (" + (tmp / "gone").string() + ")"));
    // Nothing was started, so there is no exit status. The judgement below is therefore "no
    // verdict", which says nothing about the child's work.
    EXPECT_FALSE(f.exit);
    EXPECT_EQ(missing.judgement().kind, JK::NoVerdict);
    // `true` would succeed anywhere, so getting a failure shows that a blank tree path stops the
    // run and does not fall back to the current directory.
    EXPECT_TRUE(has(std::get<GateVerdict::Fail>(run_oracle_gate("true", " ").v).reason, "(<unknown path>)"));
    fs::create_directories(tmp / "kid");
    // Two commands, each writing its own file: `where` proves the directory and `also` proves that
    // the part after the `;` ran there too.
    EXPECT_EQ(run_oracle_gate("pwd > where; echo done > also", (tmp / "kid").string()).v.index(), 1u);
    // `pwd` may print the resolved path when the temporary directory is reached through a symlink,
    // so the expected side is resolved as well.
    EXPECT_EQ(trim(read_file(tmp / "kid" / "where")), fs::canonical(tmp / "kid").string());
    EXPECT_TRUE(fs::exists(tmp / "kid" / "also"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "where"));
}

TEST(CrewOracle, JudgementWhyTexts) {
    // 54 is the length of the expected text, trailing space included. The no-verdict wording below
    // opens the same way and parts from it only after "renderer", so a shorter cut could not tell
    // the two apart.
    EXPECT_EQ((OracleJudgement{JK::DidNotBuild, std::nullopt}.why()).substr(0, 54),
              "the oracle's exit status did not reach this renderer, ");
    EXPECT_TRUE((OracleJudgement{JK::NoVerdict, 137}.why()).starts_with("the oracle exited 137, which is neither 0"));
    EXPECT_TRUE((OracleJudgement{JK::NoVerdict, std::nullopt}.why()).starts_with("the oracle's exit status did not "
                                                                                 "reach this renderer at all"));
    // Having nothing to gate is not a pass: it is judged as no verdict.
    EXPECT_EQ((GateVerdict{GateVerdict::NothingToGate{"o", "w"}}.judgement().kind), JK::NoVerdict);
}

TEST(CrewOracle, OutputKeepsTheTailOrRotatesTheFinding) {
    // A lone stream keeps its last 1700 characters, so 5000 lose 3300. The change from `h` to `t`
    // sits exactly at the cut, and one character too many or too few would show.
    const std::string long_out = std::string(3300, 'h') + std::string(1700, 't');
    EXPECT_EQ(compose_oracle_output(long_out, ""),
              "[… 3300 of 5000 characters elided from the HEAD of stdout — a verdict is written at the END, so this "
              "keeps the tail]\n" + std::string(1700, 't'));
    std::string accents;
    // Each "é" is two bytes in UTF-8. Expecting 300 of 2000 elided means that characters are
    // counted: counted in bytes, the text would be 4000 long, and a cut could split a letter.
    for (int i = 0; i < 2000; ++i) accents += "é";
    EXPECT_TRUE(compose_oracle_output("", accents).starts_with("[… 300 of 2000 characters elided from the HEAD of stderr"));
    // The stream headings appear only when both streams have text. In the cases above a single
    // stream is shown without one.
    EXPECT_EQ(compose_oracle_output("out", "err"), "--- stdout ---\nout\n--- stderr ---\nerr");
    EXPECT_EQ(compose_oracle_output("", ""), "");

    // The ⛔ line on stderr is the finding. It moves to the front together with the log line picked
    // out of stdout, and the rest follows. Stdout is then repeated whole, so the log line shows
    // twice, while stderr is split and only the part before the finding comes last.
    const std::string composed = compose_oracle_output("compiling\ncargo-test-gate: log /tmp/gate.log\nrest",
                                                       "warming up\n⛔ 2 FAILED: a, b\nend");
    EXPECT_EQ(composed,
              "--- the oracle's FINDING, rotated to the front (#0632: the window used to close before this block) ---\n"
              "cargo-test-gate: log /tmp/gate.log\n"
              "⛔ 2 FAILED: a, b\nend\n"
              "--- and the output that preceded it ---\n"
              "--- stdout ---\ncompiling\ncargo-test-gate: log /tmp/gate.log\nrest\n"
              "--- earlier stderr, before the finding ---\nwarming up\n\n");
    // The finding starts at the beginning of the line holding the mark, so "x ⛔ " adds 4
    // characters to the 2000 and makes 2004. It keeps its first 1900 and loses 104 from the tail,
    // the reverse of the cut on ordinary output.
    const std::string big = compose_oracle_output("x ⛔ " + std::string(2000, 'f'), "");
    EXPECT_TRUE(has(big, "\n[… 104 of 2004 characters elided from the TAIL of the finding on stdout — the names are "
                         "at the START of this block, so this keeps the head]"))
        << big.substr(big.size() - 200);
    // With a finding in front, each remaining stream keeps only its last 500 characters: stdout
    // loses 400 of 900. The text before the finding is 901 long because it includes the newline,
    // so it loses 401.
    const std::string both = compose_oracle_output(std::string(900, 'o'), std::string(900, 'b') + "\n⛔ x");
    EXPECT_TRUE(has(both, "[… 400 of 900 characters elided from the HEAD of stdout — the payload is above"));
    EXPECT_TRUE(has(both, "[… 401 of 901 characters elided from the HEAD of the stderr before the finding"));
}

TEST(CrewOracle, CleanupKillIsReadFromTheLedgerAgainstTheChildsBase) {
    gitfix::CrewRepo c;
    const fs::path kid = c.child("kid");
    // `dev` is put on the commit just before the child's last one, so the child is one commit
    // ahead of `dev` and not behind it.
    gitfix::sh(kid, "git branch dev HEAD~1 && git push -q origin dev");
    gitfix::sh(kid, "git rebase -q --onto origin/dev HEAD~1 && git branch -q --set-upstream-to=origin/dev");
    // main moves on, so against `main` the child reads as behind; against its own base it is level.
    gitfix::sh(c.lead, "echo up >> docs/a.md && git commit -qam up && git push -q origin main");
    // Without this fetch the child's `origin/main` would still be the old commit, and the
    // comparison with `main` further down would not find it behind.
    gitfix::sh(kid, "git fetch -q origin");
    // Exit 76 without a summary line cannot be judged from the output, as the bare `exit 76` case
    // above shows. The verdict has to come from the ledger record.
    ScopedEnv exit76("FAKE_GATE_EXIT", "76");
    ScopedEnv silent("FAKE_GATE_NO_SUMMARY", "1");

    testing::internal::CaptureStderr();
    auto reading = gate_reading_summary({DoneSpend::Spend{"no record yet"}}, kid, "tools/cargo-test-gate.sh", "dev");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reading) << reading.error().message;
    EXPECT_TRUE(has(said, "Gate: ✅ the oracle exited 76 — JUDGED, then killed during CLEANUP — ")) << said;
    EXPECT_TRUE(reading->passed);
    // The run of spaces inside the expected text is part of the match, so reflowing this literal
    // breaks the test.
    EXPECT_TRUE(reading->text.starts_with("NO SUITE WAS RUN for this reading (#1171). The oracle was killed during "
                                          "CLEANUP              having already judged"))
        << reading->text;
    // The quoted record must be the one for the commit the child is on now, so the sha is read
    // from the worktree itself.
    const std::string head = *::tarn::gate::head_sha(kid);
    EXPECT_TRUE(has(reading->text, "GATE VERDICT (from this box's verdict ledger, not scraped from console output): "
                                   "state=judged · targets=26/26 reported · passed=1203 · failed=none · "
                                   "inconclusive=0 · gatedTree="));
    EXPECT_TRUE(reading->text.ends_with(" sha=" + head + "."));

    // The same run judged against `main` reads the child as behind and keeps the failure.
    testing::internal::CaptureStderr();
    // Worktree, ledger, oracle and exit status match the reading above, and only the base differs.
    // A child that is behind its base keeps the failure, because the recorded verdict was not
    // reached on top of what `main` holds now.
    GateVerdict kept = reread_after_cleanup_kill({GateVerdict::Fail{"tools/cargo-test-gate.sh", "r", "", 76}},
                                                 c.verdicts, "tools/cargo-test-gate.sh", kid, "main");
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "Gate: ⚠ the oracle exited 76 (JUDGED, then killed "
                                                            "during cleanup)"));
    EXPECT_TRUE(std::holds_alternative<GateVerdict::Fail>(kept.v));
    // Only a Fail with exit 76 is re-read.
    EXPECT_TRUE(std::holds_alternative<GateVerdict::Fail>(
        reread_after_cleanup_kill({GateVerdict::Fail{"tools/cargo-test-gate.sh", "r", "", 1}}, c.verdicts,
                                  "tools/cargo-test-gate.sh", kid, "dev").v));
}

TEST(CrewOracle, ReadingSummaryAdviceAndHostileRecords) {
    gitfix::CrewRepo c;
    const fs::path kid = c.child("kid");
    // This leaves a green record for the child's head in the ledger and returns its sha, which the
    // transfer reading below cites.
    const std::string head = c.gate(kid, c.verdicts);
    // An oracle of blanks counts as none. It is an error and not a failed reading, as there was
    // nothing to run.
    EXPECT_EQ(gate_reading_summary({DoneSpend::Spend{""}}, kid, " ", "main").error().message, "no oracle configured");

    // Two of the five lines are load notices and must go: "cargo-test-gate: box 2/2 busy" and the
    // indented one without a space after the colon. "boxes are fine" stays, so `box` has to match
    // as a whole word.
    const std::string why = "first\ncargo-test-gate: box 2/2 busy\n  cargo-test-gate:box\ncargo-test-gate: boxes are fine\nkept";
    auto t = gate_reading_summary({DoneSpend::Transfer{head, why}}, kid, "tools/cargo-test-gate.sh", "main");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->passed);
    EXPECT_TRUE(t->text.starts_with("NO SUITE WAS RUN for this reading (#0762). first\ncargo-test-gate: boxes are fine\nkept\n"
                                    "The record that answered is " + head))
        << t->text;
    EXPECT_TRUE(has(t->text, "sha=" + head + "."));

    // A record named by a path is never read.
    write_file(c.tmp / "x.json", R"({"sha":"../../x","passed":1,"failed":[],"gatedTree":"t"})");
    // The planted JSON has a passing count and an empty failure list. The reading still comes
    // back, but without a verdict line, because the name it was given is not a commit id.
    auto hostile = gate_reading_summary({DoneSpend::Transfer{"../../x", "w"}}, kid, "tools/cargo-test-gate.sh", "main");
    ASSERT_TRUE(hostile);
    EXPECT_FALSE(has(hostile->text, "GATE VERDICT"));

    {
        // Limited to this block so that the killed run below does not inherit the exit status of
        // 1.
        ScopedEnv red("FAKE_GATE_EXIT", "1");
        auto r = gate_reading_summary({DoneSpend::Spend{""}}, kid, "tools/cargo-test-gate.sh", "main");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->passed);
        EXPECT_TRUE(has(r->text, "PASSED 1203 · FAILED 1")) << r->text;
        // A red with a summary is a real judgement of the branch, so the advice to change nothing
        // must not appear. That advice belongs to runs that judged nothing, like the next one.
        EXPECT_FALSE(has(r->text, "CHANGE NOTHING"));
    }
    // The single quotes keep `$$` from the outer shell, so the inner `sh` expands it and kills
    // itself.
    auto killed = gate_reading_summary({DoneSpend::Spend{""}}, kid, "sh -c 'kill -9 $$'", "main");
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->passed);
    EXPECT_TRUE(killed->text.starts_with("CHANGE NOTHING ON THIS BRANCH — the oracle")) << killed->text;
    EXPECT_TRUE(has(killed->text, "and that the branch is UNCHANGED"));
}

// ---- ledger cover ----

TEST(CrewLedgerCover, GatedChangesNeedARecordOfTheLandingTree) {
    gitfix::CrewRepo c;
    ScopedEnv covers("FAKE_COVERS", "connector tools");
    const fs::path kid = c.child("kid");
    EXPECT_EQ(repository_covered_pathspecs(c.lead), (std::vector<std::string>{"connector", "tools"}));

    // Asked before any gate has run. The child's change lies under `connector`, so a record is
    // needed and none exists; the answer lists the file that needs it.
    LedgerCover none = c.cover("kid", c.verdicts);
    ASSERT_TRUE(std::holds_alternative<LedgerCover::Missing>(none.v)) << none.sentence("kid", "main");
    EXPECT_EQ(std::get<LedgerCover::Missing>(none.v).files, (std::vector<std::string>{"connector/src/kid.rs"}));
    EXPECT_TRUE(has(none.sentence("kid", "main"), "⛔ NOT MERGING: landing `kid` on `main` changes 1 gated path(s) "
                                                  "(connector/src/kid.rs) and NO GATE HAS JUDGED THE RESULT — no gate "
                                                  "verdict is recorded for "));

    // Once the child's tip is gated and `main` has not moved, the tree that was judged is the tree
    // that would land, so the record counts.
    const std::string tip = c.gate(kid, c.verdicts);
    LedgerCover covered = c.cover("kid", c.verdicts);
    ASSERT_TRUE(std::holds_alternative<LedgerCover::Covered>(covered.v)) << covered.sentence("kid", "main");
    EXPECT_EQ(std::get<LedgerCover::Covered>(covered.v).sha, tip);
    EXPECT_TRUE(has(covered.sentence("kid", "main"), "a recorded gate verdict covers THE TREE THAT LANDS on `main`"));

    // The base moves under the covered paths: the green judged the branch's own tree only.
    gitfix::sh(c.lead, "echo up > connector/up.rs && git add -A && git commit -qm up && git push -q origin main");
    // Landing now yields a tree that also holds connector/up.rs, which the recorded run never saw.
    // The record still holds for the branch's own tree, and the reason has to say both things.
    LedgerCover own = c.cover("kid", c.verdicts);
    ASSERT_TRUE(std::holds_alternative<LedgerCover::Missing>(own.v)) << own.sentence("kid", "main");
    const std::string& why = std::get<LedgerCover::Missing>(own.v).why;
    EXPECT_TRUE(has(why, "a verdict is recorded for " + tip + ", but ⛔ the green covers `kid`'s OWN tree")) << why;
    EXPECT_TRUE(has(why, ", and no green verdict on this box covers the tree that lands either")) << why;

    const fs::path doc = c.child("doc", 0);
    // `docs` lies outside both pathspecs, so the missing record does not matter for this branch.
    gitfix::sh(doc, "echo more >> docs/a.md && git commit -qam docs");
    LedgerCover docs = c.cover("doc", c.verdicts);
    EXPECT_TRUE(std::holds_alternative<LedgerCover::NothingGated>(docs.v));
    EXPECT_EQ(docs.sentence("doc", "main"),
              "`doc` changes nothing under the gated pathspec, so there is no gate result to be missing.");

    EXPECT_TRUE(has(c.cover("no-such", c.verdicts).sentence("no-such", "main"),
                    "COULD NOT BE ESTABLISHED — the tip of `no-such` could not be resolved to a commit."));
}

TEST(CrewLedgerCover, FallbackPathspecsAndRecordsThatCannotSay) {
    gitfix::CrewRepo c;
    // "docs" differs from the fallback on purpose. Getting `connector` and `tools` back shows that
    // the failed answer was dropped in favour of the built-in list.
    ScopedEnv covers("FAKE_COVERS", "docs");
    ScopedEnv broken("FAKE_COVERS_FAIL", "1");
    EXPECT_EQ(repository_covered_pathspecs(c.lead), (std::vector<std::string>{"connector", "tools"}));
    const fs::path kid = c.child("kid");
    EXPECT_TRUE(std::holds_alternative<LedgerCover::Missing>(c.cover("kid", c.verdicts).v));

    // A tip record without `gatedTree`, and no other green: unknown, never covered.
    const std::string tip = c.gate(kid, c.verdicts);
    // Records are stored under the full sha of the commit they judged, so the file can be found
    // from the tip alone.
    const fs::path rec = c.verdicts / (tip + ".json");
    Json j = tarn::test::J(read_file(rec).c_str());
    j.erase("gatedTree");
    write_file(rec, j.dump());
    // The record exists but cannot say which tree it judged. That is unknown and not missing,
    // since a gate did run on this commit.
    LedgerCover u = c.cover("kid", c.verdicts);
    ASSERT_TRUE(std::holds_alternative<LedgerCover::Unknown>(u.v)) << u.sentence("kid", "main");
    EXPECT_TRUE(has(std::get<LedgerCover::Unknown>(u.v).why, "this record predates `gatedTree` (#0550)"));

    // This is read from the file just rewritten, so the record now lacks both `gatedTree` and
    // `covers`. The answer still has to name `covers`. The file is left alone; only the parsed
    // copy changes.
    Json no_covers = tarn::test::J(read_file(rec).c_str());
    no_covers.erase("covers");
    EXPECT_TRUE(has(std::get<TransferAnswer::Unknown>(
                        landing_transfer(c.lead, "origin/main", tip, *::tarn::gate::gateverdict::parse(no_covers.dump(), tip)).v)
                        .why,
                    "this record predates `covers` (#0550)"));
}

// ---- landing deferral ----

struct DeferFixture {
    tarn::test::TempDir tmp;
    fs::path root = tmp / "repo";
    fs::path calls = tmp / "calls";
    ScopedEnv calls_env{"FAKE_GATE_CALLS", calls.string()};
    // Waits are recorded here instead of slept, so a budget of 600 seconds costs the test no time.
    std::vector<uint64_t> slept;
    std::string printed;
    DeferFixture() {
        fs::create_directories(root / "tools");
        fs::copy_file(tarn::test::source_dir() + "/tests/standins/fake_gate.sh", root / "tools/cargo-test-gate.sh");
    }
    LandDeferral run(uint64_t budget) {
        return defer_landing_with(
            root, "abc123", budget, [&](uint64_t s) { slept.push_back(s); }, [&](std::string_view t) { printed += t; });
    }
    // No file means the script was never called. Trimming first keeps the final newline from
    // counting as one more call.
    size_t call_count() {
        return fs::exists(calls) ? split(trim(read_file(calls)), '\n').size() : 0;
    }
};

// With a budget of 20 the sequence is ask, wait 15, ask, wait the 5 that are left, ask, give up.
// That makes three calls and two waits, and the last wait is cut so the budget is never exceeded.
TEST(CrewDeferral, PollsUntilTheBudgetIsSpent) {
    DeferFixture f;
    ScopedEnv abort("FAKE_LAND_EXIT", "1");
    const LandDeferral d = f.run(20);
    EXPECT_EQ(d.kind, LandDeferral::Kind::Spent);
    EXPECT_EQ(d.waited, 20u);
    EXPECT_EQ(f.slept, (std::vector<uint64_t>{15, 5}));
    EXPECT_EQ(f.call_count(), 3u);
    EXPECT_TRUE(has(read_file(f.calls), "--landing-check abc123"));
    // The holding line is printed once, before the first wait, and not again at each poll.
    EXPECT_EQ(f.printed, "  ⏸ holding this land: a running gate would lose its verdict to it (#1125). Waiting up to "
                         "20s; it lands either way.\n");
    EXPECT_TRUE(d.notice()->starts_with("  ⚠ landing ANYWAY after waiting 20s — the deferral budget is spent"));
    EXPECT_TRUE(has(*d.notice(), "0 to not wait at all:\n      cargo-test-gate: landing abc123 — running gate(s): 1"));
}

TEST(CrewDeferral, AnswersThatNeedNoWait) {
    struct Case {
        std::map<std::string, std::string> env;
        uint64_t budget;
        LandDeferral::Kind kind;
        size_t calls;
        std::string notice;
    };
    const Case cases[] = {
        {{{"FAKE_LAND_EXIT", "1"}}, 0, LandDeferral::Kind::Disabled, 0, ""},
        {{{"FAKE_LAND_EXIT", "0"}}, 600, LandDeferral::Kind::Clear, 1, ""},
        {{{"FAKE_LAND_EXIT", "1"}, {"FAKE_LAND_GATES", "2"}, {"FAKE_LAND_BEHIND", "2"}},
         600,
         LandDeferral::Kind::NoWait,
         1,
         "  ↑ landing WITHOUT waiting: every gate this land aborts is ALREADY BEHIND"},
        {{{"FAKE_LAND_EXIT", "3"}}, 600, LandDeferral::Kind::Unknown, 1,
         "  ⚠ could not ask whether a running gate would lose its verdict to this land:\n      cargo-test-gate"},
    };
    for (const Case& c : cases) {
        DeferFixture f;
        // The settings must last until the end of the iteration, so they are held by pointer in a
        // vector. They are released before the fixture declared above them.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
        const LandDeferral d = f.run(c.budget);
        EXPECT_EQ(d.kind, c.kind) << c.budget;
        EXPECT_EQ(f.call_count(), c.calls);
        EXPECT_TRUE(f.slept.empty());
        EXPECT_TRUE(f.printed.empty());
        // With an empty expectation the notice must be absent or empty. Otherwise this line
        // compares the notice with itself, and the prefix check below does the work.
        EXPECT_EQ(d.notice().value_or(""), c.notice.empty() ? "" : d.notice().value_or("")) ;
        if (!c.notice.empty()) { EXPECT_TRUE(d.notice()->starts_with(c.notice)) << *d.notice(); }
    }

    DeferFixture missing;
    fs::remove(missing.root / "tools/cargo-test-gate.sh");
    const LandDeferral m = missing.run(600);
    EXPECT_EQ(m.kind, LandDeferral::Kind::Unknown);
    EXPECT_TRUE(has(*m.notice(), "cargo-test-gate.sh is not a file here"));

    // Gates that finish during the wait: held, then clear.
    DeferFixture held;
    // The first call leaves a `done` file and reports one running gate, and the second finds the
    // file and reports none. Both calls have to run in the same directory for this to work.
    write_file(held.root / "tools/cargo-test-gate.sh",
               "if [ -e done ]; then echo 'running gate(s): 0'; exit 0; fi\n"
               "touch done; echo 'running gate(s): 1'; exit 1\n");
    const LandDeferral h = held.run(600);
    EXPECT_EQ(h.kind, LandDeferral::Kind::Held);
    // One wait of 15 seconds lies between the two answers, and the rest of the 600 is not used.
    EXPECT_EQ(h.waited, 15u);
    // The count of 1 comes from the answer that caused the wait, as the last answer reports 0.
    EXPECT_EQ(*h.notice(), "  ⏸ held this land 15s for 1 running gate(s) that would have aborted (#1125); they "
                           "finished, so their verdicts survive and nothing was recompiled.");

    // Text that is no number and an empty value both give the default of 600, and spaces around a
    // number are ignored. "0" is kept as a real setting, because it turns the waiting off.
    for (auto [value, want] : {std::pair<const char*, uint64_t>{"abc", 600}, {" 20 ", 20}, {"", 600}, {"0", 0}}) {
        ScopedEnv b("TARN_LAND_DEFER_SECS", std::string(value));
        EXPECT_EQ(land_defer_budget(), want) << value;
    }
}

}  // namespace
}  // namespace tarn::crew
