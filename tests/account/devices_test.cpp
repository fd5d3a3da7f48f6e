// The device commands without a server: which roster entries count, what an approval query picks
// (and every way it refuses), the arguments a device call sends, the listing and descriptor texts,
// and the served-workspaces text.
#include <gtest/gtest.h>

#include "account/workspaces/attachcli.hpp"
#include "account/devices/deviceapprove.hpp"
#include "account/devices/devicecli.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::J;

RosterDevice dev(std::string id, std::string fingerprint) {
    RosterDevice d;
    d.id = id;
    d.name = id;
    d.kind = "device";
    d.fingerprint = std::move(fingerprint);
    return d;
}

TEST(DeviceRoster, KeepsEntriesWithAHexKeyOnly) {
    const std::string key = hex_lower(device_public_key(device_key_generate()));
    Json reply = J(R"({"recipients":[{"id":"no-key"},{"id":"odd","device_pubkey":"abc"},
                                     {"id":"bad","device_pubkey":"zz"},{"id":"empty","device_pubkey":""}]})");
    reply["recipients"].push_back({{"device_pubkey", key}, {"id", "ok"}, {"owner", "pat"}});
    auto roster = roster_devices(reply);
    ASSERT_EQ(roster.size(), 1u);
    EXPECT_EQ(roster[0].id, "ok");
    EXPECT_EQ(roster[0].kind, "device");  // absent kind
    EXPECT_EQ(roster[0].fingerprint, key_fingerprint(*hex_decode(key)));
    EXPECT_EQ(roster_devices(J(R"({"recipients":"no"})")).size(), 0u);
}

TEST(DeviceRoster, LinesNameTheDeviceAndItsDetails) {
    RosterDevice d = dev("dev-7", "aaaa-bbbb");
    d.name = "  ";
    d.platform = "web";
    EXPECT_EQ(roster_device_lines(d), "  dev-7  ·  device  ·  owner not reported\n      aaaa-bbbb");
    d.name = " Pat's phone ";
    d.owner = "pat@example.com";
    d.platform = "ios";
    EXPECT_EQ(roster_device_lines(d), "  Pat's phone  ·  device  ·  pat@example.com  ·  ios\n      aaaa-bbbb");
}

TEST(DeviceApproval, QueryPicksOnePendingDeviceOrRefuses) {
    const RosterDevice holder = dev("holder", "ab12-cd34-0000-0000-0000-0000-0000-0001");
    const RosterDevice phone = dev("phone", "ab12-cd34-ffff-0000-0000-0000-0000-0002");
    const RosterDevice tablet = dev("tablet", "ab12-cd34-eeee-0000-0000-0000-0000-0003");
    const RosterDevice other = dev("other", "9999-0000-0000-0000-0000-0000-0000-0004");
    WorkspaceKeyring ring;
    ring.epoch = 6;
    ring.epochs[6] = {{holder.fingerprint, "w"}};
    const std::vector<RosterDevice> roster{holder, phone, other};
    const std::vector<RosterDevice> pending = pending_devices(roster, ring);
    ASSERT_EQ(pending.size(), 2u);

    // Seven digits are too short even though only one device could match.
    auto r = approval_choice("9999000", "ws-1", ring, roster, pending);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("'9999000' is too short to identify a device — give at least 8 hex"));

    // Upper case and separators are fine: AB12-cd34 is eight digits. It matches the holder and the
    // phone, so the whole-roster step does not decide and the phone is admitted.
    r = approval_choice("AB12-cd34", "ws-1", ring, roster, pending);
    ASSERT_TRUE(r && r->device);
    EXPECT_EQ(r->device->id, "phone");

    r = approval_choice("ab12cd34 0000", "ws-1", ring, roster, pending);
    ASSERT_TRUE(r && !r->device);
    EXPECT_EQ(*r->already, holder.fingerprint);

    // Two pending devices sharing the prefix: both listed, neither chosen.
    const std::vector<RosterDevice> two{phone, tablet};
    r = approval_choice("ab12cd34", "ws-1", ring, two, two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "'ab12cd34' matches 2 pending devices, so it is not an instruction:\n  " +
                                     phone.fingerprint + "\n  " + tablet.fingerprint +
                                     "\n  Retype more of the fingerprint. Approving the wrong device is not undone "
                                     "by approving the right one afterwards.");

    struct NoneCase {
        std::vector<RosterDevice> roster, pending;
        std::string tail;
    };
    const NoneCase nones[] = {
        {roster, pending, "\n  waiting (2):\n" + roster_device_lines(phone) + "\n" + roster_device_lines(other) + "\n"},
        {{holder, holder}, {}, "\n  nothing is waiting at all — all 2 published key(s) already hold this workspace's key"},
        {{}, {}, "\n  and the roster came back EMPTY, so there was nothing to compare against at all"},
    };
    for (const NoneCase& c : nones) {
        r = approval_choice("12345678", "ws-1", ring, c.roster, c.pending);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "no device waiting for approval in ws-1 matches '12345678'" + c.tail);
    }
}

