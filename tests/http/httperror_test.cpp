// The pure helpers: error messages from JSON answers, refusal lines, labelled service URLs,
// path encoding, the TLS depth hint, and the record forms of service values and timestamps.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "foundation/http/error.hpp"
#include "foundation/svcerr.hpp"

namespace tarn {
namespace {

// Pins the exact text that small helpers produce from JSON answers, server addresses, service
// states and clock values. Most tests run a table of inputs and stream the input into the failure
// text, so a failing row names itself. JSON bodies go through J, which throws on malformed text,
// so a typo in a literal fails the test instead of passing as a null body. The tests share no
// state and may run in any order; the usage test captures stdout, and the last clock checks read
// the real time.
Json J(const char* text) { return Json::parse(text); }

// Two strings are joined as "error: message", but equal ones are printed once and an empty message
// is dropped. An empty error still counts as present, which gives ": m". A number as error is
// passed over, and "request failed" appears when no error string is there and the message is
// missing or empty.
TEST(HttpErrorMessage, TakesErrorAndMessageFromTheBody) {
    struct Case { const char* body; const char* want; } cases[] = {
        {R"({"error":"bad","message":"bad"})", "bad"},
        {R"({"error":"bad","message":"worse"})", "bad: worse"},
        {R"({"error":"bad","message":""})", "bad"},
        {R"({"error":"","message":"m"})", ": m"},
        {R"({"error":"","message":""})", ""},
        {R"({"error":7,"message":"m"})", "m"},
        {R"({"message":""})", "request failed"},
        {R"({"message":"only"})", "only"},
        {R"(null)", "request failed"},
        {R"(["error"])", "request failed"},
        // A server's text cannot retitle the window or start an escape sequence when shown.
        {R"({"error":"\u001b]0;x\u0007","message":"\u001b[2J"})", "\\x1b]0;x\\x07: \\x1b[2J"},
    };
    for (auto& c : cases) EXPECT_EQ(http_error_message(J(c.body)), c.want) << c.body;
}

TEST(HttpErrorMessage, ErrorRecordForms) {
    HttpError e{401, "invalid \"token\""};
    EXPECT_EQ(e.display(), "HTTP 401: invalid \"token\"");
    EXPECT_EQ(e.debug(), R"(HttpError { status: 401, message: "invalid \"token\"" })");
    RequestError re(e);
    EXPECT_EQ(re.message, "HTTP 401: invalid \"token\"");
    ASSERT_TRUE(re.http);
    EXPECT_EQ(re.http->status, 401);
    // The status has to be part of the message text itself: after the trip through fail, the plain
    // result still reads "HTTP 401: ...".
    Result<int> sliced = fail(re);
    EXPECT_EQ(sliced.error().message, "HTTP 401: invalid \"token\"");
}

TEST(ErrorDetailLine, OnlyForErrorResults) {
    EXPECT_EQ(error_detail_line("svc", "m", J(R"({"type":"error"})")), "svc: m refused — (no detail)");
    // An empty error string still wins over the message, so the line ends right after the dash.
    // Only an error that is not a string, like the 1 below, lets the message through.
    EXPECT_EQ(error_detail_line("svc", "m", J(R"({"type":"error","error":"","message":"x"})")), "svc: m refused — ");
    EXPECT_EQ(error_detail_line("svc", "m", J(R"({"type":"error","error":1,"message":"x"})")), "svc: m refused — x");
    EXPECT_EQ(error_detail_line("svc", "m", J(R"({"type":"ok","error":"x"})")), std::nullopt);
    EXPECT_EQ(error_detail_line("svc", "m", J(R"({"error":"x"})")), std::nullopt);
    // A bare JSON string has no type member to look up; the helper must answer nullopt for it, not
    // throw.
    EXPECT_EQ(error_detail_line("svc", "m", J(R"("error")")), std::nullopt);
    EXPECT_EQ(error_detail_line("svc", "m", J(R"({"type":"error","error":"a\u001b]0;x\u0007"})")),
              "svc: m refused — a\\x1b]0;x\\x07");
}

