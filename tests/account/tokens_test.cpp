#include <gtest/gtest.h>

#include "account/workspaces/tokens.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::J;
using test::token_with;

ParsedWords words_of(std::vector<std::string> words) { return cli_args_split(words); }

TEST(AccountMint, BodyFollowsTheFlags) {
    struct Case {
        std::vector<std::string> words;
        const char* body;
    };
    const Case cases[] = {
        {{"create"}, R"({"workspace_id":"ws","scope":{"permission":"read_write"}})"},
        {{"create", "--permission", "", "--service", "", "--scope", " , ", "--name", ""},
         R"({"workspace_id":"ws","scope":{"permission":"read_write"}})"},
        {{"create", "--scope", "a", "--scope", "b,c", "--role", "r", "--agent", "ag", "--description", "d",
          "--client-id", "c", "--name", "n", "--permission", "admin", "--service", "s"},
         R"({"workspace_id":"ws","scope":{"permission":"admin","services":["s"],"scopes":["a","b","c"]},)"
         R"("roles":["r"],"name":"n","agent":"ag","description":"d","client_id":"c"})"},
        // The last occurrence counts; signed whole numbers only, anything else is left out.
        {{"create", "--expires-in", "60", "--expires-in", "-5"},
         R"({"workspace_id":"ws","scope":{"permission":"read_write"},"exp_seconds":-5})"},
        {{"create", "--expires-in", "+7"}, R"({"workspace_id":"ws","scope":{"permission":"read_write"},"exp_seconds":7})"},
        {{"create", "--expires-in", "1h"}, R"({"workspace_id":"ws","scope":{"permission":"read_write"}})"},
        {{"create", "--expires-in", "9223372036854775808"}, R"({"workspace_id":"ws","scope":{"permission":"read_write"}})"},
        {{"create", "--expires-in", "+"}, R"({"workspace_id":"ws","scope":{"permission":"read_write"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_compact(mint_body(words_of(c.words), "ws")), c.body) << c.words.back();
}

TEST(AccountMint, OnlyASessionOrAnUnreadableTokenMayMint) {
    for (const std::string& token : {token_with(R"({"typ":"session"})"), token_with(R"({"typ":""})"),
                                      token_with(R"({"sub":"u"})"), token_with(R"({"typ":7})"), std::string("opaque")})
        EXPECT_FALSE(mint_refusal(token)) << token;
    auto refused = mint_refusal(token_with(R"({"typ":"device"})"));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->message.starts_with(
        "minting a token needs a PASSKEY confirmation, and this credential is of type 'device'.\n"));
}

TEST(AccountTokenRows, CellsAndStatus) {
    const int64_t now = 1000;
    struct Case {
        const char* row;
        const char* services;
        const char* scopes;
        const char* roles;
        const char* status;
    };
    const Case cases[] = {
        {R"({})", "*all", "*all", "-", "active"},
        {R"({"scope":"x","roles":"admin","exp":1001})", "*all", "*all", "-", "active"},
        {R"({"scope":{"services":[],"scopes":{}},"roles":[],"exp":1000})", "*all", "*all", "-", "expired"},
        {R"({"scope":{"services":["a",1,"b"],"scopes":["l"]},"roles":["r","s"],"revoked":true,"exp":5})", "a,b",
         "l", "r,s", "revoked"},
        // Only the boolean true revokes, and only a whole number expires.
        {R"({"revoked":"yes","exp":999.5})", "*all", "*all", "-", "active"},
    };
    for (const Case& c : cases) {
        Json row = J(c.row);
        EXPECT_EQ(token_services_cell(row), c.services) << c.row;
        EXPECT_EQ(token_scopes_cell(row), c.scopes) << c.row;
        EXPECT_EQ(token_roles_cell(row), c.roles) << c.row;
        EXPECT_EQ(token_status_cell(row, now), c.status) << c.row;
    }
    EXPECT_EQ(token_permission_cell(J(R"({"scope":{"permission":"read"}})")), "read");
    EXPECT_EQ(token_permission_cell(J(R"({"scope":{"permission":1}})")), "read_write");

    // The grant record passes members through as sent, whatever their type.
    EXPECT_EQ(json_compact(grant_record(J(R"({"jti":7,"scope":{"services":[],"scopes":"l"},"roles":null})"), now)),
              R"({"jti":7,"workspace":null,"permission":"read_write","services":[],"scopes":"l","roles":null,)"
              R"("status":"active","name":null})");
}

TEST(AccountMint, NotesOnStandardError) {
    EXPECT_EQ(mint_note(J(R"({"token":"t"})")), "# token ? for ? (?), expires ?\n");
    EXPECT_EQ(mint_note(J(R"({"jti":"j","workspace_id":"w","scope":{"permission":"p"},"exp":0})")),
              "# token j for w (p), expires -\n");
    EXPECT_EQ(mint_note(J(R"({"exp":86400})")), "# token ? for ? (?), expires 1970-01-02T00:00:00Z\n");

    EXPECT_EQ(grant_note(J(R"({"scope":{"services":"s"}})")),
              "# granted ? on ? (services: *all, data scope: *all) -> token ?\n");
    EXPECT_EQ(grant_note(J(R"({"jti":"j","workspace_id":"w","scope":{"permission":"p","services":[],"scopes":["a","b"]}})")),
              "# granted p on w (services: , data scope: a,b) -> token j\n"
              "# NOTE: this credential can touch ONLY objects whose config.scope is one of: a,b.\n"
              "#       An object with no config.scope is refused, not allowed — label your data first.\n");
}

}  // namespace
}  // namespace tarn::account
