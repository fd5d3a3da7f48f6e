// The pieces of the model-proxy sidecar: the endpoint normalised from the agent's base URL, the
// credential chosen from its environment, the private-address test that guards the LAN, the
// configuration text that pins both, the identity that tells sidecars apart, and the refusal of
// values that would add nginx directives.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "sandbox/egress/proxyconf.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

using test::ScopedEnv;

TEST(ProxyConf, UpstreamIsNormalisedAndDefaults) {
    ScopedEnv setting{"TARN_MODEL_API_BASE", std::nullopt};
    struct Case { std::optional<std::string> base; std::string upstream; };
    const Case cases[] = {
        {std::nullopt, "https://api.anthropic.com"},
        {"   ", "https://api.anthropic.com"},
        {"HTTPS://API.Example.TEST./v1/", "https://api.example.test/v1"},
        {"https://h.test/Path/Keeps//", "https://h.test/Path/Keeps"},
        {"host:9000", "https://host:9000"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox_model_upstream(c.base), c.upstream) << c.base.value_or("<none>");
    ScopedEnv moved{"TARN_MODEL_API_BASE", "https://models.internal.test"};
    EXPECT_EQ(sandbox_model_upstream(std::nullopt), "https://models.internal.test");
}

TEST(ProxyConf, CredentialTakesTheFirstNonBlankInOrder) {
    using K = ModelCredential::Kind;
    SandboxEnv env{{"ANTHROPIC_API_KEY", "key"}, {"ANTHROPIC_AUTH_TOKEN", "tok"}};
    auto c = sandbox_model_credential(env);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, K::bearer);
    EXPECT_EQ(c->value, "tok");
    env["ANTHROPIC_AUTH_TOKEN"] = "  ";  // blank: skipped
    env["CLAUDE_CODE_OAUTH_TOKEN"] = std::nullopt;  // a removal mark holds no value
    c = sandbox_model_credential(env);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, K::api_key);
    EXPECT_EQ(c->value, "key");
    EXPECT_FALSE(sandbox_model_credential(SandboxEnv{}));
}

TEST(ProxyConf, HostAndAuthority) {
    struct Case { std::string url, authority, host; };
    const Case cases[] = {
        {"https://api.example.test/v1", "api.example.test", "api.example.test"},
        {"http://127.0.0.1:9", "127.0.0.1:9", "127.0.0.1"},
        {"[fd12::1]:443", "[fd12::1]:443", "fd12::1"},
        {"https://[::1]/x", "[::1]", "::1"},
        {"https://h.test:", "h.test:", "h.test"},
        {"https://h.test:8a", "h.test:8a", "h.test:8a"},  // not a port: the whole authority
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_authority(c.url), c.authority) << c.url;
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    }
}

TEST(ProxyConf, PrivateAddresses) {
    const char* priv[] = {"0.0.0.0", "10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.10",
                          "169.254.1.1", "::", "::1", "fd12::1", "fc00::1", "fe80::1", "febf::1"};
    const char* pub[] = {"172.15.0.1", "172.32.0.1", "192.169.0.1", "8.8.8.8", "fec0::1", "2001:db8::1", "not an ip"};
    for (const char* a : priv) EXPECT_EQ(first_private_address({a}), std::optional<std::string>(a)) << a;
    for (const char* a : pub) EXPECT_FALSE(first_private_address({a})) << a;
    EXPECT_EQ(first_private_address({"8.8.8.8", "fe80::1", "10.0.0.1"}), "fe80::1");

    sockaddr_storage v4{}, v6{};
    auto* s4 = reinterpret_cast<sockaddr_in*>(&v4);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.10", &s4->sin_addr);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&v6);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd12::1", &s6->sin6_addr);
    EXPECT_EQ(resolved_addresses({v6, v4}), (std::vector<std::string>{"fd12::1", "192.168.1.10"}));
}

