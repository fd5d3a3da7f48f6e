// The update policy: its text members, its file read member by member, the merge of a change, and
// the decisions list.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "update/policy/settings.hpp"

namespace tarn::update {
namespace {

using namespace tarn::test;

TEST(UpdatePolicy, WindowsAndAutoModes) {
    struct Case {
        const char* text;
        std::optional<std::string> window;  // its text form when accepted
    } cases[] = {
        {"22:00-06:00", "22:00-06:00"},  // over midnight
        {" 8:5 - 9:00 ", "08:05-09:00"},
        {"08:00-08:00", std::nullopt},   // equal ends
        {"25:00-01:00", std::nullopt},   // hour out of range
        {"10:60-11:00", std::nullopt},
        {"1000", std::nullopt},
        {"10-11", std::nullopt},
        {"+1:00-02:00", std::nullopt},   // a sign is not a digit
    };
    for (const Case& c : cases) {
        auto w = update_window_parse(c.text);
        EXPECT_EQ(w ? std::optional(update_window_text(*w)) : std::nullopt, c.window) << c.text;
    }
    auto night = *update_window_parse("22:00-06:00");
    EXPECT_TRUE(update_window_contains(night, 23 * 60 + 30));
    EXPECT_TRUE(update_window_contains(night, 0));
    EXPECT_FALSE(update_window_contains(night, 6 * 60));  // the end is not inside
    EXPECT_FALSE(update_window_contains(night, 12 * 60));

    EXPECT_EQ(update_auto_mode_parse(" Security "), AutoMode::security_only);
    EXPECT_EQ(update_auto_mode_parse("MANUAL"), AutoMode::off);
    EXPECT_EQ(update_auto_mode_parse("on"), AutoMode::all);
    EXPECT_EQ(update_auto_mode_parse("sometimes"), std::nullopt);
}

TEST(UpdatePolicy, FileMembersFallBackOneByOne) {
    TempDir home;
    const UpdatePolicy none = read_update_policy(home.path());
    EXPECT_EQ(update_policy_view(none), J(R"({"channel":"stable","auto":"all","window":null,"pin":null,
        "emergencyAutoApply":true,"decisions":[]})"));

    write_file(home / "update-policy.json", R"({"channel":"Beta","auto":"sometimes","window":"bad","pin":"  1.2@ab ",
        "emergencyAutoApply":"no","decisions":[{"component":"connector","version":"1","commit":" unknown ",
        "approved":"yes","atMs":1.5},{"version":"2"},7]})");
    const UpdatePolicy p = read_update_policy(home.path());
    EXPECT_EQ(update_policy_view(p), J(R"({"channel":"stable","auto":"all","window":null,"pin":"1.2@ab",
        "emergencyAutoApply":true,"decisions":[{"component":"connector","version":"1","approved":false,"by":"",
        "atMs":0}]})"));

    write_file(home / "update-policy.json", "{not json");
    EXPECT_EQ(update_policy_view(read_update_policy(home.path())), update_policy_view(none));
}

TEST(UpdatePolicy, AChangeIsCheckedWholeBeforeAnythingIsWritten) {
    TempDir home;
    auto r = set_update_policy(home.path(), J(R"({"channel":" Beta ","window":"22:00-06:00","pin":" 1.2.3@abc1234 ",
        "decisions":[1],"emergencyAutoApply":false})"), "u1", 1'700'000'000'000);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(test::keys_of(*r), (std::vector<std::string>{"ok", "policy", "by", "at"}));
    EXPECT_EQ((*r)["policy"], J(R"({"channel":"beta","auto":"all","window":"22:00-06:00","pin":"1.2.3@abc1234",
        "emergencyAutoApply":false,"decisions":[]})"));
    EXPECT_EQ((*r)["at"], "2023-11-14T22:13:20Z");
    const std::string before = read_file(home / "update-policy.json");
    EXPECT_EQ(mode_of(home / "update-policy.json"), 0600u);

    struct Refused {
        const char* request;
        const char* message;
    } refused[] = {
        {R"({"auto":"all","channel":"nightly"})", "unknown channel nightly — expected one of stable, beta, canary"},
        {R"({"channel":"canary","auto":"sometimes"})", "unknown auto mode sometimes — expected off | security_only | all"},
        {R"({"pin":"x","window":" 25:00-01:00 "})", "unparseable window 25:00-01:00 — expected HH:MM-HH:MM"},
    };
    for (const Refused& c : refused) {
        auto bad = set_update_policy(home.path(), J(c.request), "u1", 1);
        ASSERT_FALSE(bad) << c.request;
        EXPECT_EQ(bad.error().message, c.message);
        EXPECT_EQ(read_file(home / "update-policy.json"), before) << c.request;  // not even the good members
    }

    // Blank and non-text values clear; other members stay.
    auto cleared = set_update_policy(home.path(), J(R"({"window":null,"pin":"   ","emergencyAutoApply":"x"})"), "", 0);
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["policy"]["window"], nullptr);
    EXPECT_EQ((*cleared)["policy"]["pin"], nullptr);
    EXPECT_EQ((*cleared)["policy"]["channel"], "beta");
    EXPECT_EQ((*cleared)["policy"]["emergencyAutoApply"], false);
}

TEST(UpdatePolicy, ADecisionReplacesEarlierOnesAboutTheSameBuild) {
    UpdatePolicy p;
    p.decisions = {{"connector", "1.0", "aaaaaaa", "a", 1, true},   // same build: replaced
                   {"connector", "1.0", "unknown", "b", 2, true},   // no known build: replaced
                   {"connector", "1.0", "bbbbbbb", "c", 3, true},   // another build: stays
                   {"connector", "1.1", "aaaaaaa", "d", 4, false},  // another version: stays
                   {"keplard", "1.0", "aaaaaaa", "e", 5, true}};
    update_decision_add(p, {"connector", "1.0", " aaaaaaa ", "f", 6, false});
    std::string order;
    for (const auto& d : p.decisions) order += d.by;
    EXPECT_EQ(order, "cdef");

    for (int i = 0; i < 60; ++i) update_decision_add(p, {"connector", std::to_string(i), "", "x", i, true});
    ASSERT_EQ(p.decisions.size(), kMaxUpdateDecisions);
    EXPECT_EQ(p.decisions.front().version, "10");  // the oldest went first
}

}  // namespace
}  // namespace tarn::update
