// The crew marker and claim stores on a real repository: what arming writes and refuses, how the
// readers take each line form, tombstoning against known and unknown membership, the claim codec
// and reader, and a writer killed mid-loop leaving only whole markers.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>
#include <variant>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.hpp"
#include "crew/fence/claims.hpp"
#include "crew/fence/marker.hpp"
#include "crew/fence/ownership.hpp"
#include "crew/fence/rearm.hpp"
#include "crew/gitfixture.hpp"
#include "crew/members/assign.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using gitfix::sh;

// A lead repository with linked worktrees `c1` and `c2` under `.dev/worktree/`.
struct Crew : gitfix::Repo {
    fs::path store = lead / ".git" / "tarnkit-crew";
    fs::path claims = lead / ".git" / "tarnkit-crew-claims";
    fs::path wt(const std::string& n) { return lead / ".dev" / "worktree" / n; }
    fs::path add(const std::string& n) {
        sh(lead, "git worktree add -q -b " + n + " .dev/worktree/" + n);
        return wt(n);
    }
    std::vector<std::string> armed_ids() {
        std::vector<std::string> out;
        for (const auto& c : guard::armed(lead)) out.push_back(c.session_id);
        return out;
    }
    std::vector<std::string> listing() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(store, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(CrewMarkers, ArmingKeepsOnlyUsableAreasAndRefusesUnusableIds) {
    Crew r;
    auto wt = r.add("c1");
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c1", " " + wt.string() + " ", {" a ", "", "x\ny"}, true, {}));
    const std::string text = tarn::test::read_file(r.store / "c1");
    EXPECT_TRUE(text.starts_with(wt.string() + "\n# crew child c1 may commit ONLY in the directory above (#0281).\n"));
    std::vector<std::string> keyed;
    for (const auto& l : split(text, '\n'))
        if (!l.empty() && l[0] != '#' && l != wt.string()) keyed.push_back(l);
    EXPECT_EQ(keyed, (std::vector<std::string>{"area a", "strict"}));

    // Strictness and the unborn declaration mean nothing without a fence.
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c1", wt.string(), {"", "\r"}, true, {"x"}));
    auto c = guard::parse_marker("c1", tarn::test::read_file(r.store / "c1"));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->areas.empty());
    EXPECT_FALSE(c->strict);
    EXPECT_EQ(tarn::test::read_file(r.store / "c1").find("strict"), std::string::npos);

    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c1", wt.string(), {"a", "b"}, false, {" b "}));
    EXPECT_EQ(guard::unborn_of(r.lead, "c1"), (std::vector<std::string>{"b"}));

    const auto before = r.listing();
    for (const std::string& id : {std::string(129, 'a'), std::string(".."), std::string("."), std::string("a/b"),
                                 std::string(""), std::string("a b")}) {
        auto refused = guard::arm_child_declaring(r.lead, id, wt.string(), {"a"}, false, {});
        ASSERT_FALSE(refused) << id;
        EXPECT_TRUE(refused.error().message.starts_with(
            "refusing to arm a crew guard for an unusable session id: \""))
            << refused.error().message;
        EXPECT_FALSE(guard::tombstone(r.lead, id)) << id;
    }
    EXPECT_EQ(r.listing(), before);
    EXPECT_TRUE(usable_session_id(std::string(128, 'a')));
    EXPECT_TRUE(usable_session_id("A.b_c-9"));
    EXPECT_EQ(guard::arm_child_declaring(r.lead, "c2", "  ", {}, false, {}).error().message,
              "refusing to arm a crew guard with no worktree path");
    EXPECT_EQ(guard::arm_child_declaring(r.tmp.path(), "c2", "/w", {}, false, {}).error().message,
              "not a git repository: " + r.tmp.path().string());
    // A line break in the path would add marker lines nobody granted.
    for (const std::string& bad : {wt.string() + "\narea *", wt.string() + "\rx"}) {
        auto refused = guard::arm_child_declaring(r.lead, "c2", bad, {"a"}, false, {});
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().message.starts_with(
            "refusing to arm a crew guard for a worktree path holding a line break: "));
    }
    EXPECT_EQ(r.listing(), before);
}

