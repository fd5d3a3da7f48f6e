// A hosted machine's row: its mesh state from the daemon's `mesh_links`, its JSON record, the
// expiry and duration texts and the fixed-width cells of the tenant table.
#include <gtest/gtest.h>

#include "hosting/tenants/view.hpp"

namespace tarn::hosting {
namespace {

// Stands for a daemon that answered: the reply is set and the reason for having none stays empty.
MeshProbe tview_reply(std::string_view text) { return MeshProbe{Json::parse(text), {}}; }

// Goes through the full record, so the cases compare the JSON a reader of the record gets and not
// the struct's fields.
std::string tview_mesh(const TenantMesh& m) {
    TenantLiveRow s;
    s.mesh = m;
    return json_compact(tenant_view(s)["mesh"]);
}

// Expected when mesh_links is absent or not an array; measured is false because no link state
// could be read. The raw string needs the delimiter j since its text contains a parenthesis
// followed by a quote, which would end a plain one.
constexpr const char* kTviewTooOld =
    R"j({"state":"unknown","measured":false,"why":"its daemon answered but reports no mesh_links — too old a )j"
    R"j(build to report reachability; restart it onto this one (`tarn provider tenant restart <sel>`)"})j";

TEST(tenantview, MeshStateFromTheLinks) {
    // The worst link decides for the whole machine: one REJECTED link outweighs a connected and an
    // unreachable one. An offline result names that link and its workspace, with a null detail if
    // the entry gave none. An empty list counts as connecting, not as online.
    const struct {
        const char* reply;
        const char* mesh;
    } cases[] = {
        {R"({"mesh_links":[]})", R"({"state":"connecting"})"},
        {R"({"version":"v"})", kTviewTooOld},
        {R"({"mesh_links":{"a":"connected"}})", kTviewTooOld},
        {R"({"mesh_links":[{"workspace":"a","state":"connected"},{"workspace":"b","state":"unreachable"},
            {"workspace":"c","state":"REJECTED","detail":"key revoked"}]})",
         R"({"state":"offline","link":"REJECTED","linkWorkspace":"c","detail":"key revoked"})"},
        // Two equally bad links: the first workspace in name order is the one reported.
        {R"({"mesh_links":[{"workspace":"z","state":"REJECTED"},{"workspace":"m","state":"REJECTED","detail":"x"}]})",
         R"({"state":"offline","link":"REJECTED","linkWorkspace":"m","detail":"x"})"},
        {R"({"mesh_links":[{"workspace":"a","state":"ABANDONED"},{"workspace":"b","state":"unreachable"}]})",
         R"({"state":"offline","link":"ABANDONED","linkWorkspace":"a","detail":null})"},
        // Any word not recognised exactly counts as connecting, which is worse than connected.
        {R"({"mesh_links":[{"workspace":"a","state":"connected"},{"workspace":"b","state":"reconnecting"}]})",
         R"({"state":"connecting"})"},
        {R"({"mesh_links":[{"workspace":"a","state":"Connected"}]})", R"({"state":"connecting"})"},
        {R"({"mesh_links":[{"workspace":"a","state":"connected"}]})", R"({"state":"online"})"},
        // An entry without a string state (or workspace) is skipped, not read as connecting.
        {R"({"mesh_links":[{"workspace":"a","state":"connected"},{"workspace":"b"},{"workspace":"c","state":7},
            {"state":"REJECTED"}]})",
         R"({"state":"online"})"},
        // The last entry of a workspace wins.
        {R"({"mesh_links":[{"workspace":"a","state":"REJECTED"},{"workspace":"a","state":"connected"}]})",
         R"({"state":"online"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(tview_mesh(tenant_link_view(tview_reply(c.reply))), c.mesh) << c.reply;

    // Without a reply the state is unknown as well, but the reason is the probe's own text.
    EXPECT_EQ(tview_mesh(tenant_link_view(MeshProbe{std::nullopt, "its control socket did not answer"})),
              R"({"state":"unknown","measured":false,"why":"its control socket did not answer"})");
}

TEST(tenantview, ExpiryAndDurationTexts) {
    // A known expiry decides the text by itself, and 0 already counts as expired. Without one, a
    // silent daemon is reported first, whatever rotates says; only a known false then means a
    // static credential, while true and unset both read as not reported. INT64_MIN has no positive
    // int64_t counterpart, so its age can't be had by plain negation: 9223372036854775808 s /
    // 86400 gives 106751991167300 whole days.
    const struct {
        std::optional<int64_t> expires;
        bool answered;
        std::optional<bool> rotates;
        const char* text;
    } cases[] = {
        {100000, true, std::nullopt, "expires in 1d"},
        {90, true, std::nullopt, "expires in 1m"},
        {1, true, std::nullopt, "expires in 1s"},
        {0, true, std::nullopt, "EXPIRED 0s ago"},
        {-7200, true, std::nullopt, "EXPIRED 2h ago"},
        {INT64_MIN, true, std::nullopt, "EXPIRED 106751991167300d ago"},
        {std::nullopt, false, false, "NOT REPORTED — its daemon did not answer"},
        {std::nullopt, true, std::nullopt, "NOT REPORTED — this tenant's build does not report credential expiry"},
        {std::nullopt, true, true, "NOT REPORTED — this tenant's build does not report credential expiry"},
        {std::nullopt, true, false, "no expiry — a static credential, which never rotates"},
    };
    for (const auto& c : cases) {
        TenantLiveRow s;
        s.cred_expires_in_s = c.expires;
        s.answered = c.answered;
        s.cred_rotates = c.rotates;
        EXPECT_EQ(tenant_expiry_text(s), c.text);
    }
    // Each value is one second short of the next unit, so rounding up instead of down would show:
    // 3599 s is 59m 59s and stays "59m".
    EXPECT_EQ(short_duration(59), "59s");
    EXPECT_EQ(short_duration(3599), "59m");
    EXPECT_EQ(short_duration(86399), "23h");
}

