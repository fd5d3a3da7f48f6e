// `tarn provider tenants`: the live row per tenancy, the selector and its refusals, the warnings,
// and the list and show views.
#include <gtest/gtest.h>

#include <map>

#include "hosting/provider/tenants.hpp"

namespace tarn::hosting {
namespace {

// Homes whose accounts, processes and daemon replies a test sets; every other operation fails.
class ProvTenantsHomes final : public TenantHomes {
public:
    // The maps are keyed by OS account. A failed Result is a lookup that broke, while an empty
    // optional is a lookup that worked and found no such account. All three maps are read with
    // at(), so asking about an account the test did not set throws and fails the test.
    std::map<std::string, Result<std::optional<TenantHome>>> homes;
    std::map<std::string, Result<DaemonStatus>> status;
    std::map<std::string, MeshProbe> probes;
    // Calls in the order they arrive. Each is noted before its answer is looked up, so a call that
    // ends in an error or an exception is recorded too.
    std::vector<std::string> asked;

    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override {
        asked.push_back("find " + key.account);
        return homes.at(key.account);
    }
    Result<DaemonStatus> daemon_status(const TenantHome& home) override {
        asked.push_back("status " + home.account);
        return status.at(home.account);
    }
    // A probe has no error Result. When the daemon does not answer, the reason travels inside the
    // MeshProbe beside an empty reply.
    MeshProbe probe_mesh_link(const TenantHome& home) override {
        asked.push_back("probe " + home.account);
        return probes.at(home.account);
    }
    // The operations from here on leave no entry in `asked`; a view that called one would only see
    // the error.
    Result<TenantHome> ensure_home(const TenantKey&) override { return fail("no"); }
    Result<void> place_credential(const TenantHome&, std::string_view, std::string_view, std::string_view,
                                  const std::optional<std::string>&) override { return fail("no"); }
    Result<void> set_running(const TenantHome&, TenantRun, uint64_t) override { return fail("no"); }
    Result<void> destroy_home(const TenantHome&, bool) override { return fail("no"); }
    Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>&) override {
        return fail("no");
    }
    Result<void> destroy_by_name(std::string_view) override { return fail("no"); }
    Result<void> write_hosted_by(const TenantHome&, std::string_view) override { return fail("no"); }
    Result<void> write_pi_extensions(const TenantHome&, const std::vector<std::string>&) override { return fail("no"); }
    Result<void> write_harnesses(const TenantHome&, const std::vector<std::string>&) override { return fail("no"); }
    Result<void> give_sandbox_image(const TenantHome&, std::string_view) override { return fail("no"); }
};

// The machine id is derived from the workspace, so wsC gets m-wsC and the selector test can find a
// row by it. The label stays unset until a test sets one.
Tenant prov_row(std::string ws, std::string user, TenantState state = TenantState::Active) {
    Tenant t;
    t.workspace = std::move(ws);
    t.os_user = std::move(user);
    t.machine_id = "m-" + t.workspace;
    t.state = state;
    t.created_at = 1700000000000;
    return t;
}

// The values are the account, its home directory and the .tarn directory inside it.
TenantHome prov_home(const std::string& user) { return TenantHome{user, "/home/" + user, "/home/" + user + "/.tarn"}; }

// A: running and online for an hour; B: running, its link refused; C: removed; D: account deleted;
// E: stopped, its daemon silent.
std::vector<TenantLiveRow> prov_fixture(ProvTenantsHomes& h) {
    // tarnkit-c gets no entry on purpose: looking up the account of the removed tenancy would
    // throw.
    for (const char* u : {"tarnkit-a", "tarnkit-b", "tarnkit-e"}) h.homes.emplace(u, prov_home(u));
    // The lookup succeeds and finds no account, which is a different case from a lookup that
    // fails.
    h.homes.emplace("tarnkit-d", std::optional<TenantHome>());
    h.status.emplace("tarnkit-a", DaemonStatus{true, 11, "supervised"});
    h.status.emplace("tarnkit-b", DaemonStatus{true, 12});
    h.status.emplace("tarnkit-e", DaemonStatus{false});
    // The numbers are chosen for the rendered text: 3725 seconds is shown as 1h2m, and 100000
    // seconds is one full day of 86400 and a part of a second, shown as 1d. The expiry is near
    // enough to give a note.
    h.probes["tarnkit-a"] = MeshProbe{Json::parse(R"({"mesh_links":[{"workspace":"wsA","state":"connected"}],
        "version":"0.3.1","commit":"abc1234","uptime_s":3725,"cred_expires_in_s":100000,"cred_workspace":"wsA",
        "refresh":{"consecutiveFailures":2}})"), {}};
    // The daemon reports two links, its own refused and one to wsX connected. The row must count
    // as offline, because only the link to its own workspace decides, and the other link gets a
    // note of its own. Build, uptime and expiry are left out of this reply.
    h.probes["tarnkit-b"] = MeshProbe{Json::parse(R"({"mesh_links":[{"workspace":"wsB","state":"REJECTED",
        "detail":"key revoked"},{"workspace":"wsX","state":"connected"}],"credential":{"detail":"revoked",
        "failures":3,"remedy":"Re-enrol it."}})"), {}};
    // There is no reply at all, only a reason, so the values a daemon would supply stay
    // unmeasured.
    h.probes["tarnkit-e"] = MeshProbe{std::nullopt, "its control socket did not answer"};
    std::vector<TenantLiveRow> rows;
    // The order is fixed: rows[0] is wsA and rows[4] is wsE, and the tests below pick rows by
    // index.
    for (const Tenant& t : {prov_row("wsA", "tarnkit-a"), prov_row("wsB", "tarnkit-b"),
                            prov_row("wsC", "tarnkit-c", TenantState::Removed), prov_row("wsD", "tarnkit-d"),
                            prov_row("wsE", "tarnkit-e", TenantState::Suspended)})
        rows.push_back(tenant_live_row(h, t));
    return rows;
}

