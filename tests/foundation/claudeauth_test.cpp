// The masked form of an agent key: short keys hidden whole, longer ones cut at whole characters.
#include <gtest/gtest.h>

#include "foundation/credentials/claudeauth.hpp"

namespace tarn {
namespace {

TEST(ClaudeAuthMask, ShortHiddenLongCutAtWholeCharacters) {
    struct Case {
        std::string key;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"", "***"},
        {"sk-123456789", "***"},                      // 12 bytes
        {"sk-1234567890", "sk-12345…7890"},           // 13 bytes
        {"vt-0123456789abcdef", "vt-01234…cdef"},
        // "é" (2 bytes) spanning byte 8 and the 4th-last byte: each cut moves inward.
        {"abcdefg\xc3\xa9xyz\xc3\xa9xyz", "abcdefg…xyz"},
        {"abcdefg\xc3\xa9" "0123456789x\xc3\xa9yz", "abcdefg…\xc3\xa9yz"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.shown) << c.key;
}

}  // namespace
}  // namespace tarn
