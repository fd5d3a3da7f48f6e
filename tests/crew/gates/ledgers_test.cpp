// The crew's small ledgers: the feature-done record (its one line, how each damaged file reads),
// the re-wake window and the age format, the override ledger (the comment on the child's open crew
// issue, its lines, what a read makes of damaged ones, the ids that have no ledger, the line the
// merge prints), and that a writer killed
// mid-write leaves every record whole or absent.
#include <gtest/gtest.h>

#include <optional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crew/fence/bindings.hpp"
#include "crew/gates/done.hpp"
#include "crew/gitfixture.hpp"
#include "crew/gates/overrides.hpp"
#include "crew/gates/rewake.hpp"
#include "issue/closing/crewslot.hpp"
#include "issue/storage/store.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using tarn::test::ScopedEnv;
using tarn::test::TempDir;
using tarn::test::read_file;
using tarn::test::write_file;

// The run of 23 blanks inside the Unreadable reasons of the done ledger. No line break goes with
// it, so the padding itself is part of the text compared below.
const std::string kGap(23, ' ');

// Takes one id through write, read and clear. The slash and the space in `a/b c` each become an
// underscore in the file name, while the record's `child` field keeps the id as given.
TEST(CrewDone, RecordIsOneCompactLineUnderTheUserCrewArea) {
    TempDir home;
    ScopedEnv th("TARN_HOME", home.path().string());
    const DoneLedger ledger = DoneLedger::default_for_user();
    ASSERT_TRUE(ledger.record("a/b c", {1760000000000, std::nullopt, std::string(40, 'f')}));
    const fs::path file = home / "crew/done/a_b_c.json";
    EXPECT_EQ(ledger.path_for("a/b c"), file);
    // The whole file is compared byte for byte, so key order, the explicit null for a missing
    // oracle and the closing newline are all fixed by this line.
    EXPECT_EQ(read_file(file),
              R"({"atMs":1760000000000,"child":"a/b c","oracle":null,"sha":")" + std::string(40, 'f') + "\"}\n");
    EXPECT_EQ(tarn::test::mode_of(file) & 0777, 0600u);
    auto st = std::get<DoneState::Reported>(ledger.read("a/b c").v).report;
    EXPECT_EQ(st.at_ms, 1760000000000u);
    EXPECT_FALSE(st.oracle);
    // Ids differing only in characters outside [A-Za-z0-9-] share one file.
    EXPECT_EQ(crew_ledger_file_name("a_b\xc3\xa9" "c"), "a_b__c.json");
    // The two UTF-8 bytes of the accented letter each turn into an underscore, which gives
    // `a_b__c.json`. The literal is split before `c` because `c` is a hex digit and would
    // otherwise be read as part of the escape.
    EXPECT_EQ(crew_ledger_file_name("a/b\xc3\xa9" "c"), crew_ledger_file_name("a_b\xc3\xa9" "c"));

    ledger.clear("a/b c");
    EXPECT_TRUE(std::holds_alternative<DoneState::Absent>(ledger.read("a/b c").v));
    ledger.clear("a/b c");  // absence ignored
}