// A start that died between the spawn and the marker: its pending fence names a live worktree no
// marker names, until the child is armed from its record (and never for a tombstoned child).
TEST(CrewMarkers, UnarmedChildrenAreNamedAndArmedFromTheirRecord) {
    Crew r;
    auto w = r.add("c1");
    auto removed = r.add("c2");
    EXPECT_TRUE(guard::unarmed(r.lead).empty());
    ASSERT_TRUE(guard::write_pending(r.lead, w.string(), {"docs/*"}));
    ASSERT_TRUE(guard::write_pending(r.lead, removed.string(), {"src/*"}));
    sh(r.lead, "git worktree remove --force .dev/worktree/c2");
    auto u = guard::unarmed(r.lead);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].worktree, w.string());
    EXPECT_EQ(u[0].areas, (std::vector<std::string>{"docs/*"}));
    EXPECT_TRUE(guard::armed(r.lead).empty());  // not a marker: nothing holds a path by it

    auto row = [&](const std::string& id, Json crew) {
        return Json{{"sessionId", id}, {"metadata", {{"crew", std::move(crew)}}}};
    };
    const Json record{{"role", "feature"}, {"worktreePath", w.string()}, {"areas", {"docs/*", " "}}};
    struct Case {
        const char* name;
        Json row;
        bool unarmed;
    };
    Json standalone = record;
    standalone["standalone"] = true;
    Json no_areas = record;
    no_areas["areas"] = Json::array();
    Json gone = record;
    gone["worktreePath"] = removed.string();
    const Case cases[] = {
        {"record with areas and no marker", row("kid", record), true},
        {"standalone", row("kid", standalone), false},
        {"no areas", row("kid", no_areas), false},
        {"worktree gone", row("kid", gone), false},
        {"unusable id", row("a/b", record), false},
    };
    for (const Case& c : cases) EXPECT_EQ(unarmed_record(c.row, guard::armed(r.lead)).has_value(), c.unarmed) << c.name;

    auto line = arm_if_unarmed(row("kid", record));
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("⚠ kid: area not armed — its `feature start` was cut short before the commit guard. "
                                  "Armed it now from its crew record: docs/*"))
        << *line;
    auto armed = guard::armed(r.lead);
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].areas, (std::vector<std::string>{"docs/*"}));
    EXPECT_TRUE(guard::unarmed(r.lead).empty());
    EXPECT_FALSE(fs::exists(r.lead / ".git" / "tarnkit-crew-pending" / "c1"));
    EXPECT_FALSE(arm_if_unarmed(row("kid", record)));  // armed once

    // A tombstoned child left the crew: its record does not revive it.
    ASSERT_TRUE(guard::tombstone(r.lead, "kid"));
    EXPECT_FALSE(arm_if_unarmed(row("kid", record)));
    EXPECT_TRUE(guard::armed(r.lead)[0].disarmed);
}

TEST(CrewMarkers, ReaderLineForms) {
    struct Case {
        const char* text;
        bool marker;
        std::vector<std::string> areas;
        bool strict;
        std::optional<std::string> dead;
    };
    const Case cases[] = {
        {"  \narea x\n", false, {}, false, {}},
        {"/w\r\narea  x \r\narea \n area y\n", true, {"x"}, false, {}},
        {"/w\nstrict  \n", true, {}, true, {}},
        {"/w\n strict\n", true, {}, false, {}},
        {"/w\ndead 2026-01-01T00:00:00.000Z\ndead later\n", true, {}, false, "2026-01-01T00:00:00.000Z"},
        {"/w\ndead \n", true, {}, false, ""},
        // A comment that mentions a form is still a comment.
        {"/w\n# area z\n#strict\n", true, {}, false, {}},
    };
    for (const auto& c : cases) {
        auto m = guard::parse_marker("s", c.text);
        ASSERT_EQ(m.has_value(), c.marker) << c.text;
        if (!m) continue;
        EXPECT_EQ(m->worktree, "/w");
        EXPECT_EQ(m->areas, c.areas) << c.text;
        EXPECT_EQ(m->strict, c.strict) << c.text;
        EXPECT_EQ(m->disarmed, c.dead) << c.text;
    }
}

