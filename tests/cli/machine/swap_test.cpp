// The swap gate's readings of a candidate: its version line, the release keys a program reports
// (scripts standing in for builds that answer, answer nothing, or print no JSON), and the anchor
// check that refuses an anchorless build replacing an anchored one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cli/machine/swap.hpp"
#include "support/testing.hpp"

namespace tarn::cli {
namespace {

using test::TempDir;

std::string script(const TempDir& t, const std::string& name, const std::string& body) {
    const std::string path = (t.path() / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(SwapCandidate, VersionLineWords) {
    struct Case {
        const char* line;
        std::optional<std::string> commit;
        const char* version;
    };
    const Case cases[] = {{"tarn 0.3.1 (abc123def456)", "abc123def456", "0.3.1"},
                          {"tarn 0.3.1", std::nullopt, "0.3.1"},
                          {"tarn 0.3.1 ()", "", "0.3.1"},
                          {"tarn (abc(def)", "abc", "(abc(def)"},
                          {"tarn", std::nullopt, "unknown"},
                          // The line this program prints: the label is not the version.
                          {"tarn version: 0.4.0 (c0ffee123456)", "c0ffee123456", "0.4.0"},
                          {"tarn version:", std::nullopt, "unknown"}};
    for (const Case& c : cases) {
        EXPECT_EQ(version_line_commit(c.line), c.commit) << c.line;
        EXPECT_EQ(version_line_version(c.line), c.version) << c.line;
    }
    TempDir t;
    EXPECT_EQ(test::run(binary_version_line(script(t, "v", "printf 'tarn 1.0 (c0ffee1)\\nsecond\\n'"))).value(),
              "tarn 1.0 (c0ffee1)");
    EXPECT_EQ(test::run(binary_version_line(script(t, "quiet", "exit 0"))).value(), "");
    EXPECT_FALSE(test::run(binary_version_line((t.path() / "missing").string())));
}

TEST(SwapCandidate, TrustedKeysAndTheAnchorRefusal) {
    TempDir t;
    // The probe's arguments are checked, so a build that ignores them cannot pass by accident.
    const std::string args_ok = R"(test "$*" = "self check --json --catalog /nonexistent/tarn-swap-anchor-probe.json" || exit 3)";
    const std::pair<std::string, std::optional<std::vector<std::string>>> cases[] = {
        {R"(echo '{"trustedKeys":["k1"]}')", std::vector<std::string>{"k1"}},
        {R"(echo '{"trustedKeys":[]}')", std::vector<std::string>{}},
        {"echo x", std::nullopt},
        {R"(echo '{"trustedKeys":"k1"}')", std::nullopt},
    };
    int i = 0;
    for (const auto& [body, keys] : cases)
        EXPECT_EQ(binary_trusted_keys(script(t, "k" + std::to_string(i++), args_ok + "\n" + body)), keys) << body;

    const std::vector<std::string> none, anchored{"k1", "k2"};
    auto refused = swap_anchor_check("/c/tarn", none, anchored, {}, {});
    ASSERT_FALSE(refused);
    const std::string& m = refused.error().message;
    EXPECT_TRUE(m.starts_with("refusing to swap: /c/tarn pins NO release trust anchor, and the daemon it would replace "
                              "pins k1, k2.\n"))
        << m;
    EXPECT_TRUE(m.ends_with("\n  tarn machine swap /c/tarn --yes --allow-untrusted")) << m;

    const std::vector<std::string> sessions{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
    auto busy = swap_anchor_check("/c/tarn", none, anchored, {}, sessions);
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().message.find("tarn machine swap /c/tarn --yes --allow-untrusted --accept-session-restart\n"
                                        "  ⚠ that remedy is not free: 9 agent session(s) are running under this box's "
                                        "daemon right now (s1, s2, s3, s4, s5, s6, s7, s8, and 1 more)"),
              std::string::npos);

    // Past the refusal the swap goes on, saying what it knows.
    auto allowed = swap_anchor_check("/c/tarn", none, anchored, {{"allow-untrusted", ""}}, {});
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->err.starts_with("[swap] ⚠ /c/tarn pins no release trust anchor"));
    EXPECT_TRUE(swap_anchor_check("/c/tarn", none, std::nullopt, {}, {}).has_value());
    EXPECT_TRUE(swap_anchor_check("/c/tarn", std::nullopt, anchored, {}, {})->err.starts_with(
        "[swap] ⚠ could not ask /c/tarn which release keys it trusts"));
    EXPECT_EQ(swap_anchor_check("/c/tarn", anchored, none, {}, {})->out,
              "[swap] candidate trusts release key(s): k1, k2");
}

}  // namespace
}  // namespace tarn::cli
