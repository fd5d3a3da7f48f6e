// The pieces of `tarn gate verdicts`/`transfers`/`explain` and `tarn gate queue` that need no
// repository: labels, the verdict word, where the cwd stands, the truncated lists, and the queue's
// summary over slots and tickets. The git-backed answers are exercised end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "gate/fixture.hpp"
#include "gate/queuecmd.hpp"
#include "gate/verdictcmd.hpp"
#include "support/testing.hpp"

namespace tarn::gate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Feeds the renderers values built by hand, so no verdict is read from disk. The first tests fill
// Verdict and ExplainRow values and compare the words, lists and JSON that come back. The queue
// tests lay out holders in a temporary slots directory, pass it in a GateContext built by
// queue_ctx, and search what gate_queue_output returns. Literal text is matched with its
// indentation and line breaks, so rewording a renderer means changing the expectation here too.
TEST(GateVerdictCmd, WaitedLabel) {
    struct Case {
        std::optional<uint64_t> secs;
        // An absent wait stays absent, while 0 is a real wait of "0s". From an hour up the seconds
        // are dropped, not rounded: 3700 is 1h 1m 40s and reads "1h01m".
        std::optional<std::string> want;
    } cases[] = {{std::nullopt, std::nullopt}, {0, "0s"},        {59, "59s"},      {60, "1m00s"},
                 {75, "1m15s"},               {3599, "59m59s"}, {3600, "1h00m"}, {3700, "1h01m"}};
    for (const auto& c : cases) EXPECT_EQ(waited_label(c.secs), c.want) << c.secs.value_or(0);
}

TEST(GateVerdictCmd, VerdictWord) {
    auto rec = [](bool has_passed, uint64_t passed, std::vector<std::string> failed, std::string state = "judged") {
        Verdict v;
        // Both flags stay true, so has_passed alone decides whether a record counts as incomplete.
        v.is_object = v.has_failed = true;
        v.has_passed = has_passed;
        v.passed = passed;
        v.failed = std::move(failed);
        v.state = std::move(state);
        return v;
    };
    EXPECT_EQ(verdict_word(rec(true, 5, {}, "void")), "VOID — the tree moved under this run (#0543)");
    EXPECT_EQ(verdict_word(rec(false, 0, {})),
              "UNKNOWN — the record lacks `passed` or `failed`, so it says nothing about the run");
    // A named failure outranks the missing pass count: the same record with an empty failed list
    // reads UNKNOWN.
    EXPECT_EQ(verdict_word(rec(false, 0, {"x"})), "RED");
    EXPECT_EQ(verdict_word(rec(true, 0, {})), "JUDGED NOTHING");
    EXPECT_EQ(verdict_word(rec(true, 4, {})), "green");
    EXPECT_EQ(verdict_word(rec(true, 4, {"x"})), "RED");
}

// Empty and `.` components drop out before the comparison, but letter case and the leading slash
// still count.
TEST(GateVerdictCmd, SamePathWordsComparesWordsWithoutResolving) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"/w/p", "/w/p", true},   {"/w/p", "/w//p/", true}, {"/w/./p", "/w/p", true},
        {"/w/p", "/w/P", false},  {"/w/p", "w/p", false},
        {"/w/p/..", "/w", false},  // `..` is a word, not a step up: links are not resolved either
    };
    for (const auto& c : cases) EXPECT_EQ(same_path_words(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(GateVerdictCmd, RenderListsAndSilence) {
    Verdict v;
    v.sha = "0123456789abcdef";
    v.has_passed = true;
    // Thirteen names are one more than the list shows, so it ends at t12 and the remainder line
    // says 1.
    for (int i = 1; i <= 13; ++i) v.failed.push_back(fmt::format("crate::t{}", i));
    const std::string out = gate_verdicts_render({v}, "/", "origin/main", std::string("t1"), 4);
    EXPECT_NE(out.find("                     crate::t12\n                     … and 1 more\n"), std::string::npos);
    EXPECT_EQ(out.find("crate::t13"), std::string::npos);
    // No worktree recorded: no tree to ask, and both answers say why, never a pass.
    EXPECT_NE(out.find("       judged in   — not recorded\n                   ⚠ this record names no worktree"),
              std::string::npos);
    EXPECT_NE(out.find("       tarn gate verdicts --sha 0123456789ab --json\n\n"), std::string::npos);
    // The ledger total passed in is 4 and one record is rendered, which leaves 3.
    EXPECT_NE(out.find("The other 3 record(s) on this box are\n"), std::string::npos);

    const std::string none = gate_verdicts_render({}, "/", "origin/main", std::string("t1"), 4);
    // rfind from position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(none.rfind("\n  NO MATCHING VERDICT — this box has proved NOTHING about this tree.\n"
                         "  (4 record(s) in the ledger.)\n\n  No recorded run names `t1` as failing.",
                         0),
              0u);
}

