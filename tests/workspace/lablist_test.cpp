// The lab listing of a board built by hand: every section's item lines and paddings, the holes a
// silent source leaves (question marks, the could-not-tell line, the credential banner), the
// identity line, and the board JSON's member order.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "workspace/lablist.hpp"
#include "workspace/labpin.hpp"

namespace tarn::workspace {
namespace {

using test::J;

LabBoard full_board() {
    LabBoard b;
    b.workspace = "ws-1";
    b.server = "http://127.0.0.1:8080/";
    b.operator_ = "a@example.com";
    b.permission = "admin";
    b.nodes = {{"tarnkit-machine-box", "box", "machine", "PRESENT", {"exec", "agent"},
                {{"tarnkit-machine-box", "connector", "PRESENT", {"exec", "agent"}}}},
               {"tarnkit-machine-far", "far", "machine", "", {"exec"},
                {{"tarnkit-machine-far", "connector", "", {"exec"}},
                 {"tarnkit-machine-far-2", "connector", "ABSENT", {}},
                 {"tarnkit-machine-far-k", "keplard", "", {"exec"}}}}};
    b.sessions = {
        {"box", J(R"({"sessionId":"s-1","active":true,"metadata":{"handle":"proj-x","summary":{"text":"porting"}}})")},
        {"box", J(R"({"sessionId":"s-2","active":"yes","metadata":{"name":"named"},"directory":"/d"})")},
        {"box", J(R"({"active":false,"directory":"/only/dir"})")}};
    b.services = {J(R"({"id":"db","presence":"PRESENT","schema":{"methods":["query"]}})"),
                  J(R"({"id":"kv","schema":["get","put"]})"), J(R"({"schema":{"methods":"all"}})")};
    b.mounts = {{"box", J(R"({"name":"dash","url":"http://x/dash"})")}, {"box", J(R"({})")}};
    b.pins = {{"demo", "@session/s-1", "hi", "session:s9", "2026-01-02T03:04:05Z"},
              {"plain", "@node/box", std::nullopt, std::nullopt, std::nullopt}};
    return b;
}

TEST(LabList, SectionsCarryRefsPaddingsAndParts) {
    const LabBoard b = full_board();
    EXPECT_EQ(lab_markdown(b, "node"),
              "## Nodes (2)\n"
              "  @node/box                      machine  PRESENT   exec agent\n"
              "  @node/far                      machine  -         exec\n"
              "      ├ connector  -         tarnkit-machine-far                        exec\n"
              "      ├ connector  ABSENT    tarnkit-machine-far-2                      \n"
              "      └ keplard    -         tarnkit-machine-far-k                      exec");
    // Only JSON true is active; the handle, then the id, then "-" names a session; the summary,
    // then the name, then the directory describes it.
    EXPECT_EQ(lab_markdown(b, "session"),
              "## Sessions (3)\n"
              "  @session/proj-x                 ● active  box          porting\n"
              "  @session/s-2                    ○ idle    box          named\n"
              "  @session/-                      ○ idle    box          /only/dir");
    EXPECT_EQ(lab_markdown(b, "service"),
              "## Services (3)\n"
              "  @service/db                     PRESENT   1 method\n"
              "  @service/kv                     -         2 methods\n"
              "  @service/-                      -");
    EXPECT_EQ(lab_markdown(b, "mount"),
              "## Served URLs (2)\n"
              "  @mount/dash                     box          http://x/dash\n"
              "  @mount/-                        box          ");
    EXPECT_EQ(lab_markdown(b, "pin"),
              "## Pinned (2)\n"
              "  @pin/demo                       @session/s-1                       session:s9  \"hi\"\n"
              "  @pin/plain                      @node/box                          -");
    // Empty sections: the pin hint only for pins; a failed kind says it could not tell.
    EXPECT_EQ(lab_markdown(b, "art"), "## Artifacts (0)\n  (none)");
    LabBoard empty;
    EXPECT_EQ(lab_markdown(empty, "pin"),
              "## Pinned (0)\n  (none) — `tarn lab pin <file> --as <name>` puts the first one here");
    empty.failed = {"art"};
    EXPECT_EQ(lab_markdown(empty, "art"),
              "## Artifacts (0)\n  (could not tell — its source did not answer; see \"Not answered\" below)");
}

TEST(LabList, OverviewShowsHolesAsHoles) {
    LabBoard b = full_board();
    b.sessions.resize(1);
    b.failed = {"session"};
    b.warnings = {"far: listSessions timed out after 40s"};
    b.artifacts = {J(R"({"id":"art-1","type":"generic"})")};
    b.pins.resize(1);
    b.currentSession = "s-";
    const std::string text = lab_overview_text(b);
    EXPECT_TRUE(text.starts_with("# Workspace ws-1\n"
                                 "you: a@example.com · admin · 127.0.0.1:8080 · you are session s- on box\n"
                                 "2 nodes · ? sessions (? active) · 3 services · 2 mounts · 1 artifact · 1 pin\n"
                                 "\n## Nodes (2)\n"))
        << text;
    // The session that arrived stays listed under the question mark.
    EXPECT_NE(text.find("## Sessions (1)\n  @session/proj-x"), std::string::npos) << text;
    EXPECT_NE(text.find("\n## Artifacts (1)\n  @art/art-1                      generic\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n\n## Not answered\n  ! far: listSessions timed out after 40s\n\n"
                               "Refs are addresses, not secrets — paste one to a peer. Resolve with `tarn lab get "
                               "<ref>`.\n"))
        << text;

    // A refused credential: the banner, question marks for what the roster would have told, and
    // zero sessions since no node was asked.
    LabBoard refused;
    refused.workspace = "ws-1";
    refused.server = "https://vexil.example";
    refused.failed = {"node", "service"};
    refused.warnings = {"service roster unavailable: HTTP 401: invalid_grant"};
    refused.currentSession = "nowhere";
    const std::string r = lab_overview_text(refused);
    EXPECT_TRUE(r.starts_with("# Workspace ws-1\nyou: unknown · vexil.example · you are session nowhere\n\n"
                              "!! NOTHING ANSWERED — vexil.example refused this credential. This is NOT an empty "
                              "workspace.\n   Run `tarn login` on this machine; restarting the daemon will not help.\n"
                              "? nodes · 0 sessions (0 active) · ? services · 0 mounts · 0 artifacts · 0 pins\n"))
        << r;
    // A slow roster is no refused credential, and a refusal of another source leaves the roster's
    // picture whole: no banner either way.
    refused.warnings = {"service roster unavailable: timed out"};
    EXPECT_EQ(lab_overview_text(refused).find("NOTHING ANSWERED"), std::string::npos);
    refused.failed = {"pin"};
    refused.warnings = {"pinboard unavailable: HTTP 403: forbidden"};
    EXPECT_EQ(lab_overview_text(refused).find("NOTHING ANSWERED"), std::string::npos);
}

TEST(LabList, BoardJsonMembersInOrder) {
    const Json j = lab_board_json(full_board());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"workspace", "operator", "permission", "server", "currentSession", "nodes",
                                        "sessions", "services", "mounts", "artifacts", "pins", "warnings", "failed"}));
    EXPECT_EQ(j["currentSession"], nullptr);
    EXPECT_EQ(json_compact(j["nodes"][1]["parts"][2]),
              R"({"serviceId":"tarnkit-machine-far-k","impl":"keplard","presence":"","planes":["exec"]})");
    EXPECT_EQ(j["nodes"][0]["ref"], "@node/box");
    EXPECT_EQ(j["sessions"][0]["ref"], "@session/proj-x");
    EXPECT_EQ(j["sessions"][2]["ref"], "@session/");
    EXPECT_EQ(j["services"][2]["ref"], "@service/");
    EXPECT_EQ(j["mounts"][0]["node"], "box");
    EXPECT_EQ(json_compact(j["pins"][1]),
              R"({"ref":"@pin/plain","name":"plain","target":"@node/box","note":null,"by":null,"at":null})");
    EXPECT_EQ(lab_board_member("art"), "artifacts");
}

TEST(LabList, HostCountsAndSessionMatching) {
    for (const auto& [server, host] : std::vector<std::pair<std::string, std::string>>{
             {"https://vexil.example/", "vexil.example"}, {"vexil.example", "vexil.example"},
             {"http://127.0.0.1:9//", "127.0.0.1:9"}})
        EXPECT_EQ(lab_server_host(server), host) << server;

    LabBoard b;
    b.pins = {{"a", "@node/x", {}, {}, {}}};
    EXPECT_EQ(lab_count_text(b, "pin") + " pin" + lab_plural(b, "pin"), "1 pin");
    EXPECT_EQ(lab_count_text(b, "art") + " artifact" + lab_plural(b, "art"), "0 artifacts");
    b.failed = {"pin"};
    EXPECT_EQ(lab_count_text(b, "pin") + " pin" + lab_plural(b, "pin"), "? pins");

    const Json s = J(R"({"sessionId":"abcdef123","metadata":{"handle":"proj-x"}})");
    for (std::string_view name : {"abcdef123", "abcdef12", "proj-x"}) EXPECT_TRUE(lab_session_matches(s, name)) << name;
    for (std::string_view name : {"", "bcdef", "proj"}) EXPECT_FALSE(lab_session_matches(s, name)) << name;
    // Without a sessionId only the empty name matches it, as the id counts as empty text.
    EXPECT_TRUE(lab_session_matches(J(R"({"active":true})"), ""));
}

TEST(LabList, PinRecordMembersInOrderAndOnlyWhenGiven) {
    EXPECT_EQ(json_compact(lab_pin_record("@session/px", "why", "session:s9", "2026-01-02T03:04:05Z")),
              R"({"ref":"@session/px","kind":"session","note":"why","by":"session:s9","at":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(json_compact(lab_pin_record("@art/lab-pins:r/r.pdf", "", "", "T")),
              R"({"ref":"@art/lab-pins:r/r.pdf","kind":"art","at":"T"})");
    EXPECT_EQ(json_compact(lab_pin_record("nonsense", "", "", "T")), R"({"ref":"nonsense","kind":"","at":"T"})");
}

}  // namespace
}  // namespace tarn::workspace
