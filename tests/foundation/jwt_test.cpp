/*
 * Checks that claims come from the second dot-separated part of a token, which needs at least
 * three, while the other parts may hold anything. Tokens that do not decode to JSON give no
 * claims.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "foundation/credentials/jwt.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

std::string b64url(std::string_view text) { return base64url_nopad(as_bytes(text)); }

using test::token_with;

TEST(AccountClaims, ReadsTheMiddlePartOnly) {
    // An exp of 5 is a time in 1970, so the claims are read whether or not they have expired.
    std::string claims = R"({"sub":"u-1","exp":5,"typ":"session","workspace":"ws-1"})";
    std::string middle = b64url(claims);
    struct Case {
        std::string token;
        bool readable;
    } cases[] = {
        {"a." + middle + ".b", true},
        {"%%%." + middle + ".!!!.extra", true},
        {"a." + middle + "==.b", true},  // padding is ignored
        {"a." + middle, false},          // two parts
        {"a." + middle + "+.b", false},
        {"a." + middle + "/.b", false},
        {token_with("not json"), false},
        {token_with("\xff\xfe"), false},
        {"a..b", false},
        {"not a jwt", false},
    };
    for (const auto& c : cases) {
        auto got = jwt_claims(c.token);
        EXPECT_EQ(bool(got), c.readable) << c.token;
        if (got && c.readable) {
            EXPECT_EQ(*got, Json::parse(claims)) << c.token;
        }
    }
    // Bits left over after the last whole byte are dropped, whatever they hold and however many.
    EXPECT_EQ(jwt_claims("a.e31.b"), Json::object());
    // Three bytes encode to four characters exactly, so the extra "A" adds six bits, too few for a
    // byte.
    EXPECT_EQ(jwt_claims("a." + b64url("{} ") + "A.b"), Json::object());
    EXPECT_EQ(jwt_workspace_claim(token_with(claims)), "ws-1");
    // A claim that is not a string counts as absent and is not turned into "7".
    EXPECT_EQ(jwt_workspace_claim(token_with(R"({"workspace":7})")), std::nullopt);
}

}  // namespace
}  // namespace tarn