TEST(provider_tenants, LiveRowsAskOnlyWhatCanAnswer) {
    ProvTenantsHomes h;
    const auto rows = prov_fixture(h);
    // The removed tenancy and the deleted account are never asked about a daemon.
    EXPECT_EQ(h.asked, (std::vector<std::string>{"find tarnkit-a", "status tarnkit-a", "probe tarnkit-a",
                                                 "find tarnkit-b", "status tarnkit-b", "probe tarnkit-b",
                                                 "find tarnkit-d", "find tarnkit-e", "status tarnkit-e",
                                                 "probe tarnkit-e"}));
    // Process and mesh are joined per row to show that they vary independently. wsB has a pid and
    // is offline, while a stopped daemon leaves the mesh UNKNOWN instead of offline.
    std::vector<std::string> cells;
    for (const auto& r : rows) cells.push_back(tenant_process_text(r.process) + " / " + tenant_mesh_text(r.mesh));
    EXPECT_EQ(cells, (std::vector<std::string>{
                         "running (pid 11) / online", "running (pid 12) / OFFLINE (REJECTED: key revoked)",
                         "— account retained / UNKNOWN",
                         "unknown (the account tarnkit-d is no longer on this computer) / UNKNOWN",
                         "stopped / UNKNOWN"}));

    ProvTenantsHomes broken;
    // Here the account lookup itself fails. The same reason has to reach both the process and the
    // mesh text, and no daemon question may follow, since there is no home to ask about.
    broken.homes.emplace("tarnkit-a", fail("getent failed"));
    const TenantLiveRow r = tenant_live_row(broken, prov_row("wsA", "tarnkit-a"));
    EXPECT_EQ(tenant_process_text(r.process), "unknown (getent failed)");
    EXPECT_EQ(r.mesh.why, "getent failed");
    EXPECT_EQ(broken.asked, std::vector<std::string>{"find tarnkit-a"});
}