// The label goes in front of the host only if it can be a single DNS label; an underscore, a dot
// or an empty label moves it to the path. Trailing slashes are dropped first, and port and letter
// case are kept. An address without a scheme gets the path form too.
TEST(ServiceUrl, SubdomainForPublicHostsPathOtherwise) {
    // DNS allows 63 characters in a label, so 64 is the first length that must fall back to the
    // path; the row with 63 still becomes a subdomain.
    std::string label64(64, 'a');
    struct Case { std::string server, label, want; } cases[] = {
        {"wss://vexil.example.com/", "ws-1", "wss://ws-1.vexil.example.com"},
        {"https://vexil.example.com:8443//", "Ab9", "https://Ab9.vexil.example.com:8443"},
        {"https://vexil.example.com", label64, "https://vexil.example.com/" + label64},
        {"https://vexil.example.com", std::string(63, 'b'), "https://" + std::string(63, 'b') + ".vexil.example.com"},
        {"https://vexil.example.com", "a_b", "https://vexil.example.com/a_b"},
        {"https://vexil.example.com", "a.b", "https://vexil.example.com/a.b"},
        {"https://vexil.example.com", "", "https://vexil.example.com/"},
        {"http://localhost:8080", "w", "http://localhost:8080/w"},
        {"http://127.0.0.1:8080/", "w", "http://127.0.0.1:8080/w"},
        {"ws://devbox", "w", "ws://devbox/w"},
        {"ws://devbox:9000", "w", "ws://devbox:9000/w"},
        {"http://[::1]:8080", "w", "http://[::1]:8080/w"},
        {"vexil.example.com/", "w", "vexil.example.com/w"},
    };
    for (auto& c : cases) EXPECT_EQ(service_url(c.server, c.label), c.want) << c.server << " " << c.label;
}

TEST(ServiceUrl, LocalHosts) {
    struct Case { const char* rest; bool local; } cases[] = {
        {"", true}, {"localhost", true}, {"LOCALHOST:80", true}, {"app.localhost", true},
        {"10.0.0.7:8080", true}, {"+10.0.0.7", true}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"devbox", true}, {"[::1]:8080", true}, {"example.com", false},
        {"my-app.vercel.app", true}, {"vexil.example.com/path", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_local_host(c.rest), c.local) << c.rest;
}

TEST(ServicePathEncode, KeepsUnreservedAndColon) {
    // The slash is encoded so that a name stays within one path segment.
    EXPECT_EQ(service_path_encode("a b/c:d-e.f_g~h"), "a%20b%2Fc:d-e.f_g~h");
    // Encoding works on UTF-8 bytes, not characters: é is the two bytes C3 A9 and becomes two
    // escapes.
    EXPECT_EQ(service_path_encode("é"), "%C3%A9");
}

TEST(TlsDepthHint, OnlyForDeepNames) {
    EXPECT_EQ(tls_depth_hint("a.b.example.com").size() > 0, true);
    EXPECT_EQ(tls_depth_hint("b.example.com"), "");
    EXPECT_EQ(tls_depth_hint("example.com"), "");
    // The hint begins with a line break, so it can be appended directly to an error message. In
    // the parenthesised name the first label, w, gives way to an ellipsis.
    std::string hint = tls_depth_hint("w.x.y.example.com");
    EXPECT_TRUE(hint.starts_with("\n  note: w.x.y.example.com is 5 labels deep.")) << hint;
    EXPECT_NE(hint.find("(…x.y.example.com)"), std::string::npos) << hint;
    // Address literals have no labels to be too deep in.
    EXPECT_EQ(tls_depth_hint("127.0.0.1"), "");
    EXPECT_EQ(tls_depth_hint("10.20.30.40"), "");
    // Split at its dots, this literal would give four pieces, as many as a.b.example.com, which
    // does get a hint; the address form has to be recognised before labels are counted.
    EXPECT_EQ(tls_depth_hint("[2001:db8::1.2.3.4]"), "");
}