TEST(GateVerdictCmd, ExplainRowAgreement) {
    // Without a recorded digest the answer is unknown rather than false; a missing rev, as in the
    // next row, does not matter.
    EXPECT_EQ(explain_row_agrees({"at x", "r", std::nullopt}, "d"), std::nullopt);
    EXPECT_EQ(explain_row_agrees({"at x", std::nullopt, "d"}, "d"), true);
    EXPECT_EQ(explain_row_agrees({"at x", "r", "e"}, "d"), false);
    // No row at all gives a bare null, whereas a row with nothing recorded gives an object whose
    // fields are null.
    EXPECT_EQ(gate_explain_rows(std::nullopt, "d"), Json(nullptr));
    EXPECT_EQ(json_compact(gate_explain_rows(ExplainRow{"at x", std::nullopt, std::nullopt}, "d")),
              R"({"rev":null,"coveredDigest":null,"agrees":null})");
}

GateContext queue_ctx(const fs::path& slots, std::optional<std::string> asking) {
    GateContext c;
    c.slots = slots;
    c.now = uint64_t(::time(nullptr));
    c.asking = std::move(asking);
    return c;
}

TEST(GateQueueCmd, OldestTokenTiesGoToTheLastNameAndTicketsWithoutYou) {
    TempDir t;
    const fs::path slots = t.path();
    // Five minutes back gives the "5m" below. The expected texts skip the seconds after it, since
    // the clock may tick before queue_ctx reads it.
    const int64_t then = int64_t(::time(nullptr)) - 300;
    // Both tokens get the same mtime, and slot-2 is made first, so its win comes from its name and
    // not from being made last.
    for (const char* name : {"slot-2", "slot-1"}) {
        fixture::make_holder(slots, name, ::getpid(), std::string("s-") + name);
        fixture::set_mtime(slots / name, then);
    }
    // A dead holder is still listed, as STALE, but is left out of the count: three slots exist and
    // 2 are held.
    fixture::make_holder(slots, "slot-0", fixture::kDead);
    fixture::make_holder(slots / "queue", "t-3", ::getpid(), "s-3");
    const std::string out = gate_queue_output(queue_ctx(slots, "s-7"));
    EXPECT_NE(out.find("  1 waiting, none of them you; the oldest token has been held 5m"), std::string::npos) << out;
    EXPECT_NE(out.find("s by s-slot-2 (slot-2)."), std::string::npos) << out;
    EXPECT_NE(out.find("    slot-0  STALE  pid 2000000000 is gone — this token is held by nobody and the next "
                       "arrival\n           reclaims it. (no session id)  (no worktree)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  TOKENS — 2 held, of an UNKNOWN cap"), std::string::npos);
}

TEST(GateQueueCmd, UnreadableQueueIsNotEmpty) {
    TempDir t;
    const fs::path slots = t.path();
    // A plain file here makes opening the directory fail even for root, which permission bits
    // would not.
    write_file(slots / "queue", "a file where the queue directory should be");
    GateContext ctx = queue_ctx(slots, std::nullopt);
    const std::string out = gate_queue_output(ctx);
    EXPECT_NE(out.find("  the queue could not be read; and NO token is held right now.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    no slot is taken — every slot is free.\n"), std::string::npos);
    EXPECT_NE(out.find("    ⚠ the queue directory would not open: "), std::string::npos);
    ctx.json = true;
    const Json doc = json_parse(gate_queue_output(ctx)).value();
    EXPECT_EQ(doc["queue"]["state"], "unreadable");
    EXPECT_TRUE(doc["queue"]["error"].is_string());
    // The tickets array is empty here as well, so only `state` tells an unreadable queue from an
    // empty one.
    EXPECT_EQ(doc["queue"]["tickets"], Json::array());
    EXPECT_EQ(doc["slots"]["state"], "read");
}

}  // namespace
}  // namespace tarn::gate