// The marker store lies in the repository: whatever is planted at a marker's name is neither
// waited on, followed nor read whole. It holds no path, and it is never tombstoned nor taken for
// "no fence" — it is "cannot tell", and stays as it was.
TEST(CrewMarkers, PlantedMarkerNamesAreNotReadAndStayAsTheyWere) {
    Crew r;
    auto wt = r.add("c1");
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c1", wt.string(), {"a"}, false, {"a"}));
    const fs::path outside = r.tmp / "outside-marker";
    for (tarn::test::Planted kind : tarn::test::kPlanted) {
        tarn::test::write_file(outside, guard::compose_marker("c2", wt.string(), {"b"}, false, {"v"}));
        const fs::path at = r.store / "c2";
        fs::remove_all(at);
        tarn::test::plant(at, kind, outside, 2u << 20);
        std::optional<test::FifoRelease> release;
        if (kind == tarn::test::Planted::fifo) release.emplace(at);
        const auto type = fs::symlink_status(at).type();
        const auto standing = r.armed_ids();
        EXPECT_EQ(standing, (std::vector<std::string>{"c1"}));
        EXPECT_TRUE(guard::unborn_of(r.lead, "c2").empty());
        auto dead = guard::tombstone(r.lead, "c2");
        ASSERT_FALSE(dead);
        EXPECT_NE(dead.error().message.find(tarn::test::planted_refusal(kind)), std::string::npos) << dead.error().message;
        auto fence = guard::area_standing(r.lead, "c2");
        ASSERT_TRUE(std::holds_alternative<AreaStanding::Unknown>(fence.v));
        EXPECT_NE(std::get<AreaStanding::Unknown>(fence.v).why.find(tarn::test::planted_refusal(kind)), std::string::npos);
        EXPECT_EQ(fs::symlink_status(at).type(), type);
        EXPECT_EQ(tarn::test::read_file(outside).find("dead "), std::string::npos);
    }
    EXPECT_EQ(guard::unborn_of(r.lead, "c1"), (std::vector<std::string>{"a"}));
}