// Every case rewrites the same `k.json`, which is the file that the id `k` maps to.
TEST(CrewDone, HowEachFileReads) {
    TempDir dir;
    const DoneLedger ledger{dir.path()};
    const std::string not_json = "a `feature done` record IS on disk for this child and is not valid JSON — so" + kGap +
                                 "the child did write here, and what it wrote cannot be read";
    const std::string no_at = "a `feature done` record IS on disk for this child and carries no readable" + kGap +
                              "`atMs` — so it reported and the record is incomplete";
    struct Case {
        const char* text;
        std::string why;  // empty: reported
        std::optional<std::string> oracle, sha;
    };
    // Only a missing, non-numeric or negative `atMs` spoils valid JSON. The optional fields are
    // lenient: a blank oracle, an empty sha or a sha of the wrong type reads as not given, and an
    // oracle with text keeps its surrounding spaces.
    const Case cases[] = {
        {"", not_json, {}, {}},
        {"{", not_json, {}, {}},
        {"{}", no_at, {}, {}},
        {R"({"atMs":"17"})", no_at, {}, {}},
        {R"({"atMs":-1})", no_at, {}, {}},
        {R"({"atMs":5,"oracle":"   ","sha":""})", "", {}, {}},
        {R"({"atMs":5,"oracle":" o ","sha":7})", "", " o ", {}},
    };
    for (const Case& c : cases) {
        write_file(dir / "k.json", c.text);
        const DoneState s = ledger.read("k");
        if (c.why.empty()) {
            // std::get throws when the state is not Reported, so a record wrongly taken as damaged
            // fails the test here.
            const auto& r = std::get<DoneState::Reported>(s.v).report;
            EXPECT_EQ(r.oracle, c.oracle) << c.text;
            EXPECT_EQ(r.sha, c.sha) << c.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<DoneState::Unreadable>(s.v)) << c.text;
            EXPECT_EQ(std::get<DoneState::Unreadable>(s.v).why, c.why) << c.text;
        }
    }
    // A file that cannot be read is Unreadable, never Absent.
    fs::remove(dir / "k.json");
    // A folder at the record's path exists but has no bytes to read, whatever rights the user
    // running the test has.
    fs::create_directories(dir / "k.json");
    const auto s = ledger.read("k");
    ASSERT_TRUE(std::holds_alternative<DoneState::Unreadable>(s.v));
    EXPECT_TRUE(std::get<DoneState::Unreadable>(s.v).why.starts_with("the record exists and could not be read: "));
    // A record stamped 100 and read at 50 has age 0; a plain unsigned subtraction would wrap round
    // to an enormous age.
    EXPECT_EQ(done_age_ms({100, {}, {}}, 50), 0u);
}

TEST(CrewDone, UserDirectoryRule) {
    ScopedEnv home("HOME", "/h");
    {
        // An empty TARN_HOME counts as unset, so the path falls back to `.tarn` under HOME. When
        // TARN_HOME does have a value, `crew` sits directly beneath it with no `.tarn` in between.
        ScopedEnv th("TARN_HOME", "");
        EXPECT_EQ(crew_user_dir("done"), fs::path("/h/.tarn/crew/done"));
    }
    ScopedEnv th("TARN_HOME", "/t");
    EXPECT_EQ(rewake::WakeLedger::default_for_user().dir, fs::path("/t/crew/rewake"));
}

// A repeat is held back only when the fingerprint is the same and less than 15 minutes have passed
// since the record. Everything else wakes the child, damaged records included.
TEST(CrewRewake, WindowAndFingerprint) {
    TempDir dir;
    const rewake::WakeLedger ledger{dir.path()};
    const uint64_t t0 = 1'000'000'000'000;
    const uint64_t min = 60'000;
    EXPECT_TRUE(ledger.decide("c/1", "fp", t0).wakes());  // nothing recorded
    ASSERT_TRUE(ledger.record("c/1", "fp", t0));
    // Unlike the done record, whose keys come out in alphabetical order, this one starts with the
    // fingerprint.
    EXPECT_EQ(read_file(dir / "c_1.json"), R"({"fingerprint":"fp","atMs":1000000000000,"child":"c/1"})"
                                           "\n");
    // 14 of the 15 minutes have gone, so the retry time must be the one minute left, 60,000 ms.
    auto s = ledger.decide("c/1", "fp", t0 + 14 * min);
    ASSERT_FALSE(s.wakes());
    EXPECT_EQ(std::get<rewake::WakeDecision::Suppressed>(s.v).retry_in_ms, min);
    // The window's end is exclusive: at exactly 15 minutes the child is woken again.
    EXPECT_TRUE(ledger.decide("c/1", "fp", t0 + 15 * min).wakes());
    // One minute in is well inside the window, but a different fingerprint is new information and
    // is not held back.
    EXPECT_TRUE(ledger.decide("c/1", "other", t0 + min).wakes());
    // A record from a clock that was ahead never suppresses.
    EXPECT_TRUE(ledger.decide("c/1", "fp", t0 - 1).wakes());
    // Broken JSON, a missing `atMs` and an `atMs` given as text all wake. A damaged record may
    // cost a repeated message but must not silence one.
    for (const char* text : {"{", R"({"fingerprint":"fp"})", R"({"fingerprint":"fp","atMs":"1"})"}) {
        write_file(dir / "c_1.json", text);
        EXPECT_TRUE(ledger.decide("c/1", "fp", t0).wakes()) << text;
    }
    ledger.clear("c/1");
    EXPECT_FALSE(fs::exists(dir / "c_1.json"));

    // The first number is the time since the child was told, the second the time until a repeat
    // goes out. The latter prints as 60s, not 1m, because human_ms keeps to seconds below 90 s.
    EXPECT_EQ(rewake::merge_suppressed_text("kid", {14 * min, min}),
              "↩ NOT re-waking child kid — it was already told this exact thing 14m ago, and a repeat carries\n" +
                  std::string(20, ' ') +
                  "no new information. The refusal is above; the child is working on it. An identical refusal\n" +
                  std::string(20, ' ') + "would be sent again in 60s. Use --force-wake to send it now.");
}

