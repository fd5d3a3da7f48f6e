// What the login hand-over prints for the daemon's reload answer, and where it probes the mesh.
#include <gtest/gtest.h>

#include "account/login/handover.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::J;

// A call that failed and a daemon that refused share one text, and only the reason in parentheses
// differs.
TEST(Handover, ReloadReplyText) {
    constexpr std::string_view kTail = "  tarn machine status            (check which workspace it is serving)\n";
    struct Case {
        Result<Json> reply;
        std::string head;
    };
    // Entries of cycled that are not strings are left out before counting, so ["a",3,"b"] reads as
    // 2 links. The ok member must be the boolean true: the string "true" counts as a refusal.
    const Case cases[] = {
        {J(R"({"ok":true,"cycled":["a"]})"),
         "\nThe credential is saved and the running daemon has LOADED it — it\nreconnected 1 link (a). No session was "
         "stopped.\n"},
        {J(R"({"ok":true,"cycled":["a",3,"b"]})"),
         "\nThe credential is saved and the running daemon has LOADED it — it\nreconnected 2 links (a, b). No session "
         "was stopped.\n"},
        {J(R"({"ok":true,"cycled":[]})"),
         "\nThe credential is saved. The running daemon had no live connection to\ncycle, so it reads this credential "
         "on its next reconnect attempt.\n"},
        {J(R"({"ok":"true"})"),
         "\nThe credential is saved, but this daemon did not load it (the daemon refused).\nIt keeps using the "
         "credential it started with until its connection is cycled:\n  tarn machine restart           (stops the "
         "agent sessions on this computer)\n"},
        {fail("no reply within 5s"),
         "\nThe credential is saved, but this daemon did not load it (no reply within 5s).\nIt keeps using the "
         "credential it started with until its connection is cycled:\n  tarn machine restart           (stops the "
         "agent sessions on this computer)\n"},
    };
    // The status hint closes the text in each case, so the table holds only what comes before it.
    for (const auto& c : cases) EXPECT_EQ(reload_reply_text(c.reply), c.head + std::string(kTail));
}

// An IP address cannot take a subdomain, so there the workspace becomes a path segment, while a
// host name gets it as the leading label. The trailing slash of the first address must not produce
// a double slash.
TEST(Handover, MeshHealthAddress) {
    EXPECT_EQ(mesh_health_url("http://127.0.0.1:8080/", "ws-1"), "http://127.0.0.1:8080/ws-1/health");
    EXPECT_EQ(mesh_health_url("https://vexil.dev", "ws-1"), "https://ws-1.vexil.dev/health");
}

}  // namespace
}  // namespace tarn::account