TEST(CrewMarkers, ReconcileTombstonesOnlyKnownNonMembersAndRearmingRevives) {
    Crew r;
    auto w1 = r.add("c1"), w2 = r.add("c2");
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c1", w1.string(), {"src/*"}, false, {}));
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c2", w2.string(), {"docs/*", "a"}, true, {}));
    fs::create_directories(r.claims);
    fs::create_symlink("c2", r.claims / "lib%x.rs");
    fs::create_symlink("c2", r.claims / "a");  // already among its areas: named once
    fs::create_symlink("c2", r.claims / "connector%src%cli.rs");  // shared: never freed
    tarn::test::write_file(r.store / "junk", "");                 // not a marker: skipped
    const std::string c2_before = tarn::test::read_file(r.store / "c2");

    // Even a child whose worktree is gone is not tombstoned when membership is unknown.
    sh(r.lead, "git worktree remove --force .dev/worktree/c1");
    testing::internal::CaptureStderr();
    reconcile_fences(r.lead, guard::armed(r.lead), Membership::unknown(), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tarn::test::read_file(r.store / "c2"), c2_before);
    EXPECT_EQ(tarn::test::read_file(r.store / "c1").find("dead "), std::string::npos);

    auto roster = guard::armed(r.lead);
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_TRUE(roster[0].gone);
    auto owners = ownership::owners(roster, Membership::unknown());
    EXPECT_EQ(owners[0].standing, ownership::Standing::NotMember);
    EXPECT_EQ(owners[1].standing, ownership::Standing::Unknown);

    testing::internal::CaptureStderr();
    reconcile_fences(r.lead, roster, Membership::known({"c1"}), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ℹ disarmed 1 stale fence(s) — no longer crew members, their areas are free to grant (#0594):\n"
              "    c2 — freed: docs/*, a, lib/x.rs\n");
    const std::string dead = tarn::test::read_file(r.store / "c2");
    EXPECT_TRUE(dead.starts_with(c2_before));
    EXPECT_TRUE(std::regex_search(dead, std::regex("\n# rewrites this file and clears the line.\ndead "
                                                   "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\n$")))
        << dead;
    roster = guard::armed(r.lead);
    ASSERT_TRUE(roster[1].disarmed);
    EXPECT_EQ(ownership::owners(roster, Membership::known({"c2"}))[1].standing, ownership::Standing::NotMember);
    for (const auto& c : guard::claims(r.lead)) EXPECT_TRUE(c.stale) << c.path;

    // A second reconcile finds nothing left to do and says nothing.
    testing::internal::CaptureStderr();
    reconcile_fences(r.lead, roster, Membership::known({"c1"}), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tarn::test::read_file(r.store / "c2"), dead);

    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "c2", w2.string(), {"docs/*"}, false, {}));
    EXPECT_FALSE(guard::armed(r.lead)[1].disarmed);
    EXPECT_EQ(tarn::test::read_file(r.store / "c2").find("dead "), std::string::npos);
}

TEST(CrewClaims, CodecAndReader) {
    const std::pair<const char*, const char*> codec[] = {
        {"a/b%c", "%=a%-b%%c"}, {"x/", "x%-"}, {"%/", "%=%%%-"}, {"q/%y", "%=q%-%%y"}, {"q%/y", "%=q%%%-y"}};
    for (auto [path, name] : codec) {
        const std::string want = std::string_view(name).starts_with("%=") ? name : std::string("%=") + name;
        EXPECT_EQ(guard::claim_name(path), want);
        EXPECT_EQ(guard::claim_path_of(want), path);
    }
    // The old codec gave these two one name, so one child's claim held the other's path.
    EXPECT_EQ(guard::legacy_claim_name("q/%y"), guard::legacy_claim_name("q%/y"));
    EXPECT_NE(guard::claim_name("q/%y"), guard::claim_name("q%/y"));
    // Names the older hooks wrote still read back.
    const std::pair<const char*, const char*> legacy[] = {{"a%b%%c", "a/b%c"}, {"x%", "x/"}, {"%%%", "%/"}};
    for (auto [name, path] : legacy) {
        EXPECT_EQ(guard::claim_path_of(name), path);
        EXPECT_EQ(guard::legacy_claim_name(path), name);
    }
    EXPECT_EQ(guard::claim_name(""), "");

    Crew r;
    auto w = r.add("childB");
    EXPECT_TRUE(guard::claims(r.lead).empty());  // no store yet
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, "childB", w.string(), {}, false, {}));
    fs::create_directories(r.claims);
    fs::create_symlink("childA", r.claims / "a%b%%c");  // an older hook's name
    fs::create_symlink("childB", r.claims / "%=a-c");
    tarn::test::write_file(r.claims / "plain", "childB");
    auto got = guard::claims(r.lead);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "a-c");
    EXPECT_EQ(got[0].session_id, "childB");
    EXPECT_FALSE(got[0].stale);
    EXPECT_EQ(got[1].path, "a/b%c");
    EXPECT_EQ(got[1].session_id, "childA");
    EXPECT_TRUE(got[1].stale);  // no marker at all
}

// A writer killed at any moment of its loop leaves each marker the old file or the new one: a
// torn marker would read as "not a marker" and disarm its child without a word.
TEST(CrewMarkers, KilledWriterLeavesEveryMarkerWhole) {
    Crew r;
    auto w = r.add("c1");
    constexpr int kMarkers = 1000;
    auto id = [](int i) { return "m" + std::to_string(i); };
    ASSERT_TRUE(guard::arm_child_declaring(r.lead, id(0), w.string(), {"old/*"}, false, {}));
    for (int i = 1; i < kMarkers; ++i)
        tarn::test::write_file(r.store / id(i), guard::compose_marker(id(i), w.string(), {"old/*"}, false, {}));
    auto whole = [&](const std::string& sid, const std::string& text) {
        return text == guard::compose_marker(sid, w.string(), {"old/*"}, false, {}) ||
               text == guard::compose_marker(sid, w.string(), {"old/*"}, true, {}) ||
               text == guard::compose_marker(sid, w.string(), {"new/*"}, true, {});
    };
    // Several kills at different moments: one kill lands inside a write only some of the time.
    for (int kill_round = 0; kill_round < 6; ++kill_round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Arming's write step, without its git look-up of the store: a kill then lands in a
            // write nearly every time instead of in a git run.
            const fs::path store = r.store;
            for (int round = 0;; ++round)
                for (int i = 0; i < kMarkers; ++i)
                    (void)guard::replace_marker(store / id(i), guard::compose_marker(id(i), w.string(),
                                                                                     {round % 2 ? "old/*" : "new/*"},
                                                                                     true, {}));
        }
        // Let the writer get into its loop, so the kill lands somewhere in the middle of it. Each
        // replacement is flushed to disk, so on a busy disk the first hundred can take minutes.
        EXPECT_TRUE(tarn::test::wait_until([&] {
            return tarn::test::read_file(r.store / id(kMarkers / 10)).find("strict") != std::string::npos;
        }, std::chrono::minutes(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(11 + 13 * kill_round));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        for (int i = 0; i < kMarkers; ++i) {
            const std::string text = tarn::test::read_file(r.store / id(i));
            ASSERT_TRUE(whole(id(i), text)) << "kill " << kill_round << ", " << id(i) << ":\n" << text;
        }
    }
    EXPECT_EQ(guard::armed(r.lead).size(), size_t(kMarkers));  // a temporary left behind is no child
}

}  // namespace
}  // namespace tarn::crew