// Each pair of neighbours straddles a change of unit: 90 seconds, 90 minutes and 48 hours. Values
// are cut, not rounded: 90,000 ms is one and a half minutes and prints 1m, and 5,399,999 ms prints
// 89m.
TEST(CrewRewake, HumanMs) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0s"},          {89'999, "89s"},     {90'000, "1m"},       {5'399'999, "89m"},
        {5'400'000, "1h"},  {172'799'999, "47h"}, {172'800'000, "2d"},
    };
    for (auto [ms, text] : cases) EXPECT_EQ(human_ms(ms), text) << ms;
}

namespace ov = override_record;

// A crew repository whose issue store holds #0001, bound to the child kid-1, and #0002, bound to
// no one.
struct BoundChild : gitfix::Repo {
    BoundChild() {
        issue::crew_issue_store_install();
        // The order of creation matters: the first title becomes #0001, the id delegated on the
        // next line.
        for (const char* t : {"Bound work", "Loose work"}) EXPECT_TRUE(issue::issue_create(lead, {.title = t}));
        EXPECT_TRUE(delegate_issue_to_child(lead, "0001", "kid-1", std::string("kid-1"), std::string("lead-9")));
    }
};

TEST(CrewOverrides, RecordAndReadBack) {
    BoundChild repo;
    const fs::path ledger = repo.lead / ".git/tarnkit-crew-overrides/kid-1";
    auto bound = ov::record_override(repo.lead, "kid-1", "lead-9", ov::Kind::Readiness, "not ready: dirty tree", 8);
    ASSERT_TRUE(bound.path) << bound.reason;
    // The outcome carries the resolved path, so the expected one is resolved too; the temporary
    // folder may be reached through a symlink.
    EXPECT_EQ(bound.path, fs::canonical(ledger));
    EXPECT_EQ(bound.line(), "   Override recorded on #0001 and on this child's crew ledger (" + bound.path->string() +
                                ").");
    const std::string comment =
        "`tarn feature merge --force` by lead lead-9: merged a child that was NOT ready.\n\n- not ready: dirty tree";
    // The override is written as a comment on the bound issue only; the loose issue must stay
    // untouched.
    EXPECT_NE(issue::issue_render(*issue::issue_load(repo.lead, "0001")).find(comment), std::string::npos);
    EXPECT_EQ(issue::issue_render(*issue::issue_load(repo.lead, "0002")).find("merge --force"), std::string::npos);

    // This child owns no issue and the lead is blank. The ledger line is still written, with `?`
    // for the lead and an empty issue list.
    auto none = ov::record_override(repo.lead, "kid-2", "  ", ov::Kind::Cohabitant, "two children in one tree", 7);
    EXPECT_EQ(none.line(), "   Override recorded on this child's crew ledger (" + none.path->string() +
                               "). It owns no open crew issue, so that ledger is the record — `tarn feature list "
                               "--all` and `tarn feature check` read it.");
    EXPECT_EQ(read_file(none.path->string()),
              R"({"whenMs":7,"lead":"?","kind":"cohabitant","reasons":"two children in one tree","issues":[]})"
              "\n");
    // A second override for the same child adds a line to its ledger; both lines are compared
    // further down, in the order written.
    ASSERT_TRUE(ov::record_override(repo.lead, "kid-1", "l", ov::Kind::UnderGate, "r", 9).path);
    {
        // A backlog that cannot be read is said to be so, never taken for "owns no open crew issue".
        BoundChild unread;
        // Putting a plain file where the issues folder was makes the listing fail, which is a
        // different case from an empty backlog. The ledger is still written, and the outcome
        // carries both its path and the failure.
        fs::remove_all(unread.lead / ".tarnkit" / "issues");
        std::ofstream(unread.lead / ".tarnkit" / "issues") << "not a folder\n";
        auto r = ov::record_override(unread.lead, "kid-1", "l", ov::Kind::Readiness, "r", 3);
        ASSERT_TRUE(r.path && r.issues_unread) << r.reason;
        EXPECT_TRUE(r.line().starts_with("   Override recorded on this child's crew ledger (" + r.path->string() +
                                         "). Its crew issues could not be read ("))
            << r.line();
        EXPECT_EQ(r.line().find("owns no open crew issue"), std::string::npos);
    }

    EXPECT_EQ(read_file(ledger),
              R"({"whenMs":8,"lead":"lead-9","kind":"readiness","reasons":"not ready: dirty tree","issues":["0001"]})"
              "\n"
              R"({"whenMs":9,"lead":"l","kind":"under-gate","reasons":"r","issues":["0001"]})"
              "\n");
    // Appended lines from a newer build or a torn write: counted, never fatal.
    std::ofstream(ledger, std::ios::app) << "{\n\n" << R"({"whenMs":1,"lead":"l","kind":"forced","reasons":"r"})"
                                         << "\n" << R"({"whenMs":2,"lead":"l","kind":"readiness","reasons":"r","issues":[1]})"
                                         << "\n";
    // The id is trimmed before lookup, so the padded form finds the ledger of `kid-1`.
    const ov::Ledger l = ov::read_ledger(repo.lead, " kid-1 ");
    // Two records came from record_override and the third is the appended line whose issue list
    // holds a number. The lone brace and the `forced` line are the two unreadable ones; the blank
    // line counts as neither.
    ASSERT_EQ(l.records.size(), 3u);
    EXPECT_EQ(l.unreadable, 2u);
    EXPECT_TRUE(l.records[2].issues.empty());  // an id that is not text empties the list
    const Json j = ov::to_json(l);
    EXPECT_EQ(tarn::test::keys_of(j), (std::vector<std::string>{"count", "unreadable", "error", "records"}));
    EXPECT_EQ(j["count"], 3);
    EXPECT_EQ(j["records"][0]["issues"][0], "0001");
}

