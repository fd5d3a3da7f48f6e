// The access gate: parsing access words, reading the identity headers, the decision for each
// access setting and the refusal texts; and the lossy UTF-8 helper the relays share.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tunnel/http.hpp"
#include "tunnel/ws.hpp"

namespace tarn::tunnel {
namespace {

// The whole text is the body of a 401 refusal. It is compared exactly, so a change of wording in
// the gate has to be made here too.
const std::string SIGN_IN =
    "This app requires a sign-in, and this request arrived without one.\n\nIf you reached this page from the "
    "app's own URL, the sign-in gate at the edge does not yet know this app is restricted \u2014 re-publish it "
    "(`tarn serve` for a mount, `tarn expose` for a port) on the machine that hosts it, and the gate will start "
    "asking visitors to sign in.\n";

TEST(TunnelGate, ParseMountAccess) {
    using M = MountAccess;
    // An empty access word means the same as "link".
    EXPECT_EQ(parse_mount_access("", std::nullopt).kind, M::link);
    EXPECT_EQ(parse_mount_access("link", std::nullopt).kind, M::link);
    EXPECT_EQ(parse_mount_access("public", std::nullopt).kind, M::public_);
    EXPECT_EQ(parse_mount_access("workspace", std::nullopt).kind, M::workspace);
    // "owner" without a recorded owner, or with a blank one, becomes an empty list. That admits
    // nobody, instead of falling back to a wider setting.
    EXPECT_EQ(parse_mount_access("owner", std::nullopt), (M{M::list, {}}));
    EXPECT_EQ(parse_mount_access("owner", std::string("  ")), (M{M::list, {}}));
    // The flag in a list entry is true for an email address, which is stored in lower case, and
    // false for a user id.
    EXPECT_EQ(parse_mount_access("owner", std::string("Me@X.io")), (M{M::list, {{true, "me@x.io"}}}));
    // Words that are no known setting are read as a comma-separated list. Blanks around entries
    // are trimmed and empty entries dropped, so the trailing ",, " adds nothing.
    EXPECT_EQ(parse_mount_access(" Ann@Ex.COM, u7,, ", std::nullopt),
              (M{M::list, {{true, "ann@ex.com"}, {false, "u7"}}}));
}

TEST(TunnelGate, IdentityHeaders) {
    // Header names match regardless of case and surrounding blanks, and values are trimmed. Of two
    // user headers the later one counts, so "u2" replaces "u1", and a blank workspace reads as
    // empty.
    auto id = visitor_identity({{" X-Tarnkit-User ", " u1 "}, {"x-tarnkit-email", "a@b"}, {"x-tarnkit-user", "u2"},
                                {"x-tarnkit-workspace", "  "}});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->user, "u2");
    EXPECT_EQ(id->email, "a@b");
    EXPECT_EQ(id->workspace, "");
    // An email alone does not make an identity: with a blank user there is none.
    EXPECT_FALSE(visitor_identity({{"x-tarnkit-email", "a@b"}, {"x-tarnkit-user", " "}}));
}

TEST(TunnelGate, DecisionsAndRefusals) {
    // The owner comes before the workspace here but after it in GateConfig, so the call below
    // swaps the two.
    struct Case {
        std::string access;
        std::optional<std::string> owner;
        std::string workspace;
        TunnelHeaders headers;
        uint16_t status;  // 0: allowed
        std::string body;
    };
    const TunnelHeaders u1_wsb{{"x-tarnkit-user", "u1"}, {"x-tarnkit-workspace", "ws-b"}};
    const TunnelHeaders u1_wsa{{"x-tarnkit-user", "u1"}, {"x-tarnkit-workspace", "ws-a"}};
    // The order of the checks shows in the status. A visitor without a user id gets 401 where a
    // workspace or a named list is required, while a signed-in visitor who does not qualify gets
    // 403. The refusal names the visitor by email if there is one, so user u8 with email z@z is
    // reported as z@z. A blank workspace setting admits nobody, not even a visitor who has a
    // workspace.
    const Case cases[] = {
        {"link", {}, "", {}, 0, ""},
        {"public", {}, "", {}, 0, ""},
        {"workspace", {}, "ws-a", u1_wsa, 0, ""},
        {"workspace", {}, "ws-a", u1_wsb, 403,
         "Access denied: signed in as u1 in workspace ws-b, which is not ws-a.\n"},
        {"workspace", {}, "ws-a", {{"x-tarnkit-email", "a@b.c"}}, 401, SIGN_IN},
        {"workspace", {}, " ", u1_wsa, 403,
         "Access denied: this mount's 'workspace' tier names no workspace, so it admits nobody \u2014 it was "
         "published by a daemon with no resolvable workspace (not logged in, or a token with no workspace claim). "
         "Re-publish it with `tarn serve` while signed in.\n"},
        {"Ann@Example.COM, u7", {}, "", {{"x-tarnkit-user", "u9"}, {"x-tarnkit-email", " ann@example.com "}}, 0, ""},
        {"Ann@Example.COM, u7", {}, "", {{"x-tarnkit-user", "u7"}}, 0, ""},
        {"Ann@Example.COM, u7", {}, "", {{"x-tarnkit-user", "u8"}}, 403,
         "Access denied: signed in as u8, who is not on this mount's access list.\n"},
        {"Ann@Example.COM, u7", {}, "", {{"x-tarnkit-user", "u8"}, {"x-tarnkit-email", "z@z"}}, 403,
         "Access denied: signed in as z@z, who is not on this mount's access list.\n"},
        {"u7", {}, "", {}, 401, SIGN_IN},
        {"owner", {}, "", u1_wsa, 403,
         "Access denied: this mount's access list names nobody, so it admits nobody \u2014 it was set to 'owner' on "
         "a mount with no recorded owner, or to a list that resolved to no one.\n"},
        {"owner", std::string("u1"), "", u1_wsa, 0, ""},
    };
    for (const auto& c : cases) {
        // An empty result means admitted; otherwise it holds the refusal to send.
        auto r = gate_check(GateConfig{c.access, c.workspace, c.owner}, c.headers);
        SCOPED_TRACE(c.access);
        if (c.status == 0) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->status_line, c.status == 401 ? "401 Unauthorized" : "403 Forbidden");
        EXPECT_EQ(r->body, c.body);
    }
}

