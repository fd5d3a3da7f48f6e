// The update state report from the files of a state directory, the catalog source, and the central
// holds in force.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "update/policy/holds.hpp"
#include "update/policy/state.hpp"

namespace tarn::update {
namespace {

using namespace tarn::test;

constexpr int64_t kStateNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

TEST(UpdateState, NeverCheckedAndTheCatalogSource) {
    TempDir home;
    ScopedEnv env("TARN_CATALOG_URL", std::nullopt);
    Json s = update_state(home.path(), UpdatePolicy{}, kStateNow, 0);
    EXPECT_EQ(test::keys_of(s), (std::vector<std::string>{"policy", "lastCheck", "checkState", "checkDetail", "stranded",
                                                    "signedBy", "pinnedKeys", "verdict", "approval", "applySupported",
                                                    "apply", "catalogSource", "catalogSourceOverride", "holds"}));
    EXPECT_EQ(s["checkState"], "never-checked");
    EXPECT_EQ(s["approval"], nullptr);
    EXPECT_EQ(s["apply"], J(R"({"supported":true,"willApply":false,"reason":"no update is on offer for this machine",
        "version":null,"attempt":null,"caveat":null,"attempts":[],"maxAttempts":4})"));
    EXPECT_EQ(s["catalogSource"], "https://vexil.dev/download/latest.json");
    EXPECT_EQ(s["catalogSourceOverride"], nullptr);

    write_file(home / "catalog-url", "  https://mirror.example/latest.json\n");
    write_file(home / "update-check.json", R"({"state":3,"at":"then","verdict":{"state":"blocked"}})");
    s = update_state(home.path(), UpdatePolicy{}, kStateNow, 0);
    EXPECT_EQ(s["checkState"], "never-checked");  // a state that is not a text
    EXPECT_EQ(s["lastCheck"], "then");
    EXPECT_EQ(s["approval"], nullptr);  // not an offer
    EXPECT_EQ(s["catalogSourceOverride"]["via"], "catalog-url");
    EXPECT_EQ(s["catalogSourceOverride"]["note"],
              "this machine checks for updates against https://mirror.example/latest.json, NOT the default "
              "https://vexil.dev/download/latest.json. Every release it installs comes from there. Set by catalog-url.");
    ScopedEnv blank("TARN_CATALOG_URL", " ");
    EXPECT_EQ(catalog_url_current(home.path()), "https://mirror.example/latest.json");
    ScopedEnv set("TARN_CATALOG_URL", "file:///x");
    EXPECT_EQ(update_state(home.path(), UpdatePolicy{}, kStateNow, 0)["catalogSourceOverride"]["via"], "TARN_CATALOG_URL");
}

TEST(UpdateState, HoldsInForce) {
    TempDir home;
    write_file(home / "release-holds.json", R"({"generation":7,"holds":[
        {"component":"connector","version":"0.3.0","until":"2023-11-14T22:13:20Z","reason":"r","by":"b"},
        {"component":"connector","version":"0.3.1","until":"2023-11-14T22:13:21Z"},
        {"component":"connector","version":"0.3.2","until":"2023-11-15T00:00:00+02:00"},
        {"version":"0.3.3","until":"2099-01-01T00:00:00Z"}]})");
    auto holds = release_holds_read(home.path(), kStateNow);
    ASSERT_EQ(holds.size(), 1u);  // ended exactly now, an offset, no component: all out
    EXPECT_EQ(release_hold_line(holds[0]),
              "connector 0.3.1 is HELD until 2023-11-14T22:13:21Z by unknown: no reason given");
    Json s = update_state(home.path(), UpdatePolicy{}, kStateNow, 0);
    EXPECT_EQ(s["holds"]["generation"], 7);
    EXPECT_EQ(s["holds"]["held"][0]["note"], release_hold_line(holds[0]));
    EXPECT_EQ(update_state(home.path(), UpdatePolicy{}, kStateNow + 1000, 0)["holds"], nullptr);  // every hold ended
}

}  // namespace
}  // namespace tarn::update

namespace tarn::update {
namespace {

// A swap is warned about only when the plan has the next tick install something, and the warning
// names that build and the mode that will do it.
TEST(UpdateState, SwapExpiryOnlyWhenTheNextTickInstalls) {
    UpdatePolicy policy;
    policy.auto_mode = AutoMode::security_only;
    ApplyView view;
    view.plan.reason = "no update is on offer for this machine";
    EXPECT_FALSE(swap_expiry_warning(view, policy));
    view.plan = AutoApplyPlan{true, "tarn", "0.3.1", 1, "", std::nullopt};
    auto expiry = swap_expiry_warning(view, policy);
    ASSERT_TRUE(expiry);
    const std::string text = swap_expiry_text("abcdef123456", *expiry);
    EXPECT_TRUE(text.starts_with("⚠ THIS SWAP HAS A KNOWN EXPIRY — the update plane has already decided to replace it.\n"
                                 "  abcdef123456 is serving now, and the next catalog tick (within ~30 min) will apply "
                                 "0.3.1 to this\n  machine with nobody watching, because auto = security_only."))
        << text;
}

}  // namespace
}  // namespace tarn::update
