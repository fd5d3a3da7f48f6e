// Workspace ids, token claims, the host name, environment switches, attachment provenance and the
// machine verbs' small helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "account/machine/machinenames.hpp"
#include "account/machine/verbs.hpp"
#include "base/encoding.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/jwt.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::string claims_token(const Json& claims) {
    return "e30." + base64url_nopad(as_bytes(json_compact(claims))) + ".sig";
}

void store_login(const fs::path& dir, const std::string& token) {
    fs::create_directories(dir);
    test::write_file(dir / "credentials.json", json_compact(Json{{"server", "https://v"}, {"token", token}}));
}

TEST(WorkspaceIds, UsableForFileNames) {
    struct Case { std::string id; bool usable; };
    const Case cases[] = {
        {"ws-1.prod_2", true}, {std::string(128, 'a'), true}, {"...", true},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a b", false}, {"é", false},
        {std::string(129, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_usable_workspace_id(c.id), c.usable) << c.id;
    auto r = attached_workspace_path("/s", "../x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "'../x' is not a usable workspace id (letters, digits, '.', '_' and '-' only)");
}

TEST(WorkspaceClaim, OnlyANonEmptyTextClaim) {
    struct Case { std::string token; std::optional<std::string> want; };
    const Case cases[] = {
        {claims_token({{"workspace", "ws1"}, {"sub", "u"}}), "ws1"},
        {claims_token({{"workspace", ""}}), std::nullopt},
        {claims_token({{"workspace", 7}}), std::nullopt},
        {claims_token({{"sub", "u"}}), std::nullopt},
        {"e30." + base64url_nopad(as_bytes(R"({"workspace":"ws1"})")), std::nullopt},  // two segments
        {"not a token", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jwt_workspace_named(c.token), c.want) << c.token;
}

TEST(WorkspaceClaim, LoginAndAttachment) {
    TempDir d;
    EXPECT_FALSE(login_workspace_is(d.path(), "ws1"));
    EXPECT_FALSE(workspace_attached(d.path(), "ws1"));

    store_login(d.path(), claims_token({{"workspace", "ws1"}}));
    EXPECT_TRUE(login_workspace_is(d.path(), "ws1"));
    EXPECT_TRUE(workspace_attached(d.path(), "ws1"));
    EXPECT_FALSE(login_workspace_is(d.path(), "ws2"));
    EXPECT_FALSE(workspace_attached(d.path(), "ws2"));  // a login for another workspace, no record

    fs::create_directories(d / "workspaces");
    test::write_file(d / "workspaces" / "ws2.json", "{}");
    EXPECT_TRUE(workspace_attached(d.path(), "ws2"));
    EXPECT_FALSE(workspace_attached(d.path(), "../ws2"));

    // Only a record, no login at all.
    TempDir bare;
    fs::create_directories(bare / "workspaces");
    test::write_file(bare / "workspaces" / "ws3.json", "{}");
    EXPECT_TRUE(workspace_attached(bare.path(), "ws3"));
}

TEST(Environment, NonBlankAndPresent) {
    struct Case { std::optional<std::string> value; std::optional<std::string> want; };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},   {"   ", std::nullopt},
        {"  a b  ", "a b"},           {"x", "x"},           {"\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TARN_TEST_VAR", c.value);
        EXPECT_EQ(env_nonblank("TARN_TEST_VAR"), c.want) << c.value.value_or("<unset>");
        EXPECT_EQ(env_var_present("TARN_TEST_VAR"), c.want.has_value());
    }
}

TEST(ComputerHostname, FromTheCommandOrMachine) {
    TempDir d;
    auto stub = d / "hostname";
    struct Case { std::string script; std::string want; };
    const Case cases[] = {
        {"printf '  box-7 \\n'", "box-7"},
        {"printf '\\n'", "machine"},
        {"printf 'b\\377x\\n'", "machine"},
        {"printf 'late\\n'; exit 3", "late"},  // the exit status is not consulted
    };
    ScopedEnv path("PATH", d.path().string());
    for (const auto& c : cases) {
        test::write_file(stub, "#!/bin/sh\n" + c.script + "\n");
        ::chmod(stub.c_str(), 0755);
        EXPECT_EQ(computer_hostname(), c.want) << c.script;
    }
    fs::remove(stub);
    EXPECT_EQ(computer_hostname(), "machine");  // nothing to run
}

TEST(AttachmentProvenance, StampedNowWithWhoAttached) {
    ScopedEnv user("USER", "alice");
    ScopedEnv session("TARNKIT_SESSION_ID", std::nullopt);
    auto p = attachment_provenance("tarn machine attach", "dev-1");
    EXPECT_TRUE(std::regex_match(p.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << p.at;
    EXPECT_EQ(p.via, "tarn machine attach");
    EXPECT_EQ(p.os_user, "alice");
    EXPECT_EQ(p.session, std::nullopt);
    EXPECT_EQ(p.from_device, "dev-1");

    ScopedEnv no_user("USER", std::nullopt);
    ScopedEnv in_session("TARNKIT_SESSION_ID", "s-42");
    p = attachment_provenance("login", std::nullopt);
    EXPECT_EQ(p.os_user, std::nullopt);
    EXPECT_EQ(p.session, "s-42");
    EXPECT_EQ(p.from_device, std::nullopt);
}

TEST(MachineVerbs, SmallHelpers) {
    EXPECT_TRUE(no_agents_requested(FlagMap{{"no-agent", ""}}));
    EXPECT_TRUE(no_agents_requested(FlagMap{{"no-agents", ""}, {"yes", ""}}));
    EXPECT_FALSE(no_agents_requested(FlagMap{{"agents", ""}}));

    {
        ScopedEnv home("HOME", "/home/al");
        EXPECT_EQ(expand_home_tilde("~/x/y"), "/home/al/x/y");
        EXPECT_EQ(expand_home_tilde("~"), "~");
        EXPECT_EQ(expand_home_tilde("~bob/x"), "~bob/x");
        EXPECT_EQ(expand_home_tilde("/abs/~/x"), "/abs/~/x");
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(expand_home_tilde("~/x"), "/x");
    }

    std::vector<std::string> extra{"--force", "--restart"};
    EXPECT_EQ(swap_retry_hint("/tmp/tarn.new", extra), "tarn machine swap /tmp/tarn.new --yes --force --restart");
    EXPECT_EQ(swap_retry_hint("/tmp/t", {}), "tarn machine swap /tmp/t --yes");

    EXPECT_EQ(short12("0123456789abcdef0123456789abcdef01234567"), "0123456789ab");
    EXPECT_EQ(short12("abc"), "abc");

    Json obj = {{"blank", "   "}, {"padded", " a "}, {"num", 5}, {"empty", ""}};
    EXPECT_EQ(nonblank_member(obj, "blank"), std::nullopt);
    EXPECT_EQ(nonblank_member(obj, "padded"), " a ");
    EXPECT_EQ(nonblank_member(obj, "num"), std::nullopt);
    EXPECT_EQ(nonblank_member(obj, "empty"), std::nullopt);
    EXPECT_EQ(nonblank_member(obj, "absent"), std::nullopt);
}

}  // namespace
}  // namespace tarn::account
