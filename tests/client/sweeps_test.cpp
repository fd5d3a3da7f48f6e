// The pure pieces of the workspace sweeps: the age window, which rows a sweep takes and why it
// holds the others back, the dry-run report, what an archive answer means, and the orphaned
// registry entries with their report.
#include <gtest/gtest.h>

#include "client/sweep.hpp"

namespace tarn::client {
namespace {

TEST(Sweep, AgeWindowParsing) {
    struct Case {
        const char* value;
        uint64_t ms;           // 0: an error
        const char* error;     // a part of it
    };
    const Case cases[] = {
        {"20d", 20 * 86'400'000ULL, ""},
        {"  36h ", 36 * 3'600'000ULL, ""},
        {"+3d", 3 * 86'400'000ULL, ""},
        {"90m", 90 * 60'000ULL, ""},
        {"1s", 1'000, ""},
        {"20", 0, "--older-than '20': expected a number and a unit, one of d/h/m/s (e.g. 20d, 36h). A bare number"},
        {"20D", 0, "expected a number and a unit"},
        {"20ä", 0, "expected a number and a unit"},
        {"   ", 0, "expected a number and a unit"},
        {"20 days", 0, "--older-than '20 days': '20 day' is not a whole number"},
        {"s", 0, "'' is not a whole number"},
        {"++3d", 0, "'++3' is not a whole number"},
        {"-3d", 0, "'-3' is not a whole number"},
        {"0s", 0, "--older-than '0s': zero selects every session that is not live."},
        {"+0d", 0, "zero selects"},
        {"18446744073709551615d", 0, "cannot be counted in milliseconds"},
        {"18446744073709551616s", 0, "is not a whole number"},
    };
    for (const Case& c : cases) {
        auto got = older_than_parse(c.value);
        if (c.ms) {
            ASSERT_TRUE(got) << c.value << ": " << got.error().message;
            EXPECT_EQ(*got, c.ms) << c.value;
        } else {
            ASSERT_FALSE(got) << c.value;
            EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
        }
    }
}

Json row(const char* id, Json metadata, std::optional<bool> active = std::nullopt) {
    Json r = {{"sessionId", id}, {"metadata", std::move(metadata)}};
    if (active) r["active"] = *active;
    return r;
}

TEST(Sweep, SelectionHoldsBackWhatItCannotProveOld) {
    const uint64_t now = 10'000'000'000;
    const uint64_t day = 86'400'000;
    std::vector<std::pair<std::string, SessionRows>> by_machine = {
        {"tarnkit-machine-a",
         {row("old", {{"lastActivityAt", now - 30 * day}}),
          row("archived", {{"lastActivityAt", now - 30 * day}, {"archived", true}}),
          row("active", {{"lastActivityAt", now - 30 * day}}, true),
          row("running", {{"lastActivityAt", now - 30 * day}, {"lifecycleState", "running"}}),
          Json{{"directory", "/no/id"}},
          row("no-stamp", {{"lastActivityAt", -5}})}},
        {"box7",
         {row("created-old", {{"createdAt", now - 40 * day}}),
          row("future", {{"lastActivityAt", now + day}}),
          row("recent", {{"lastActivityAt", now - day}}),
          row("not-object", "junk"),
          row("same-old", {{"createdAt", now - 40 * day}})}},
    };
    auto candidates = sweep_candidates(by_machine);
    ASSERT_EQ(candidates.size(), 10u);
    EXPECT_EQ(candidates[4].service_id, "tarnkit-machine-a");
    EXPECT_EQ(candidates[5].service_id, "box7");
    EXPECT_EQ(candidates[5].machine, "box7");
    EXPECT_EQ(candidates[0].machine, "a");

    auto sel = sweep_select(candidates, 20 * day, now);
    std::vector<std::string> picked;
    for (size_t i : sel.selected) picked.push_back(candidates[i].session_id);
    EXPECT_EQ(picked, (std::vector<std::string>{"old", "created-old", "same-old"}));
    EXPECT_EQ(sel.skipped, (std::array<size_t, 4>{1, 2, 2, 2}));

    const std::string dry = sweep_dry_run_text("", "20d ", candidates, sel, now);
    EXPECT_EQ(dry,
              "3 of 10 session(s) would be archived (older than 20d )\n"
              "  oldest in selection: 40d ago (created-old)\n"
              "  newest in selection: 30d ago (old)\n"
              "  skipped 1: already archived\n"
              "  skipped 2: live (active or running)\n"
              "  skipped 2: no timestamp — cannot prove it is old\n"
              "  skipped 2: newer than the cutoff\n"
              "  (2 live and 2 timestamp-less row(s) were held back deliberately; a row with no timestamp is more "
              "likely NEW than old)\n"
              "nothing was archived — drop --dry-run to do it\n");

    // One selected row names itself on both lines; nothing held back for being live adds no aside.
    std::vector<SweepCandidate> one(candidates.begin(), candidates.begin() + 2);
    auto sel1 = sweep_select(one, 20 * day, now);
    EXPECT_EQ(sweep_dry_run_text("note\n", "20d", one, sel1, now),
              "note\n1 of 2 session(s) would be archived (older than 20d)\n"
              "  oldest in selection: 30d ago (old)\n  newest in selection: 30d ago (old)\n"
              "  skipped 1: already archived\nnothing was archived — drop --dry-run to do it\n");
}

TEST(Sweep, NotesRefusalAndArchiveAnswers) {
    EXPECT_EQ(sweep_note_text({}), "");
    EXPECT_EQ(sweep_note_text({{"tarnkit-machine-b", "ABSENT"}, {"box7", ""}}),
              "note: 2 machine(s) did not answer (b, box7), so their sessions are NOT in the counts below. The totals "
              "here describe the fleet that replied, not the fleet.\n");
    EXPECT_TRUE(sweep_refusal_text({"tarnkit-machine-b", "box7"})
                    .starts_with("refusing to sweep: 2 machine(s) are PRESENT but did not answer (tarnkit-machine-b, "
                                 "box7). Their sessions"));

    struct Case {
        Result<Json> answer;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {Json{{"archived", true}}, std::nullopt},
        {Json{{"success", true}}, std::nullopt},
        {Json{{"archived", false}, {"success", true}}, "the machine reported no success"},
        {Json{{"archived", "yes"}, {"success", true}, {"message", "odd"}}, "odd"},
        {Json{{"archived", true}, {"error", "locked"}}, "locked"},
        {Json{{"message", "no such session"}}, "no such session"},
        {Json::array(), "the machine reported no success"},
        {fail("HTTP 504: timeout"), "HTTP 504: timeout"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_call_failure(c.answer), c.failure);
}

TEST(Sweep, OrphanedEntriesAndTheirReport) {
    const Json registry = Json::parse(R"({
        "z-unclaimed": {"id": "z-unclaimed"},
        "listed": {"s": {"machineId": "a"}},
        "b-silent": {"s": {"machineId": "b"}},
        "c-unlisting": {"s": {"machineId": "a"}},
        "d-gone": {"s": {"machineId": "m-9"}},
        "a-bad-s": {"s": "text"},
        "e-num": {"s": {"machineId": 5}}
    })");
    auto rows = orphan_rows(registry, {"listed"}, {"b"}, {"a", "b"});
    std::vector<std::pair<std::string, int>> got;
    for (const auto& r : rows) got.emplace_back(r.session_id, r.kind);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"a-bad-s", 3}, {"b-silent", 0}, {"c-unlisting", 1}, {"d-gone", 2}, {"e-num", 3},
                       {"z-unclaimed", 3}}));
    const std::string text = orphan_report_text(rows);
    EXPECT_TRUE(text.starts_with("6 registry entries no machine lists:\n"
                                 "  a-bad-s  its entry names no host — nothing has claimed it\n"
                                 "  b-silent  host 'b' did not answer — not an orphan, re-run when it is PRESENT\n"
                                 "  c-unlisting  host 'a' answered and does not list it — restart that daemon to "
                                 "re-register\n"
                                 "  d-gone  host 'm-9' is not in this workspace's machine roster\n"))
        << text;
    EXPECT_NE(text.find("\n3 of these name no host at all,"), std::string::npos);

    auto hosted = orphan_rows(Json::parse(R"({"x": {"s": {"machineId": "a"}}})"), {}, {}, {"a"});
    const std::string one = orphan_report_text(hosted);
    EXPECT_TRUE(one.starts_with("1 registry entry no machine lists:\n")) << one;
    EXPECT_NE(one.find("\nnothing here is this command's to archive"), std::string::npos);
    EXPECT_EQ(orphan_report_text({}),
              "no orphans: every session in this workspace's registry is listed by a machine that answered.\n");
}

}  // namespace
}  // namespace tarn::client