TEST(CrewOverrides, TwoGoodLinesALoneBraceAndABlank) {
    gitfix::Repo repo;
    const fs::path ledger = repo.lead / ".git/tarnkit-crew-overrides/kid";
    fs::create_directories(ledger.parent_path());
    const std::string good = R"({"whenMs":1,"lead":"l","kind":"readiness","reasons":"r","issues":[]})";
    write_file(ledger, good + "\n{\n\n" + good + "\n");
    const ov::Ledger l = ov::read_ledger(repo.lead, "kid");
    EXPECT_EQ(l.records.size(), 2u);
    EXPECT_EQ(l.unreadable, 1u);
    EXPECT_FALSE(l.error);

    // A ledger with nothing but damage still yields an object with its count of unreadable lines.
    // Null is kept for a child that has no ledger at all.
    write_file(ledger, "{\n");
    EXPECT_EQ(ov::to_json(ov::read_ledger(repo.lead, "kid")),
              tarn::test::J(R"({"count":0,"unreadable":1,"error":null,"records":[]})"));
    EXPECT_TRUE(ov::to_json(ov::read_ledger(repo.lead, "never")).is_null());
    // Whatever the repository holds at the ledger's name is reported, neither waited on, followed
    // nor read whole.
    write_file(repo.tmp / "outside", good + "\n");
    for (tarn::test::Planted kind : tarn::test::kPlanted) {
        // The previous round's entry may be a file, a folder or something else, so the name is
        // cleared before the next kind is planted.
        fs::remove_all(ledger);
        tarn::test::plant(ledger, kind, repo.tmp / "outside", 17u << 20);
        std::optional<tarn::test::FifoRelease> release;
        if (kind == tarn::test::Planted::fifo) release.emplace(ledger);
        const ov::Ledger planted = ov::read_ledger(repo.lead, "kid");
        EXPECT_TRUE(planted.records.empty());
        ASSERT_TRUE(planted.error);
        EXPECT_TRUE(planted.error->starts_with(ledger.string() + ": ")) << *planted.error;
        EXPECT_NE(planted.error->find(tarn::test::planted_refusal(kind)), std::string::npos) << *planted.error;
    }
}

