#include <gtest/gtest.h>

#include "machine/oauth/flows.hpp"

using namespace tarn::machine;

TEST(OAuthFlows, PastedCodesAndStates) {
    struct Case {
        const char* pasted;
        const char* code;
        std::optional<std::string> state;
    };
    const Case cases[] = {
        {" abc ", "abc", std::nullopt},
        {"abc#st", "abc", "st"},
        {"abc# ", "abc", std::nullopt},
        {"abc#st#x", "abc", "st#x"},
        {"https://x/cb?code=abc&state=st", "abc", "st"},
        {"https://x/cb?state=st&code=abc", "abc", "st"},
        {"https://x/cb?code=abc", "abc", std::nullopt},
        {"https://x/cb?code=abc&state=", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pasted_auth_code(c.pasted), c.code) << c.pasted;
        EXPECT_EQ(pasted_auth_state(c.pasted), c.state) << c.pasted;
    }
}