TEST(DeviceApproval, KeyringAndRosterCounts) {
    WorkspaceKeyring ring;
    EXPECT_TRUE(keyring_empty(ring));
    ring.epochs[3] = {};
    EXPECT_TRUE(keyring_empty(ring));
    ring.epochs[2] = {{"f", "w"}};
    EXPECT_FALSE(keyring_empty(ring));  // an older epoch's wrap counts
    EXPECT_EQ(roster_distinct_keys(std::vector<RosterDevice>{dev("a", "f1"), dev("b", "f1"), dev("c", "f2")}), 2u);
}

TEST(DeviceCall, ArgumentsFromTheFlags) {
    struct Case {
        std::vector<std::string> words;
        std::string want;  // compact JSON, or the error's beginning after "!"
    };
    const Case cases[] = {
        {{"call", "d", "m"}, "[]"},
        {{"call", "d", "m", "--arg", "n=3", "--arg", "label=hi"}, R"([{"n":3,"label":"hi"}])"},
        {{"call", "d", "m", "--arg", "n=3", "--arg", "n=4"}, R"([{"n":4}])"},
        {{"call", "d", "m", "--arg", "q=a=b", "--arg", "e="}, R"([{"q":"a=b","e":""}])"},
        {{"call", "d", "m", "--args", R"({"a":1,"n":1})", "--arg", "n=2"}, R"([{"a":1,"n":2}])"},
        {{"call", "d", "m", "--args", R"("x")", "--arg", "n=2"}, R"(["x"])"},
        {{"call", "d", "m", "--args", "{}"}, "[]"},
        {{"call", "d", "m", "--argv", "[1,2]", "--arg", "n=2", "--args", "{"}, "[1,2]"},
        {{"call", "d", "m", "--argv", R"({"a":1})"}, "!--argv must be a JSON ARRAY — it is the positional"},
        {{"call", "d", "m", "--argv", "[1,"}, "!--argv is not valid JSON: "},
        {{"call", "d", "m", "--args", "{"}, "!--args is not valid JSON: "},
        {{"call", "d", "m", "--arg", "n"}, "!--arg must be key=value (got 'n')"},
        // An empty occurrence is not silently skipped.
        {{"call", "d", "m", "--arg", "", "--arg", "n=1"}, "!--arg must be key=value (got '')"},
    };
    for (const Case& c : cases) {
        auto got = device_call_args(cli_args_split(c.words));
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(got) << c.want;
            EXPECT_TRUE(got.error().message.starts_with(c.want.substr(1))) << got.error().message;
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(json_compact(*got), c.want);
        }
    }
}

mesh::Node node(std::string name, std::string kind, std::string presence, std::vector<std::string> planes,
                std::string surface = "") {
    mesh::Node n;
    n.id = "tarnkit-" + kind + "-" + name;
    n.name = std::move(name);
    n.kind = std::move(kind);
    n.presence = std::move(presence);
    n.planes = std::move(planes);
    n.surface = std::move(surface);
    return n;
}

