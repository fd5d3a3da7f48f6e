#include "daemon/life/companion.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;

TEST(Companion, BuildLines) {
    struct Case {
        const char* line;
        bool build;
    } cases[] = {
        {"keplard 9.9.9-test (c0ffee)", true},
        {"keplard 1.0 (dirty) (abc)", true},
        {"keplard 1.0 built (abc 123)", false},  // the last word must open the parenthesis
        {"keplard 9.9.9-test", false},       // a name and a version only
        {"keplard (c0ffee)", false},          // two words are not enough
        {"keplard 9.9.9 (c0ffee) extra", false},
        {"keplard 9.9.9 c0ffee)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(companion_build_line(c.line), c.build) << c.line;
}

TEST(Companion, CandidatesInOrder) {
    test::ScopedEnv bin("TARN_KEPLARD_BIN", "/nonexistent");
    test::ScopedEnv path("PATH", "/a::/b");
    EXPECT_EQ(companion_candidates("/h", "/opt/tarn/tarn"),
              (std::vector<fs::path>{"/nonexistent", "/h/bin/keplard", "/opt/tarn/keplard", "/a/keplard",
                                     "/b/keplard"}));
    test::ScopedEnv unset("TARN_KEPLARD_BIN", std::nullopt);
    EXPECT_EQ(companion_candidates("/h", "/opt/tarn/tarn").front(), "/h/bin/keplard");
}

}  // namespace
}  // namespace tarn::daemon
