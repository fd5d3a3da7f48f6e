/*
 * Checks what whoami reports from the claims inside a session token, as text and as JSON.
 * identity_of reads the token once, and both renderers take that identity with the server, the
 * workspace list and the current time in seconds. Passing the time in lets the tests stand on
 * either side of the expiry second.
 */
#include <gtest/gtest.h>

#include "account/login/identity.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::token_with;

TEST(Whoami, ReportsWhatTheTokenSays) {
    // The second entry has no workspace_id. It still counts towards the 2 in the text, and its row
    // keeps an empty id column.
    std::vector<Json> listed = {Json::parse(R"({"workspace_id":"ws-1","name":"Lab One","role":"owner"})"),
                                Json::parse(R"({"name":"no id"})")};
    Identity id = identity_of(token_with(R"({"sub":"u-1","typ":"session","exp":951782400})"));
    // The time given is one second before the exp claim, the last moment at which the session is
    // still shown as valid.
    EXPECT_EQ(whoami_text(id, "https://v", listed, 951782399),
              "User:       u-1\n"
              "Server:     https://v\n"
              "Session:    session (expires 2000-02-29T00:00:00Z)\n"
              "Workspaces: 2\n"
              "  ws-1  Lab One\n"
              "    no id\n"
              "Note: email is not carried by the session token; use `login`/`logout` to set credentials.\n");
    // At the exact second of expiry the session has expired.
    EXPECT_NE(whoami_text(id, "https://v", {}, 951782400).find("Session:    session (EXPIRED 2000-02-29T00:00:00Z)\n"),
              std::string::npos);
    Json j = whoami_json(id, "https://v", listed, 951782400);
    // Workspace entries pass through unchanged, role included, while the text shows only id and
    // name.
    EXPECT_EQ(j.dump(), R"({"user_id":"u-1","server":"https://v","session":{"typ":"session","exp":951782400,)"
                        R"("expired":true},"workspaces":[{"workspace_id":"ws-1","name":"Lab One","role":"owner"},)"
                        R"({"name":"no id"}],"note":"email is not available via the session token; configure )"
                        R"(credentials with `login`/`logout`"})");
}

TEST(Whoami, UnreadableOrPartialClaims) {
    Identity opaque = identity_of("not-a-jwt");
    std::string text = whoami_text(opaque, "s", {}, 1);
    EXPECT_TRUE(text.starts_with("User:       (unknown — session token is not a JWT)\nServer:     s\n"
                                 "Session:    unknown (token is not a JWT)\nWorkspaces: 0\n"))
        << text;
    // Unknown values are explicit nulls, and expired is null rather than false because nothing is
    // known about it.
    EXPECT_EQ(whoami_json(opaque, "s", {}, 1)["session"].dump(), R"({"typ":null,"exp":null,"expired":null})");
    EXPECT_EQ(whoami_json(opaque, "s", {}, 1)["user_id"], nullptr);

    // An exp claim that is not a number makes the whole session line unknown, even though typ is
    // readable.
    Identity no_exp = identity_of(token_with(R"({"sub":"u","typ":"agent","exp":"soon"})"));
    EXPECT_NE(whoami_text(no_exp, "s", {}, 1).find("Session:    unknown (token is not a JWT)\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn::account