TEST(DeviceTexts, ListingAndDescriptor) {
    auto devices = devices_of({node("pad", "script", "HIBERNATING", {"draw", "ink"}, "tab 2"),
                               node("bare", "script", "PRESENT", {}), node("nav", "browser", "", {"browser"})},
                              std::nullopt);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(device_list_text(devices),
              "  pad (tab 2)  ·  script  ·  HIBERNATING  [draw ink]\n"
              "  nav  ·  browser  ·  unknown  [browser]\n"
              "\n  tarn device show <name>            what it is and what it answers\n"
              "  tarn device call <name> <method>   invoke one\n");
    EXPECT_EQ(devices_of(devices, "Browser").size(), 0u);  // the type filter is exact
    EXPECT_TRUE(device_list_text({}).starts_with("no devices attached to this workspace\n  attach one from a script: "));

    EXPECT_EQ(device_show_text(devices[0], J(R"({"methods":[3,{"label":"x"}]})")),
              "pad\n  type      script\n  id        tarnkit-script-pad\n  surface   tab 2\n"
              "  presence  HIBERNATING\n  planes    draw ink\n"
              "  methods   (the descriptor carried none — try --json)\n");
}

TEST(ServedWorkspaces, OneServedWorkspaceSuggestsAnother) {
    ServedWorkspace w;
    w.name = "ws-9";
    w.primary = false;
    w.agents = false;
    EXPECT_EQ(served_workspaces_text({w}),
              "  ws-9  ·  commands only\n"
              "      ⚠ provenance unknown — nothing recorded who attached this machine to this workspace, or when. It "
              "predates attachment auditing, so it cannot be accounted for from this machine; detach it if you do "
              "not recognise it.\n"
              "      undo:  tarn machine detach ws-9\n"
              "\n  serve another:  tarn machine attach <workspace>\n");
    EXPECT_EQ(served_workspaces_json({})  , Json::array());
}

TEST(ServedWorkspaces, WorkspaceFlagValue) {
    EXPECT_EQ(workspace_flag_value(cli_args_split(std::vector<std::string>{"-w", " ws-2 "})), " ws-2 ");
    EXPECT_EQ(workspace_flag_value(cli_args_split(std::vector<std::string>{"--workspace", "  "})), std::nullopt);
    EXPECT_EQ(workspace_flag_value(cli_args_split(std::vector<std::string>{"list"})), std::nullopt);
}

// Which rung chose the workspace, as the line says it; a failure is a line too, never an error.
TEST(ServedWorkspaces, EffectiveWorkspaceLineNamesItsRung) {
    test::TempDir home;
    test::ScopedEnv th("TARN_HOME", home.path().string());
    test::ScopedEnv env_ws("TARNKIT_WORKSPACE", std::nullopt);
    test::ScopedEnv vexil_ws("VEXIL_WORKSPACE", std::nullopt);
    auto report = [](std::vector<std::string> words) {
        testing::internal::CaptureStdout();
        test::run(effective_workspace_report(cli_args_split(words), "now"));
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(report({}), "  (could not resolve the effective workspace: not logged in — run `tarn login` first)\n");

    test::write_file(home / "credentials.json",
                     json_compact(Json{{"server", "http://127.0.0.1:1"}, {"token", test::token_with(R"({"workspace":"ws-1"})")}}));
    EXPECT_EQ(report({}), "  now: ws-1  (from the default attachment (this machine's own workspace))\n");
    EXPECT_EQ(report({"-w", "ws-1"}),
              "  now: ws-1  (from the --workspace flag on this command)\n"
              "  NOTE: the --workspace flag on this command outranks your selection, so commands in THIS shell still "
              "use ws-1.\n        The selection applies wherever that is not set.\n");
    test::ScopedEnv session_ws("TARNKIT_WORKSPACE", "ws-1");
    EXPECT_TRUE(report({}).starts_with("  now: ws-1  (from $TARNKIT_WORKSPACE (this agent session's workspace))\n  NOTE: "));
}

}  // namespace
}  // namespace tarn::account