TEST(CrewOverrides, IdsWithoutALedger) {
    BoundChild repo;
    // Refused are separators, blanks, the dot names, the empty id, non-ASCII bytes and anything
    // over 128 characters. Unlike the done and re-wake ledgers, this one does not map such ids to
    // another file name.
    for (const std::string& id : std::vector<std::string>{"a/b", "a b", "..", ".", "", std::string(129, 'x'), "k\xc3\xa9"}) {
        auto out = ov::record_override(repo.lead, id, "l", ov::Kind::Readiness, "r", 1);
        EXPECT_FALSE(out.path) << id;
        EXPECT_EQ(out.reason, "no override ledger for child " + id + " under " + repo.lead.string()) << id;
        EXPECT_TRUE(ov::read_ledger(repo.lead, id).is_empty()) << id;
    }
    // 128 characters is the longest id accepted; the list above holds the 129 case.
    EXPECT_TRUE(ov::ledger_path(repo.lead, std::string(128, 'x')));
    // No issue belongs to this id and no ledger can be named for it, so neither place holds the
    // override and the line has to say so.
    auto out = ov::record_override(repo.lead, "a/b", "l", ov::Kind::Readiness, "r", 1);
    EXPECT_EQ(out.line(),
              "   ⚠ THIS OVERRIDE IS UNRECORDED. The child owns no open crew issue and the crew ledger could not be "
              "written (no override ledger for child a/b under " +
                  repo.lead.string() + "). Nothing but this terminal will remember it; write it down yourself.");
    // Built by hand to reach the opposite half-failure: issues were marked but the ledger has no
    // path. The empty reason prints as `reason unknown`.
    ov::RecordOutcome on_issue{{"0001", "0002"}, std::nullopt, ""};
    EXPECT_EQ(on_issue.line(),
              "   Override recorded on #0001, #0002.\n   ⚠ the crew ledger could NOT be written (reason unknown), so "
              "this override survives only on the issue.");
}

// Each record is replaced whole: a writer killed at any point leaves the old record or the new.
TEST(CrewLedgerCrash, KilledWriterLeavesEachRecordWholeOrAbsent) {
    TempDir dir;
    const DoneLedger done{dir / "done"};
    const rewake::WakeLedger wake{dir / "wake"};
    const std::string oracle(3000, 'o');  // large enough that a write in place would be seen half done
    for (int round = 0; round < 10; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child cycles through seven ids, so after the first seven passes each write replaces
        // an existing record. It leaves through _exit, which skips destructors; otherwise its copy
        // of the TempDir could delete the folder the parent is about to read.
        if (pid == 0) {
            for (int i = 0; i < 1000; ++i) {
                const std::string id = "kid-" + std::to_string(i % 7);
                (void)done.record(id, {uint64_t(i), oracle, std::string(40, 'a')});
                (void)wake.record(id, oracle, uint64_t(i));
            }
            ::_exit(0);
        }
        // In the first round this holds the kill back until writing is under way. The folder is
        // kept between rounds, so later waits return at once and the kill can land much earlier in
        // the child's run.
        tarn::test::wait_until([&] { return fs::exists(dir / "wake/kid-3.json"); }, std::chrono::seconds(20));
        // Delays of 0 to 4 ms move the kill to different points of the write.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        ::kill(pid, SIGKILL);
        // Reaping the child first makes sure that no writer is still running when the records are
        // read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (int k = 0; k < 7; ++k) {
            const std::string id = "kid-" + std::to_string(k);
            const DoneState s = done.read(id);
            // Absent is allowed, since the child may have been killed before it reached this id.
            EXPECT_FALSE(std::holds_alternative<DoneState::Unreadable>(s.v)) << id;
            if (auto* r = std::get_if<DoneState::Reported>(&s.v)) { EXPECT_EQ(r->report.oracle, oracle); }
            const fs::path w = dir / "wake" / (id + ".json");
            // The wake ledger answers a damaged record by waking, which would hide a torn write,
            // so the file is parsed directly.
            if (fs::exists(w)) { EXPECT_TRUE(tarn::test::J(read_file(w).c_str()).is_object()) << id; }
        }
    }
}

}  // namespace
}  // namespace tarn::crew
