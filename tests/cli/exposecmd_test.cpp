#include <gtest/gtest.h>

#include "cli/daemon/exposecmd.hpp"

namespace tarn::cli {
namespace {

TEST(Expose, RequestFromTheWords) {
    struct Case {
        std::vector<std::string> words;
        std::string local, access;
    };
    const std::vector<Case> cases = {
        {{"--port", "8080"}, "8080", "link"},
        // `--owner` takes no value: 4000 is an extra positional word.
        {{"3000", "--owner", "4000"}, "3000", "owner"},
        {{"--workspace", "localhost:3000"}, "localhost:3000", "workspace"},
        {{"3000", "--access", "b@x.org, a@x.org,", "--public"}, "3000", "public"},
        {{"3000", "--access=b@x.org, a@x.org,"}, "3000", "b@x.org,a@x.org"},
    };
    for (const Case& c : cases) {
        auto r = expose_request(c.words);
        ASSERT_TRUE(r) << c.words[0];
        EXPECT_EQ((*r)["local"], c.local);
        EXPECT_EQ((*r)["access"], c.access);
    }
    auto named = expose_request({"3000", "--name", "web", "--tunnel-host", "h"});
    EXPECT_EQ(named->dump(), R"({"cmd":"expose","local":"3000","access":"link","name":"web","tunnel_host":"h"})");
    EXPECT_TRUE(expose_request({"--public"}).error().message.starts_with("usage: tarn expose <port|host:port>"));
    EXPECT_TRUE(expose_request({"3000", "--access", " , "}).error().message.starts_with("--access ' , ' names nobody."));
}

TEST(Expose, ReportDescribesTheGrantedTier) {
    EXPECT_EQ(expose_report(Json::parse(R"({"name":"web","public_url":"https://w","access":"public"})"), "3000"),
              "exposed 'web' -> 3000\n  public: https://w\n  access: public — anyone, no secret at all\n");
    EXPECT_NE(expose_report(Json::parse(R"({"name":"w","access":"owner","owner_email":"Me@X.org"})"), "3000")
                  .find("  access: me@x.org — signed in as one of them · two layers:"),
              std::string::npos);
}

TEST(Expose, ListMarksTheUngatedTunnels) {
    EXPECT_EQ(tunnel_list_report(Json::parse(R"({"tunnels":[]})")), "no active tunnels\n");
    const std::string text = tunnel_list_report(Json::parse(R"({"tunnels":[
        {"name":"web","status":"connected","local":"3000","requests":7,"access":"","public_url":"https://w","access_note":"link — anyone"},
        {"name":"docs-with-a-long-name","status":"connected","local":"4000","access":"workspace","gated":true},
        {"name":"old","status":"sleeping","local":"5000","access":"public","access_note":"  "}]})"));
    EXPECT_EQ(text,
              "NAME             STATUS       LOCAL          REQUESTS  ACCESS     PUBLIC URL\n"
              "web              connected    3000                  7  link       https://w\n"
              "docs-with-a-long-name connected    4000                  0  workspace  \n"
              "old              sleeping     5000                  0  public     \n"
              "\nNot gated — no visitor is checked:\n"
              "  web: link — anyone\n"
              "  old: open — this daemon is too old to say which tier\n"
              "  Re-expose with --workspace, --owner or --access alice@example.com to require a sign-in.\n");
}

}  // namespace
}  // namespace tarn::cli