TEST(SvcError, CodesAndTextForms) {
    SvcError e = svc_error("not_found", "");
    // An empty message is left out of the data altogether, not stored as an empty string.
    EXPECT_EQ(e.data.dump(), R"({"code":"not_found"})");
    EXPECT_EQ(e.message, "");
    std::string msg = "Access denied";
    EXPECT_EQ(svc_error_json("access_denied", msg).message, msg);

    EXPECT_EQ(to_string(PublishState{PublishState::Pending{}}), "Pending");
    EXPECT_EQ(to_string(PublishState{PublishState::Published{}}), "Published");
    EXPECT_EQ(to_string(PublishState{PublishState::Rejected{"a\"b\nc"}}), R"(Rejected { reason: "a\"b\nc" })");
    // The explicit length 7 is needed because the text holds a NUL; without it the string would
    // end after four bytes. NUL prints as \0, other control bytes without a short escape as
    // unpadded hex in braces.
    EXPECT_EQ(to_string(PublishState{PublishState::Unknown{std::string("x\\\t\r\0\x01\x7f", 7)}}),
              R"(Unknown { status: "x\\\t\r\0\u{1}\u{7f}" })");
    EXPECT_EQ(to_string(UpgradeOutcome{UpgradeOutcome::Live{"abc", {}}}), R"(Live { commit: "abc", stubborn: [] })");
    EXPECT_EQ(to_string(UpgradeOutcome{UpgradeOutcome::Live{"é", {1, 22}}}), R"(Live { commit: "é", stubborn: [1, 22] })");
    EXPECT_EQ(to_string(UpgradeOutcome{UpgradeOutcome::RolledBack{"r"}}), R"(RolledBack { reason: "r" })");
    EXPECT_EQ(to_string(UpgradeOutcome{UpgradeOutcome::Down{"d"}}), R"(Down { reason: "d" })");
    EXPECT_EQ(to_string(UpgradeOutcome{UpgradeOutcome::Aborted{"a"}}), R"(Aborted { reason: "a" })");
}

TEST(SvcError, ServiceUsageText) {
    testing::internal::CaptureStdout();
    service_usage_print();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("tarn service — Expose local services via the daemon's reverse tunnels\n\nUsage:\n"));
    EXPECT_TRUE(out.ends_with("\nAliases: svc (family), tunnel (expose), ls (list), rm (delete)\n"));
    // The three descriptions start in one column.
    auto col = [&](const char* verb) {
        auto line = out.find(verb);
        // The description is found as the first non-space after a run of two spaces, so each
        // command must be followed by at least two. Counting from the preceding newline makes
        // columns start at 1, which doesn't matter as they are only compared with each other.
        auto desc = out.find_first_not_of(' ', out.find("  ", line + 2));
        return desc - out.rfind('\n', line);
    };
    EXPECT_EQ(col("tarn service expose"), col("tarn service list"));
    EXPECT_EQ(col("tarn service list"), col("tarn service delete"));
}

TEST(Clock, TimestampsAreUtcCivilDates) {
    EXPECT_EQ(utc_timestamp_at(0), "1970-01-01T00:00:00Z");
    // 2000 is divisible by 400 and so has a 29 February; 2100 is not, and its March starts right
    // after the 28th.
    EXPECT_EQ(utc_timestamp_at(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_timestamp_at(951868799), "2000-02-29T23:59:59Z");
    EXPECT_EQ(utc_timestamp_at(4107542400), "2100-03-01T00:00:00Z");
    // Negative times must round down to the previous day. Division toward zero would give day 0
    // and a second of -1.
    EXPECT_EQ(utc_timestamp_at(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(utc_timestamp_at_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utc_timestamp_at_ms(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(utc_timestamp_at_ms(1'700'000'000'007), "2023-11-14T22:13:20.007Z");
    EXPECT_EQ(utc_timestamp_at_ms(1772600767089), "2026-03-04T05:06:07.089Z");
    std::string now = utc_timestamp_now();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_GT(unix_now_secs(), 1700000000);
    // The two clocks are read one after the other, and a second may tick over in between, hence
    // the tolerance of one.
    EXPECT_GE(now_ms() / 1000, uint64_t(unix_now_secs()) - 1);
}

}  // namespace
}  // namespace tarn
