// The workspace brief rendered from fixture inventories.
#include <gtest/gtest.h>

#include "loop/brief.hpp"
#include "support/testing.hpp"

namespace tarn::loop {
namespace {

namespace fs = std::filesystem;
using test::J;

// Builds workspace inventories by hand, turns them into a Briefing with brief_build, and compares
// the rendered text character by character and the JSON form by key and value. Held channel
// reviews are read from files under a session's real directory, while workflow runs arrive through
// a callback. An active session whose directory is not on this machine cannot be looked into, and
// the briefing has to say so instead of implying that nothing waits there. The second test covers
// an almost empty inventory and the reading of the hours setting.
TEST(Brief, WaitingRunningLinksAndMachines) {
    test::TempDir here;
    const fs::path reviews = here / ".tarnkit/channels/reviews";
    fs::create_directories(reviews);
    test::write_file(reviews / "c1.r2.json", R"({"reviewId":"r2","channelId":"c1","heldMs":5})");
    test::write_file(reviews / "c1.r1.json", R"({"reviewId":"r1","channelId":"c1","heldMs":5})");
    // Has no channelId, so the item is listed under "unknown"; the "x" in the file name is not
    // used instead.
    test::write_file(reviews / "x.r0.json", R"({"reviewId":"r0","heldMs":9})");
    WorkspaceInventory inv;
    inv.workspace = "ws-1";
    inv.permission = "admin";
    // Assembled key by key because the directory is a temporary path known only at run time.
    Json local = Json::object();
    local["active"] = true;
    local["directory"] = here.path().string();
    local["metadata"] = J(R"({"handle":"brave-owl","summary":{"text":"Parser work"}})");
    // Three sessions, two of them running: `active` has to be the boolean true, so "yes" leaves
    // the second out. The third has neither handle nor id, so its reference shows "-" and its name
    // fills the summary column.
    inv.sessions = {{"laptop", local},
                    {"laptop", J(R"({"active":"yes","sessionId":"s-off"})")},
                    {"far", J(R"({"active":true,"directory":"/no/such/dir","metadata":{"name":"n"}})")}};
    // The second mount is empty on purpose, to show how a link without name or url is printed.
    inv.mounts = {{"laptop", J(R"({"name":"docs","url":"https://x/docs"})")}, {"far", J(R"({})")}};
    inv.nodes = {"laptop", "far"};
    inv.failed = {"hosting"};
    inv.warnings = {"slow node"};
    // The check on `dir` also proves that the callback is never asked about /no/such/dir. Of the
    // four workflows, "failure" and "failed" both count as failed, the unnamed one is shown as
    // "workflow", and a passed run or no run adds nothing.
    auto workflows = [&](const std::string& dir) -> std::optional<Json> {
        EXPECT_EQ(dir, here.path().string());
        return J(R"([{"name":"nightly","lastRun":{"status":"failure"}},{"lastRun":{"status":"failed"}},
                     {"name":"ok","lastRun":{"status":"passed"}},{"name":"never"}])");
    };
    const Briefing b = brief_build(inv, 48, workflows);
    const std::string dir = here.path().string();
    // Five items wait: three held replies and two failed runs. The unreachable session is reported
    // as 1 of 2, and a section that failed to load is called missing so that it is not taken for
    // empty.
    EXPECT_EQ(brief_text(b),
              "ws-1 · admin\ncovering the last 48h\n\n"
              "WAITING ON YOU — 5\n"
              "  a reply is held for review on c1\n    channel call into @session/brave-owl on laptop\n"
              "    ref: @channel/c1\n    act: tarn channel review list --channel c1\n"
              "  a reply is held for review on c1\n    channel call into @session/brave-owl on laptop\n"
              "    ref: @channel/c1\n    act: tarn channel review list --channel c1\n"
              "  a reply is held for review on unknown\n    channel call into @session/brave-owl on laptop\n"
              "    ref: @channel/unknown\n    act: tarn channel review list --channel unknown\n"
              "  nightly last run FAILED\n    in " + dir + " on laptop\n    ref: @workflow/nightly\n"
              "    act: tarn workflow runs nightly\n"
              "  workflow last run FAILED\n    in " + dir + " on laptop\n    ref: @workflow/workflow\n"
              "    act: tarn workflow runs workflow\n"
              "  ⚠ 1 of 2 ACTIVE session(s) are on another machine, so their channel holds \n"
              "     and scheduled runs could not be read from here. There may be more waiting.\n"
              "\nRUNNING — 2\n"
              "  @session/brave-owl                laptop         Parser work\n"
              "  @session/-                        far            n\n"
              "\nLIVE LINKS — 2\n"
              "  docs                     https://x/docs  (laptop)\n"
              "  -                          (far)\n"
              "\nMACHINES — 2\n  @node/laptop\n  @node/far\n"
              "\n⚠ COULD NOT READ: hosting. Those sections are missing, not empty.\n"
              "  note: slow node\n"
              "\ntarn lab   the same workspace as an inventory\n");
    const Json j = brief_json(b);
    // Key order is compared too, so moving a field in the JSON output fails here.
    EXPECT_EQ(test::keys_of(j), (std::vector<std::string>{"workspace", "role", "sinceHours", "waiting",
                                                           "waitingUnchecked", "waitingUnreadableSessions",
                                                           "waitingReadableSessions", "running", "links", "machines",
                                                           "couldNotRead", "warnings"}));
    // Both kinds are listed because one active session could not be read, even though the other
    // one was.
    EXPECT_EQ(j["waitingUnchecked"], J(R"(["channels","workflows"])"));
    EXPECT_EQ(j["waitingReadableSessions"], 1);
    // Where the text prints "-", the JSON keeps the gap visible: a bare "@mount/" and a null url.
    EXPECT_EQ(j["links"][1], J(R"({"ref":"@mount/","node":"far","url":null})"));
    EXPECT_EQ(j["running"][0]["ref"], "@session/brave-owl");
}

TEST(Brief, NothingActiveAndSinceValues) {
    WorkspaceInventory inv;
    inv.workspace = "ws-2";
    // A null callback has to be accepted when there is no workflow source.
    const Briefing b = brief_build(inv, 16, nullptr);
    // Without a permission the " · role" part of the first line disappears. The links and machines
    // sections are dropped when empty, while RUNNING stays with a zero.
    EXPECT_EQ(brief_text(b),
              "ws-2\ncovering the last 16h\n\nWAITING ON YOU — none found\n"
              "  ⚠ 0 of 0 ACTIVE session(s) are on another machine, so their channel holds \n"
              "     and scheduled runs could not be read from here. There may be more waiting.\n"
              "\nRUNNING — 0\n\ntarn lab   the same workspace as an inventory\n");
    // An empty permission becomes null in JSON, not an empty string.
    EXPECT_EQ(brief_json(b)["role"], nullptr);
    // Absent, zero, negative and non-numeric values all fall back to 16 hours; "48" is taken as
    // given.
    for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, uint64_t>>{
             {std::nullopt, 16}, {"0", 16}, {"abc", 16}, {"48", 48}, {"-3", 16}})
        EXPECT_EQ(brief_since_hours(value), want) << value.value_or("-");
}

}  // namespace
}  // namespace tarn::loop