TEST(provider_tenants, SelectorsAndRefusals) {
    ProvTenantsHomes h;
    auto rows = prov_fixture(h);
    rows[1].label = "wsA";  // a label equal to another tenant's workspace
    // This dereferences the result unchecked, so callers must assert success first. Each name is
    // followed by a blank, which is why the expected strings end in one.
    auto names = [](const Result<std::vector<TenantLiveRow>>& got) {
        std::string out;
        for (const auto& r : *got) out += r.workspace + " ";
        return out;
    };
    // An empty selection returns every row in table order. "wsA" gives two rows, the first by
    // workspace and the second by its label. Blanks around a selector are trimmed. The flag in
    // second place returns all rows even beside a selector that matches nothing. A state narrows
    // whatever the selector found, so "wsA" with "active" keeps both.
    const struct {
        TenantSelection sel;
        const char* want;
    } cases[] = {
        {{}, "wsA wsB wsC wsD wsE "},
        {{"wsA"}, "wsA wsB "},
        {{" tarnkit-e "}, "wsE "},
        {{"m-wsC"}, "wsC "},
        {{"nosuch", true}, "wsA wsB wsC wsD wsE "},
        {{std::nullopt, false, "suspended"}, "wsE "},
        {{"wsA", false, "active"}, "wsA wsB "},
    };
    for (const auto& c : cases) {
        auto got = select_tenant_rows(rows, c.sel);
        ASSERT_TRUE(got) << c.want;
        EXPECT_EQ(names(got), c.want);
    }
    // A selection that finds nothing is an error which repeats what was asked for. "WSA" fails
    // because letter case counts. A selector of blanks trims to nothing but still counts as given;
    // it must not widen to all rows, and the message shows an empty name between two blanks. wsA
    // exists, but not in state removed, so selector and state are both named. An empty table has
    // its own message, as no other selector could help there.
    const struct {
        TenantSelection sel;
        std::vector<TenantLiveRow> rows;
        const char* error;
    } refusals[] = {
        {{"nosuch"}, rows,
         "no tenant on this computer matches nosuch — 5 tenant(s) are here. A selector is a workspace, an OS account, "
         "a machine id or a label, matched EXACTLY; `tarn provider tenants` lists them."},
        {{std::nullopt, false, "frozen"}, rows, "no tenant on this computer matches state frozen — 5 tenant(s)"},
        {{"wsA", false, "removed"}, rows, "no tenant on this computer matches wsA in state removed — "},
        {{"WSA"}, rows, "no tenant on this computer matches WSA — "},
        {{"  "}, rows, "no tenant on this computer matches  — "},
        {{"acme"}, {},
         "this computer has NO tenants at all, so nothing can match acme. Share an enrollment link to get one: `tarn "
         "provider invite`."},
        {{std::nullopt, false, "suspended"}, {}, "this computer has NO tenants at all, so nothing can match state "},
    };
    for (const auto& c : refusals) {
        auto got = select_tenant_rows(c.rows, c.sel);
        ASSERT_FALSE(got) << c.error;
        // Only the beginning is compared, so most expected texts stop once they have named the
        // selection.
        EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
    // Asking for everything on an empty table succeeds with no rows; only a given selector or
    // state can be refused.
    EXPECT_TRUE(select_tenant_rows({}, {}).value().empty());
}

TEST(provider_tenants, NotesByKindThenRow) {
    ProvTenantsHomes h;
    const auto rows = prov_fixture(h);
    const std::vector<std::string> notes = tenant_notes(rows);
    std::vector<std::string> heads;
    // The text before the first dash names the row and, for some kinds, the problem, which is
    // enough to check order without repeating the full notes.
    for (const auto& n : notes) heads.push_back(n.substr(0, n.find(" — ")));
    // The kind of note decides first and the table order second. The note about wsB being off the
    // mesh therefore precedes the one about wsA, and wsB appears three times: for its link, its
    // credential and the foreign workspace. The rows that could not be measured come last and
    // start with "?" instead of the warning sign.
    EXPECT_EQ(heads, (std::vector<std::string>{"⚠ wsB (tarnkit-b) is RUNNING and NOT ON THE MESH", "⚠ wsA (tarnkit-a)",
                                               "⚠ wsB (tarnkit-b)", "⚠ wsB (tarnkit-b) is linked to wsX",
                                               "? wsC (tarnkit-c)", "? wsD (tarnkit-d)", "? wsE (tarnkit-e)"}));
    EXPECT_EQ(notes[0], "⚠ wsB (tarnkit-b) is RUNNING and NOT ON THE MESH — its own daemon reports REJECTED: key "
                        "revoked. A pid is not reachability; this row is the one `tarn provider list` showed as "
                        "healthy.");
    EXPECT_EQ(notes[1], "⚠ wsA (tarnkit-a) — CREDENTIAL expires in 1d, and its last 2 refresh attempt(s) FAILED. It "
                        "is knowable before it breaks, which is why it is here: re-enrol it in wsA's OWN workspace "
                        "(`tarn provider tenant relogin wsA` prints who can and what they type).");
    EXPECT_EQ(notes[2], "⚠ wsB (tarnkit-b) — its CREDENTIAL is being refused: revoked (3 failure(s)). Re-enrol it. "
                        "Run it in wsB's OWN workspace, never this computer's.");
    // The note gives the reason no answer exists, so that the row is not read as offline.
    EXPECT_EQ(notes[4], "? wsC (tarnkit-c) — MESH reachability NOT MEASURED: this tenancy is over; only the OS account "
                        "is retained, so there is no daemon to ask. This is not a report that it is offline, and it "
                        "was not inferred from its pid.");

    // Three days or more is not near; an expired one is.
    auto expiring = [](int64_t secs) {
        // The mesh is set to online so that neither an offline nor an unmeasured note is added.
        // The number of notes is then exactly the number of expiry warnings.
        TenantLiveRow s;
        s.mesh.kind = TenantMesh::Kind::Online;
        s.cred_expires_in_s = secs;
        return tenant_notes({s}).size();
    };
    EXPECT_EQ(expiring(300000), 0u);
    // Three days are 3 * 86400 = 259200 seconds. That value gives no note and one second less
    // does, so the comparison is strict.
    EXPECT_EQ(expiring(259200), 0u);
    EXPECT_EQ(expiring(259199), 1u);
    EXPECT_EQ(expiring(-5), 1u);
}

TEST(provider_tenants, ListViews) {
    ProvTenantsHomes h;
    auto rows = prov_fixture(h);
    // This id has 30 characters for a column of 24, so it is cut to 23 characters and an ellipsis.
    // One blank then separates it from the next column.
    rows[0].machine_id = "m-0123456789abcdef0123456789ab";
    const std::string text = tenant_list_text("host1", "ws1", true, rows);
    EXPECT_TRUE(text.starts_with("Host host1 — workspace ws1\n\nMACHINE ID               WORKSPACE              OS "
                                 "USER                STATE     PROCESS              MESH\n"
                                 "m-0123456789abcdef01234… wsA                    tarnkit-a              active    "
                                 "running (pid 11)     online\n"))
        << text;
    // Widths count characters, not bytes. "— account retained" is 18 characters in a column of 20,
    // so two blanks of padding and one separator follow. Counting the bytes of the dash would
    // shift the last column.
    EXPECT_NE(text.find("\nm-wsC                    wsC                    tarnkit-c              removed   — account "
                        "retained   UNKNOWN\n"),
              std::string::npos);
    // The notes follow the last table row after one empty line, and the explanation of PROCESS and
    // MESH closes the text.
    EXPECT_NE(text.find("UNKNOWN\n\n⚠ wsB (tarnkit-b) is RUNNING"), std::string::npos);
    EXPECT_TRUE(text.ends_with(
        "its pid.\n\nPROCESS is a pid. MESH is what the tenant's own daemon says about its link. They are different "
        "facts;\na tenant can be `running` and off the mesh, which is what this table is for.\n"));

    // With hosting off and no rows, both the warning and the hint on inviting someone are shown,
    // and the table heading is left out.
    EXPECT_EQ(tenant_list_text("host1", "ws1", false, {}),
              "Host host1 — workspace ws1\n\nHosting is OFF on this computer (`tarn provider enable` to turn it on).\n"
              "Until then the enrollment service above is NOT registered: an invite link reaches the page and\nthe "
              "page cannot reach this host, so everyone who opens it is refused.\n\nNo tenants on this computer. "
              "Share an enrollment link: `tarn provider invite`\n");

    // wsA is online, wsB is up but offline, and wsC, wsD and wsE are unmeasured: 1 + 1 + 3 = 5.
    // Only wsA and wsB have a running process. The unmeasured rows have their own count and are
    // not added to the offline one.
    const Json json = tenant_list_json("host1", "ws1", rows);
    EXPECT_EQ(json_compact(json["counts"]),
              R"({"total":5,"running":2,"meshOnline":1,"upButOffline":1,"meshUnmeasured":3})");
    EXPECT_EQ(json["notes"].size(), 7u);
    EXPECT_EQ(json["tenants"][1]["upButOffline"], true);

    // Another person's text cannot move the cursor or forge a line of the table.
    rows[0].workspace = "ws\x1b[2J\nforged";
    // Row wsA also has an expiry note that repeats the workspace name, so the search over the
    // whole text covers the note as well as the table cell.
    const std::string hostile = tenant_list_text("host1", "ws1", true, {rows[0]});
    EXPECT_EQ(hostile.find('\x1b'), std::string::npos);
    EXPECT_EQ(hostile.find("\nforged"), std::string::npos);

}

TEST(provider_tenants, ShowMeasuredAndUnmeasured) {
    ProvTenantsHomes h;
    const auto rows = prov_fixture(h);
    const std::string a = tenant_show_text(rows[0], "wsA");
    // The expected text runs on into the first note, which fixes the order of the fields and shows
    // that notes come after them. The uptime of 3725 seconds drops its last 5 seconds.
    EXPECT_TRUE(a.starts_with("Tenant wsA\n  enrolled as   —\n  os user       tarnkit-a\n  machine id    m-wsA\n"
                              "  tenancy       active (enrolled by —)\n  PROCESS       running (pid 11)\n"
                              "  MESH          online\n  build         0.3.1 (abc1234)\n  uptime        1h2m\n"
                              "  credential    no fault reported by its own daemon\n  mesh links    wsA\n"
                              "  expiry        expires in 1d\n"
                              "  presenting    a credential scoped to wsA — correct for this tenancy\n"
                              "  refresh       2 CONSECUTIVE FAILURE(S) — the KOB tenant reached 46 with nobody told\n"
                              "\n⚠ wsA (tarnkit-a) — CREDENTIAL expires in 1d"))
        << a;
    // The commands carry the workspace of the row, ready to be typed.
    EXPECT_TRUE(a.ends_with("\nActs on this tenant (every destructive one has a dry run):\n"
                            "  tarn provider tenant restart wsA\n  tarn provider tenant upgrade wsA\n"
                            "  tarn provider tenant remove  wsA [--destroy]\n"));

    const std::string e = tenant_show_text(rows[4], "tarnkit-e");
    // With no reply, each of these lines has to say that nothing was measured or reported. A blank
    // or a zero would read as a fact about the tenant. They are searched for one by one, so this
    // check does not fix their order.
    for (const char* line : {
             "  build         NOT MEASURED — its daemon did not answer, so which build is serving is unknown\n",
             "  uptime        NOT MEASURED\n", "  credential    NOT MEASURED — its daemon did not answer\n",
             "  mesh links    none reported\n", "  expiry        NOT REPORTED — its daemon did not answer\n",
             "  presenting    NOT MEASURED — its daemon did not answer\n",
             "  refresh       NOT MEASURED — its daemon did not answer\n"})
        EXPECT_NE(e.find(line), std::string::npos) << line;

    // A daemon that answers but reports none of these is not "unmeasured".
    TenantLiveRow old = rows[0];
    // The mesh state and build of wsA stay in place, so the row still counts as answered while
    // these values are absent. The wording must then blame the build for not reporting them, not a
    // silent daemon.
    old.credential.reset();
    old.cred_workspace.reset();
    old.refresh.reset();
    const std::string o = tenant_show_text(old, "wsA");
    EXPECT_NE(o.find("  presenting    NOT REPORTED by this tenant's build\n"), std::string::npos);
    EXPECT_NE(o.find("  refresh       NOT REPORTED by this tenant's build\n"), std::string::npos);
    const std::string b = tenant_show_text(rows[1], "wsB");
    // The line is put together from the three values of the reply: the detail "revoked", the 3
    // failures and the remedy text.
    EXPECT_NE(b.find("  credential    REFUSED by the server — revoked (3 failure(s)); Re-enrol it.\n"),
              std::string::npos);
    // wsB answered without naming the workspace its credential belongs to, so it gets the same
    // wording as the row whose value was cleared above.
    EXPECT_NE(b.find("  presenting    NOT REPORTED by this tenant's build\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn::hosting
