#include <gtest/gtest.h>

#include "account/manage.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

namespace fs = std::filesystem;

using test::token_with;

TEST(AccountIds, TunnelIdsAndTimes) {
    std::string hex22 = "0123456789abcdef012345";
    EXPECT_TRUE(is_tunnel_id("tl-" + hex22));
    for (const std::string& bad : std::vector<std::string>{"tl-" + hex22.substr(1), "tl-" + hex22 + "a", "tl-0123456789ABCDEF012345",
                            "tl-name-" + hex22.substr(8), "TL-" + hex22, std::string("tl-")})
        EXPECT_FALSE(is_tunnel_id(bad)) << bad;

    EXPECT_EQ(iso_utc(0), "-");
    EXPECT_EQ(iso_utc(-86400), "-");
    EXPECT_EQ(iso_utc(1), "1970-01-01T00:00:01Z");
    EXPECT_EQ(iso_utc(951782400), "2000-02-29T00:00:00Z");
}

TEST(AccountFlags, JsonFlagAndServerBase) {
    std::vector<std::string> words = {"list", "--service", "a", "--json"};
    EXPECT_TRUE(opts_has_json(cli_args_split(words)));
    EXPECT_EQ(auth_base("https://v//"), "https://v");
}

TEST(AccountRefusals, AgentTokensAndStepUp) {
    auto refusal = roster_agent_refusal(token_with(R"({"typ":"agent"})"));
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->message.starts_with("changing the roster needs a USER session")) << refusal->message;
    for (const std::string& token : std::vector<std::string>{token_with(R"({"typ":"session"})"),
                                                             token_with(R"({"typ":"Agent"})"), "opaque-token"})
        EXPECT_FALSE(roster_agent_refusal(token)) << token;

    for (std::string text : {"HTTP 403: step_up_required", "HTTP 403: Confirm it's you"})
        EXPECT_EQ(step_up_explained(Error(text), "delete your account").message,
                  "to delete your account you must have signed in recently (a passkey tap in the last 10 minutes).\n"
                  "Run `tarn login` and try again. — " +
                      text);
    EXPECT_EQ(step_up_explained(Error("HTTP 500: boom"), "archive").message, "HTTP 500: boom");
}

TEST(AccountWipeReport, SucceedsOnlyWhenComplete) {
    Json report = Json::parse(R"({"classes":[
        {"class":"sessions","status":"complete","deleted":3,"coverage":"all"},
        {"class":"files","status":"pending","note":"retried nightly"},
        {"status":"pending"},
        {"class":"chats"}],"complete":false})");
    EXPECT_EQ(wipe_report_text(report),
              "  sessions       complete  (3 removed, coverage: all)\n"
              "  files          pending  (0 removed, coverage: ?)\n"
              "                 ↳ retried nightly\n"
              "  ?              pending  (0 removed, coverage: ?)\n"
              "  chats          ?  (0 removed, coverage: ?)\n");
    auto r = wipe_report_check(&report, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "deleted, but this could NOT be confirmed erased: files, chats. See the per-class report above.");

    // Every class complete, but the report does not say so: a failure naming no class.
    Json unsure = Json::parse(R"({"classes":[{"class":"sessions","status":"complete"}]})");
    r = wipe_report_check(&unsure, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "deleted, but this could NOT be confirmed erased: . See the per-class report above.");

    Json done = Json::parse(R"({"classes":[{"class":"sessions","status":"complete"}],"complete":true})");
    EXPECT_TRUE(wipe_report_check(&done, true));
    EXPECT_TRUE(wipe_report_text(done).ends_with("\n\ndeleted — every data class completed.\n"));

    r = wipe_report_check(nullptr, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the server returned no wipe report — cannot confirm what was deleted");
}

// A stored credential against the stand-in.
class AccountClient : public ::testing::Test {
protected:
    test::TempDir tmp;
    test::ScopedEnv env{"TARN_HOME", (tmp / "state").string()};
    test::Standin standin;

    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const Json& e : standin.journal()) out.push_back(json_str(e, "path").value_or(""));
        return out;
    }
};

TEST_F(AccountClient, CredentialAndServerOverride) {
    std::vector<std::string> words = {"--server", standin.url() + "//"};
    auto none = test::run(account_credentials(cli_args_split(words)));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "not logged in — run `tarn login` first");

    ASSERT_TRUE(credentials_save(Credentials{"https://elsewhere.invalid", "t", {}, {}, {}}));
    auto creds = test::run(account_credentials(cli_args_split(words)));
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(creds->server, standin.url() + "//");
    // The override is not written back.
    EXPECT_EQ(credentials_load()->server, "https://elsewhere.invalid");

    // With and without a trailing slash, the same request line.
    ASSERT_TRUE(test::run(list_workspaces(*creds)));
    creds->server = standin.url();
    ASSERT_TRUE(test::run(list_workspaces(*creds)));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/auth/workspaces", "/auth/workspaces"}));
}

TEST_F(AccountClient, WorkspaceListingExplainsAgentRefusals) {
    Credentials creds{standin.url(), token_with(R"({"typ":"agent"})"), {}, {}, {}};
    auto listed = test::run(list_workspaces(creds));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(json_str((*listed)[0], "workspace_id"), "ws-1");

    standin.set_switch("workspaces", Json::object());  // not an array: an empty list
    listed = test::run(list_workspaces(creds));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());

    standin.set_switch("workspaces_status", 401);
    auto refused = test::run(list_workspaces(creds));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(
        "listing workspaces needs a USER session, and this credential is of type 'agent' (HTTP 401: unauthorized).\n"))
        << refused.error().message;
    for (const std::string& token : std::vector<std::string>{token_with(R"({"typ":"session"})"), "opaque"}) {
        creds.token = token;
        refused = test::run(list_workspaces(creds));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "HTTP 401: unauthorized");
    }
}

}  // namespace
}  // namespace tarn::account