TEST(tenantview, FitColumnCountsCharacters) {
    const std::string id30 = "m-0123456789abcdef0123456789ab";
    ASSERT_EQ(id30.size(), 30u);
    // The ellipsis takes up one of the 24 columns, which leaves 23 characters of the id. A text
    // that fits exactly, like "abcde" in 5, is not cut.
    EXPECT_EQ(fit_column(id30, 24), id30.substr(0, 23) + "…");
    EXPECT_EQ(fit_column("abc", 5), "abc  ");
    EXPECT_EQ(fit_column("abcde", 5), "abcde");
    // Multibyte characters count once each, cut and padded alike.
    EXPECT_EQ(fit_column("— account retained", 20), "— account retained  ");
    // Five characters but ten bytes in UTF-8: a cut by bytes would keep fewer letters or split
    // one.
    EXPECT_EQ(fit_column("ééééé", 4), "ééé…");
    // A width of 0 leaves no room even for the ellipsis.
    EXPECT_EQ(fit_column("x", 0), "");
}

TEST(tenantview, RecordHasEveryMemberInOrder) {
    TenantLiveRow s;
    s.machine_id = "m1";
    s.workspace = "wsA";
    s.os_user = "tarnkit-a";
    s.state = "active";
    s.created_at = 1700000000000;
    s.process.kind = TenantProcess::Kind::Running;
    s.process.pid = 42;
    // commit is a number and credential a string here, and both come out as null in the record,
    // while the other members of the same reply are still taken.
    const Json reply = Json::parse(R"({"mesh_links":[{"workspace":"wsA","state":"REJECTED","detail":"key revoked"},
        {"workspace":"other","state":"connected"}],"version":"1.2","commit":5,"uptime_s":3725,"credential":"bad",
        "cred_expires_in_s":300000,"cred_workspace":"wsA","refresh":{"consecutiveFailures":0},"machine_id":"mid"})");
    tenant_take_reply(s, reply);
    s.mesh = tenant_link_view(MeshProbe{reply, {}});
    // The links arrive as wsA, other and are listed sorted; scopeMismatch keeps the one that isn't
    // the row's own workspace. upButOffline holds because the process runs while the mesh is
    // offline, and 300000 s / 86400 rounds down to 3 days.
    EXPECT_EQ(json_compact(tenant_view(s)),
              R"({"machineId":"m1","workspace":"wsA","osUser":"tarnkit-a","label":null,"state":"active",)"
              R"("createdAt":1700000000000,"createdBy":null,"process":{"state":"running","pid":42,"detail":null},)"
              R"("mesh":{"state":"offline","link":"REJECTED","linkWorkspace":"wsA","detail":"key revoked"},)"
              R"("commit":null,"version":"1.2","uptimeSec":3725,"credential":null,"credExpiresInSec":300000,)"
              R"("credRotates":null,"credWorkspace":"wsA","credExpiry":"expires in 3d",)"
              R"("refresh":{"consecutiveFailures":0},"linkWorkspaces":["other","wsA"],"scopeMismatch":["other"],)"
              R"("upButOffline":true,"answersAs":"mid"})");
    // Its daemon answers under another id than its row's (one started by hand under the host's id).
    EXPECT_EQ(machine_id_mismatch(s), "mid");
    // A later reply that carries the row's own id clears the mismatch.
    tenant_take_reply(s, Json::parse(R"({"machine_id":"m1"})"));
    EXPECT_EQ(machine_id_mismatch(s), std::nullopt);

    // This row never took a reply, so it shows what the record holds when nothing was answered.
    TenantLiveRow retained;
    retained.process.kind = TenantProcess::Kind::Retained;
    retained.mesh.why = "over";
    const Json v = tenant_view(retained);
    // A retained process shows its state alone, without the pid and detail members a running one
    // has.
    EXPECT_EQ(json_compact(v["process"]), R"({"state":"retained"})");
    EXPECT_EQ(v["upButOffline"], false);
    EXPECT_EQ(v["answersAs"], nullptr);
    // The same 22 members as in the full record above: values without data become null, but the
    // keys stay.
    EXPECT_EQ(v.size(), 22u);
}

}  // namespace
}  // namespace tarn::hosting
