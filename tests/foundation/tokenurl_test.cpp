/*
 * Checks which URLs may be sent this machine's credential: token_url_check accepts https, accepts
 * plain http for loopback hosts only, and otherwise returns an error naming the receiver and the
 * URL.
 */
#include <gtest/gtest.h>

#include "foundation/http/url.hpp"

namespace tarn {
namespace {

TEST(TokenUrl, PlainHttpOnlyToThisComputer) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://console.example/qiro/job", true}, {"http://127.0.0.1:8080/x", true},
        {"http://localhost/x", true},               {"http://[::1]:9/x", true},
        {"http://console.example/qiro/job", false}, {"http://10.0.0.5/x", false},
        {"http://127.example.com/x", false},        {"not a url", false},
        // Loopback in each spelling a URL may carry it, and the look-alikes that are not.
        {"http://LocalHost:8/x", true},             {"http://127.0.0.2/x", true},
        {"http://[0:0:0:0:0:0:0:1]/x", true},       {"http://[::ffff:127.0.0.1]:9/x", true},
        {"http://[::2]/x", false},                  {"http://127.1/x", false},
        {"http://[::ffff:10.0.0.1]/x", false},      {"http://localhost.evil.example/x", false},
    };
    // The host is judged as a parsed address or exact name, not by its beginning: 127.example.com
    // is refused, and so is the short form 127.1.
    for (const auto& c : cases) EXPECT_EQ(token_url_check(c.url, "the console").has_value(), c.allowed) << c.url;
    // The second argument serves as the receiver's name in the message.
    EXPECT_EQ(token_url_check("http://c.example/j", "the console").error().message,
              "refusing to send this machine's credential to the console over plain http:// (http://c.example/j): "
              "use https://, or a loopback address for a local service");
}

}  // namespace
}  // namespace tarn
