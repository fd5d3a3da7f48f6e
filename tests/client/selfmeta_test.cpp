#include <gtest/gtest.h>

#include "client/selfmeta.hpp"

namespace tarn::client {
namespace {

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

}  // namespace
}  // namespace tarn::client