TEST(TunnelGate, HeaderFiltersAndLossyText) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because "\xFFb" would be read as one longer hex escape.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");          // truncated sequence: one replacement
    // 0xED may not be followed by 0xA0, so no byte here starts a valid prefix and each is replaced
    // on its own. The truncated 0xE2 0x82 above is a valid prefix and gives a single replacement.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate

    // Names are lowered, values are made valid UTF-8, and the server and handshake headers are
    // dropped.
    auto accept = ws_accept_headers_filter({{"Sec-WebSocket-Protocol", "chat"}, {"X-Origin", "y\xFF"},
                                            {"Server", "s"}, {"Sec-WebSocket-Accept", "k"}});
    EXPECT_EQ(accept, (TunnelHeaders{{"sec-websocket-protocol", "chat"}, {"x-origin", "y\xEF\xBF\xBD"}}));

    // Towards the origin, the headers that belong to the visitor's own connection are dropped,
    // while names that pass keep their case.
    auto open = ws_open_headers_filter({{"Host", "edge"}, {"Sec-WebSocket-Key", "k"}, {"Connection", "Upgrade"},
                                        {"Sec-WebSocket-Protocol", "chat"}, {"x-tarnkit-user", "u1"}});
    EXPECT_EQ(open, (TunnelHeaders{{"Sec-WebSocket-Protocol", "chat"}, {"x-tarnkit-user", "u1"}}));

    // The repeated Set-Cookie stays as two pairs in order; the values are not joined.
    EXPECT_EQ(response_header_pairs({{"Content-Type", "text/plain"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}}),
              (TunnelHeaders{{"content-type", "text/plain"}, {"set-cookie", "a"}, {"set-cookie", "b"}}));
}

TEST(TunnelGate, LocalAddressSplit) {
    // Brackets around an IPv6 host are removed from the result. A refused address is one with no
    // port, an empty port, or something other than a colon after the bracket.
    struct Case {
        const char* addr;
        const char* host;  // nullptr: refused
        const char* port;
    } cases[] = {{"127.0.0.1:8000", "127.0.0.1", "8000"}, {"[::1]:80", "::1", "80"},
                 {"localhost:1", "localhost", "1"},      {"[::1]:", nullptr, nullptr},
                 {"[::1]", nullptr, nullptr},            {"[::1]x80", nullptr, nullptr},
                 {"127.0.0.1:", nullptr, nullptr},       {"127.0.0.1", nullptr, nullptr}};
    for (const auto& c : cases) {
        auto r = split_host_port(c.addr);
        if (!c.host) {
            EXPECT_FALSE(r) << c.addr;
            continue;
        }
        ASSERT_TRUE(r) << c.addr;
        EXPECT_EQ(r->first, c.host);
        EXPECT_EQ(r->second, c.port);
    }
}

}  // namespace
}  // namespace tarn::tunnel
