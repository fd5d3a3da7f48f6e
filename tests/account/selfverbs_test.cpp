// The verbs about this computer: the lasting agents setting in `.env`, contribution key requests
// and their printed forms, the key redemption body and removing an attachment record.
#include <gtest/gtest.h>

#include "account/machine/attach.hpp"
#include "account/lending/keys.hpp"
#include "account/machine/start.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/login.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::keys_of;

TEST(AgentsSetting, EnvTextRewrite) {
    struct Case {
        std::string old;
        bool disabled;
        std::string want;
    };
    const Case cases[] = {
        {"", true, "TARN_NO_AGENTS=1\n"},
        {"", false, "\n"},
        {"A=1\n  TARN_NO_AGENTS=1\nB=2\n\n  \n", false, "A=1\nB=2\n"},
        {"A=1\nTARN_NO_AGENTS=0\nTARN_NO_AGENTSX=1\n", true, "A=1\nTARN_NO_AGENTSX=1\nTARN_NO_AGENTS=1\n"},
        {"A=1", false, "A=1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents_env_text(c.old, c.disabled), c.want) << c.old;
}

TEST(AgentsSetting, PersistsOwnerOnlyAndKeepsOtherLines) {
    test::TempDir dir;
    test::ScopedEnv home("TARN_HOME", dir.path().string());
    test::write_file(dir / ".env", "VEXIL_TOKEN=t\nTARN_NO_AGENTS=1\n");
    ASSERT_TRUE(persist_agents_setting(false));
    EXPECT_EQ(test::read_file(dir / ".env"), "VEXIL_TOKEN=t\n");
    EXPECT_EQ(test::mode_of(dir / ".env"), 0600u);
    ASSERT_TRUE(persist_agents_setting(true));
    EXPECT_EQ(test::read_file(dir / ".env"), "VEXIL_TOKEN=t\nTARN_NO_AGENTS=1\n");
}

TEST(ContributionKeys, MintRequestMembersInOrder) {
    struct Case {
        FlagMap flags;
        const char* want;
    };
    const Case cases[] = {
        {{{"label", "bob"}, {"uses", "3"}},
         R"({"workspace_id":"ws-1","access":"contribute","label":"bob","max_uses":3})"},
        {{{"uses", "five"}, {"label", ""}}, R"({"workspace_id":"ws-1","access":"contribute"})"},
        {{{"uses", "-3"}, {"no-agent", ""}}, R"({"workspace_id":"ws-1","access":"contribute","max_uses":-3,"agents":false})"},
        {{{"uses", "+4"}, {"no-agents", ""}}, R"({"workspace_id":"ws-1","access":"contribute","max_uses":4,"agents":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_compact(key_mint_request("ws-1", c.flags)), c.want);
}

TEST(ContributionKeys, MintTextWithAndWithoutTheKey) {
    const std::string top = key_mint_text("https://v", "ws-1", J(R"({"code":"tk-9","link_id":"k9"})"));
    EXPECT_EQ(top, "contribution key for ws-1:\n  curl -fsSL https://v/install.sh | sh\n  tarn machine start --key tk-9\n\n"
                   "  anyone with this key can lend you a computer; it can do nothing else here.\n"
                   "  stop it any time: tarn machine key revoke k9\n");
    const std::string bare = key_mint_text("https://v", "ws-1", J(R"({"link":{"code":"  ","label":"bob"}})"));
    EXPECT_NE(bare.find("THE KEY ITSELF IS NOT IN THIS ANSWER"), std::string::npos);
    EXPECT_NE(bare.find("  they appear as: bob\n"), std::string::npos);
    EXPECT_NE(bare.find("find it with `tarn machine key list`"), std::string::npos);
}

TEST(ContributionKeys, ListingStatesAndFilter) {
    const Json reply = J(R"({"links":[
        {"link_id":"k1","label":"bob","access":"contribute","revoked":false,"expired":true},
        {"link_id":"k2","label":" ","access":"contribute","revoked":"yes"},
        {"link_id":7,"access":"contribute","revoked":true},
        {"link_id":"k4","label":"viewer","access":"view"}]})");
    EXPECT_EQ(key_list_text("ws-1", reply),
              "KEY                    LABEL                    STATE\n"
              "k1                     bob                      off\n"
              "k2                     (no label)               live\n"
              "?                      (no label)               off\n"
              "\n  the key VALUE is not shown here and cannot be — it is handed over once, at mint.\n"
              "  Someone new to let in? Mint another. Someone to stop? tarn machine key revoke <KEY>\n");
    for (const char* none : {R"({"links":[{"link_id":"k4","access":"view"}]})", R"({"links":{}})", "{}"})
        EXPECT_EQ(key_list_text("ws-1", J(none)),
                  "no contribution keys for ws-1 — mint one with `tarn machine key mint`\n");
}

TEST(Attach, RedeemRequestNamesThisLinuxMachine) {
    const Json body = key_redeem_request("tk-1", false);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"code", "machine_id", "node_name", "hostname", "platform", "agents"}));
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["agents"], false);
    EXPECT_EQ(body["node_name"], body["hostname"]);
}

TEST(Attach, RemovingARecord) {
    test::TempDir dir;
    ASSERT_TRUE(attachment_record_write(dir.path(), "ws-2", Credentials{"https://v", "t", {}, {}, {}}, true, std::nullopt));
    auto removed = attachment_remove(dir.path(), "ws-2");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(dir / "workspaces/ws-2.json"));
    EXPECT_TRUE(served_workspaces_at(dir.path(), std::nullopt).empty());
    removed = attachment_remove(dir.path(), "ws-2");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    auto refused = attachment_remove(dir.path(), "../x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "'../x' is not a usable workspace id (letters, digits, '.', '_' and '-' only)");
}

}  // namespace
}  // namespace tarn::account