TEST(ProxyConf, ConfigurationPinsTheUpstreamAndOverwritesBothHeaders) {
    using K = ModelCredential::Kind;
    const std::string key = sandbox_proxy_config_text("https://api.example.test:8443/v1", ModelCredential{K::api_key, "k1"});
    // Only a socket: nothing on the sidecar's network can use the credential it adds.
    EXPECT_NE(key.find("    listen unix:/run/tarn-proxy/proxy.sock;\n"), std::string::npos);
    EXPECT_EQ(key.find("listen 8080"), std::string::npos);
    EXPECT_NE(key.find("      proxy_pass https://api.example.test:8443/v1;\n"
                       "      proxy_set_header x-api-key \"k1\";\n"
                       "      proxy_set_header Authorization \"\";\n"
                       "      proxy_http_version 1.1;\n"),
              std::string::npos);
    EXPECT_NE(key.find("      proxy_set_header Host api.example.test:8443;\n"), std::string::npos);
    EXPECT_NE(key.find("      proxy_buffering off;\n"), std::string::npos);
    EXPECT_NE(key.find("if ($request_method = CONNECT) { return 405; }"), std::string::npos);
    EXPECT_NE(key.find("  access_log off;\n"), std::string::npos);

    const std::string bearer = sandbox_proxy_config_text("https://a.test", ModelCredential{K::bearer, "t"});
    EXPECT_NE(bearer.find("      proxy_set_header Authorization \"Bearer t\";\n"
                          "      proxy_set_header x-api-key \"\";\n"),
              std::string::npos);
    const std::string none = sandbox_proxy_config_text("https://a.test", std::nullopt);
    EXPECT_EQ(none.find("x-api-key"), std::string::npos);
    EXPECT_EQ(none.find("Authorization"), std::string::npos);
}

TEST(ProxyConf, IdentityNamesTheSidecarAndItsFolder) {
    using K = ModelCredential::Kind;
    // The published FNV-1a 64 vectors.
    EXPECT_EQ(sandbox_proxy_fnv_hex(""), "cbf29ce484222325");
    EXPECT_EQ(sandbox_proxy_fnv_hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(sandbox_proxy_identity("https://a.test", std::nullopt), "https://a.test#none");
    EXPECT_EQ(sandbox_proxy_identity("https://a.test", ModelCredential{K::api_key, "a"}), "https://a.test#af63dc4c8601ec8c");
    const std::string one = sandbox_proxy_identity("https://a.test", ModelCredential{K::api_key, "k1"});
    const std::string two = sandbox_proxy_identity("https://a.test", ModelCredential{K::api_key, "k2"});
    EXPECT_NE(sandbox_proxy_container(one), sandbox_proxy_container(two));
    EXPECT_EQ(sandbox_proxy_container(one), "tarnkit-sandbox-proxy-" + sandbox_proxy_fnv_hex(one));
    EXPECT_EQ(sandbox_proxy_url(), "http://127.0.0.1:8080");
    EXPECT_EQ(sandbox_proxy_socket_dir(one), sandbox_proxy_config_dir(one) / "sock");
    EXPECT_EQ(sandbox_proxy_config_dir(one).filename(), sandbox_proxy_fnv_hex(one));
    EXPECT_EQ(sandbox_proxy_config_dir(one).parent_path().filename(), "_proxy");

    const auto temp = sandbox_proxy_config_temp_name("/d").filename().string();
    EXPECT_TRUE(temp.starts_with("nginx.conf.") && temp.ends_with(".tmp")) << temp;
}

TEST(ProxyConf, ValuesThatWouldAddDirectivesAreRefused) {
    for (const char* ok : {"https://api.example.test/v1", "sk-ant-api03-AbC_d-9", "https://[fd12::1]:443/x?y=1&z"})
        EXPECT_TRUE(sandbox_proxy_value_safe(ok)) << ok;
    for (const char* bad : {"\"; access_log /tmp/x;", "a;b", "a b", "a\tb", "a\nb", "{", "}", "$host", "a\\b", "'",
                            "a\x7f"})
        EXPECT_FALSE(sandbox_proxy_value_safe(bad)) << bad;
}

}  // namespace
}  // namespace tarn::hosting
