/*
 * Checks how links are keyed, labelled and written into a session's config. The first two tests
 * cover the pure string helpers. The last one runs session_self_apply against a real config file,
 * which it finds through two environment variables that InSession sets for the life of the test.
 * Each result is read back from disk, so the checks see what was stored.
 */
#include <gtest/gtest.h>

#include "client/verbs/selfmeta.hpp"
#include "session/life/links.hpp"
#include "support/testing.hpp"

namespace tarn::client {
namespace {

// The host starts after the last "@", so a@b@HOST folds to a@b@host, while user, path and scheme
// keep their case. One slash goes from the path of a URL, none from a query or fragment, and a
// text without a scheme loses its whole run of slashes.
TEST(SelfMeta, LinkUrlKeyFoldsOnlyTheHostAndOneTrailingSlash) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"  https://WWW.Example.COM/Path/  ", "https://www.example.com/Path"},
        {"https://User@Host.IO:8080/A", "https://User@host.io:8080/A"},
        {"https://a@b@HOST/", "https://a@b@host"},
        {"https://host.io/?q=1/", "https://host.io/?q=1/"},
        {"https://host.io/#frag/", "https://host.io/#frag/"},
        {"HTTPS://HOST//", "HTTPS://host/"},
        {"notaurl///", "notaurl"},
        {"Path/To/", "Path/To"},
    };
    for (const Case& c : cases) EXPECT_EQ(link_url_key(c.url), c.key) << c.url;
}

TEST(SelfMeta, HostLabelsAndProjectNames) {
    EXPECT_EQ(url_host_label("https://u:p@www.host.io:9/x?y#z"), "www.host.io");
    EXPECT_EQ(url_host_label("https://:8080/x"), std::nullopt);
    EXPECT_EQ(url_host_label("host.io/x"), std::nullopt);
    EXPECT_EQ(link_label("https://www.host.io/", std::nullopt), "host.io");
    EXPECT_EQ(link_label("https://www./", std::nullopt), "Link");
    EXPECT_EQ(link_label("https://www.host.io/", std::string_view("  Docs ")), "Docs");
    EXPECT_EQ(link_label("https://host.io/", std::string_view("   ")), "host.io");

    EXPECT_EQ(project_name_of("/home/me/repo"), "repo");
    EXPECT_EQ(project_name_of("/"), "project");
}

// A session folder whose config holds one link, id "k", for https://example.com.
struct InSession {
    // Must stay the first member: the initialisers of where and config read dir, and members are
    // built in order of declaration.
    test::TempDir dir;
    test::ScopedEnv id{"TARNKIT_SESSION_ID", "s-1"};
    test::ScopedEnv where{"TARNKIT_SESSION_DIR", dir.path().string()};
    std::filesystem::path config = session::session_config_path(dir.path(), "s-1");
    InSession() {
        std::filesystem::create_directories(config.parent_path());
        test::write_file(config, R"({"title": "t", "session_links": [{"id": "k", "label": "Ex", "url": "https://example.com"}]})");
    }
    // Parses the file anew on each call, so a Json taken earlier does not show later writes.
    Json links() { return test::J(test::read_file(config).c_str())["session_links"]; }
};

TEST(SelfMeta, SelfApplyUpdatesTheSameAddressInPlaceAndRecordsWhatItOwns) {
    InSession s;
    // The same address with its host in capitals and a trailing slash (the key folds only the host).
    EXPECT_TRUE(session_self_apply("https://Example.COM/", "", "", kind_name_json("serve", "docs")));
    Json links = s.links();
    ASSERT_EQ(links.size(), 1u) << links;
    EXPECT_EQ(links[0]["id"], "k");
    EXPECT_EQ(links[0]["owns"], test::J(R"({"kind": "serve", "name": "docs"})"));
    // The entry keeps its id but takes the address as given. With a blank label the host is used,
    // in the case it was typed.
    EXPECT_EQ(links[0]["url"], "https://Example.COM/");
    EXPECT_EQ(links[0]["label"], "Example.COM");

    EXPECT_TRUE(session_self_apply("https://docs.example.org/x", "docs", "", kind_name_json("service", "docs")));
    links = s.links();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1]["label"], "docs");
    EXPECT_EQ(links[1]["owns"]["kind"], "service");
    // An empty icon argument leaves the key out instead of storing "".
    EXPECT_FALSE(links[1].contains("icon"));

    // A blank URL, or no session at all, adds nothing and is no error.
    const std::string before = test::read_file(s.config);
    EXPECT_FALSE(session_self_apply("   ", "x", "", kind_name_json("serve", "x")));
    {
        test::ScopedEnv unset("TARNKIT_SESSION_ID", std::nullopt);
        EXPECT_FALSE(session_self_apply("https://other.example", "", "", kind_name_json("serve", "x")));
    }
    EXPECT_EQ(test::read_file(s.config), before);
}

}  // namespace
}  // namespace tarn::client
