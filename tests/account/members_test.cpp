#include <gtest/gtest.h>

#include "account/manage.hpp"
#include "account/workspaces/members.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::J;

TEST(AccountShared, WhatThePersonMayDo) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"role":"none","capabilities":{"canCreateMachine":true}})", "create your own machine here"},
        {R"({"role":"none"})", "nothing (grant is empty)"},
        {R"({"capabilities":{"canCreateMachine":true}})", "create your own machine here"},
        {R"({"role":"-"})", "-"},
        {R"({"role":"viewer","capabilities":{"canCreateMachine":true}})", "viewer + create your own machine"},
        // Only the boolean true allows it.
        {R"({"role":"builder","capabilities":{"canCreateMachine":"true"}})", "builder"},
    };
    for (const auto& [host, text] : cases) EXPECT_EQ(host_allowance(J(host)), text) << host;
    EXPECT_EQ(shared_text(J(R"({"invitations":{},"hosts":null})")), "nothing shared with you yet\n");
}

TEST(AccountProfile, ReadBareOrWrapped) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"profile":{"handle":"u1","display_name":"U"}})", "Handle:  @u1\nName:    U\n"},
        {R"({"handle":"u1"})", "Handle:  @u1\nName:    (not set)\n"},
        {R"({"profile":"x","handle":null,"display_name":"U"})",
         "Handle:  (none — set one with `tarn profile set-handle <handle>`)\nName:    U\n"},
    };
    for (const auto& [answer, text] : cases) EXPECT_EQ(profile_text(J(answer)), text) << answer;
}

// The roster's refusals keep the server's status, so callers judge the status and not the words.
TEST(AccountRoster, RefusalsKeepTheirStatus) {
    test::Standin standin;
    Credentials creds{standin.url(), "t", {}, {}, {}};
    standin.set_switch("members_add", J(R"({"status":500,"json":{"error":"over 404 bytes"}})"));
    auto r = test::run(roster_post(creds, "add", J(R"({"workspace_id":"w","email":"e"})")));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().http);
    EXPECT_EQ(r.error().http->status, 500);
    EXPECT_EQ(r.error().message, "HTTP 500: over 404 bytes");

    standin.set_switch("members_step_up", true);
    r = test::run(roster_post(creds, "remove", J(R"({"workspace_id":"w","email":"e"})")));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().http);
    EXPECT_EQ(r.error().http->status, 403);
    EXPECT_TRUE(r.error().message.starts_with("this session is too old to change the roster")) << r.error().message;
}

}  // namespace
}  // namespace tarn::account
