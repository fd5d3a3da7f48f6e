// TLS to a peer with a certificate from a test authority made here. The client's TLS settings
// are built once per process (the trust store is read then), so the trusted case runs in a child
// copy of this test binary started with SSL_CERT_FILE pointing at the test authority.
#include <gtest/gtest.h>

#include "foundation/config.hpp"
#include "foundation/http/client.hpp"
#include "support/testca.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

constexpr const char* kChildUrl = "TARN_TEST_TLS_URL";
constexpr const char* kChildOtherUrl = "TARN_TEST_TLS_OTHER_URL";

Result<HttpResponse> get(const std::string& url) {
    return test::run(http_exchange("GET", url, std::nullopt, std::nullopt, std::nullopt));
}

// Runs in the child only, with the test authority trusted.
TEST(HttpTls, TrustedAuthorityChild) {
    auto url = env_var(kChildUrl);
    auto other = env_var(kChildOtherUrl);
    if (!url || !other) GTEST_SKIP() << "runs as the child of HttpTls.VerifiesPeerAgainstTrustedAuthorities";

    auto r = get(*url + "/_http/answer?status=200&body=%7B%22ok%22%3Atrue%7D");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    auto j = test::run(json_request("POST", *url + "/_http/answer?status=200&body=%5B1%5D", "t", "{}"));
    ASSERT_TRUE(j) << j.error().message;
    EXPECT_EQ(*j, Json::parse("[1]"));

    // Trusted issuer, but the certificate names another host: refused.
    auto wrong = get(*other + "/_http/answer");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message.starts_with(fmt::format("TLS to 127.0.0.1:{} failed: ",
                                                              other->substr(other->rfind(':') + 1))))
        << wrong.error().message;
    EXPECT_NE(wrong.error().message.find("mismatch"), std::string::npos) << wrong.error().message;
}

TEST(HttpTls, VerifiesPeerAgainstTrustedAuthorities) {
    if (env_var(kChildUrl)) GTEST_SKIP();
    test::TempDir dir;
    auto ca = test::make_test_authority(dir.path());
    auto good = test::issue_server_cert(ca, "server", "IP:127.0.0.1,DNS:localhost");
    auto misnamed = test::issue_server_cert(ca, "elsewhere", "DNS:elsewhere.test");
    test::Standin s({"--tls", good.cert.string(), good.key.string()});
    test::Standin other({"--tls", misnamed.cert.string(), misnamed.key.string()});

    // This process does not trust the test authority.
    auto r = get(s.url() + "/_http/answer");
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message;
    EXPECT_TRUE(msg.starts_with(fmt::format("TLS to 127.0.0.1:{} failed: certificate verify failed", s.port()))) << msg;
    EXPECT_EQ(msg.find("note:"), std::string::npos) << msg;  // no wildcard hint for an address
    EXPECT_TRUE(s.journal().empty());

    auto child = test::run_process({"/proc/self/exe", "--gtest_filter=HttpTls.TrustedAuthorityChild"},
                                   {{"SSL_CERT_FILE", ca.cert.string()},
                                    {"SSL_CERT_DIR", std::nullopt},
                                    {kChildUrl, s.url()},
                                    {kChildOtherUrl, other.url()}});
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    // The trusted requests reached the server.
    EXPECT_EQ(s.journal().size(), 2u);
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

TEST(HttpTls, SilentPeerEndsAtTheConnectTimeout) {
    // The kernel completes the TCP handshake on the listen backlog; nobody ever speaks TLS.
    asio::io_context io;
    asio::ip::tcp::acceptor quiet(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = quiet.local_endpoint().port();
    test::ScopedEnv t("TARN_CONNECT_TIMEOUT_SECS", "1");
    auto r = get(fmt::format("https://127.0.0.1:{}/", port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              fmt::format("TLS to 127.0.0.1:{} failed: TLS handshake with 127.0.0.1 timed out after 1s", port));
}

}  // namespace
}  // namespace tarn
