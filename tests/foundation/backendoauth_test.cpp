#include <gtest/gtest.h>

#include "foundation/credentials/backendoauth.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

using namespace test;

TEST(BackendOAuth, DevicePromptsAreReadFromTheLoginOutput) {
    struct Case {
        const char* output;
        std::optional<std::string> url, code;
    };
    const Case cases[] = {
        {"Open https://auth.example.test/device. Then enter code ABCD-1234.\n", "https://auth.example.test/device",
         "ABCD-1234"},
        {"see https://x.test/a,) code AB-CDE abcd-efgh ABCDEF AB12-CD34-EF5\n", "https://x.test/a", "AB12-CD34-EF5"},
        {"visit <http://h/p> \"ZZZ-999\"", "http://h/p", "ZZZ-999"},
        {"nothing here", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = codex_device_prompt_parse(c.output);
        EXPECT_EQ(p.verification_url, c.url) << c.output;
        EXPECT_EQ(p.user_code, c.code) << c.output;
    }
}

TEST(BackendOAuth, RefusalBodiesAreCutOnWholeCharactersAndTokensGetAnExpiry) {
    const std::string ascii(1000, 'a');
    EXPECT_EQ(oauth_error_body(ascii), std::string(300, 'a'));
    std::string accented = "x";
    for (int i = 0; i < 400; ++i) accented += "é";
    const std::string cut = oauth_error_body(accented);
    EXPECT_EQ(cut.size(), 299u);  // "x" and 149 whole "é"
    EXPECT_TRUE(json_compact_strict(Json(cut)).has_value());
    EXPECT_EQ(oauth_error_body("a\xff" "b"), "a\xEF\xBF\xBD" "b");

    auto t = oauth_token_reply_parse(J(R"({"access_token":"a","expires_in":60})"), 1000);
    EXPECT_EQ(t.access_token, "a");
    EXPECT_EQ(t.refresh_token, "");
    EXPECT_EQ(t.expires_at, 61'000u);
    EXPECT_EQ(oauth_token_reply_parse(J(R"({"expires_in":-1})"), 1000).expires_at, 3'601'000u);
    EXPECT_EQ(oauth_token_reply_parse(Json(nullptr), 0).expires_at, 3'600'000u);
}

TEST(BackendOAuth, IdsVerifiersAndEncoding) {
    EXPECT_EQ(oauth_flow_id().size(), 32u);
    const auto v = pkce_verifier();
    EXPECT_EQ(v.size(), 43u);
    EXPECT_NE(v, pkce_verifier());
    // RFC 7636's own example.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(form_urlencode("a b*-._/é"), "a+b*-._%2F%C3%A9");
}

TEST(BackendOAuth, SweepCancelsOnlyFlowsOlderThanFifteenMinutes) {
    TempDir dir;
    auto make = [&](const std::string& id, uint64_t created) {
        auto f = std::make_shared<OAuthFlow>();
        f->id = id;
        f->created_at = created;
        f->home = dir.path() / "oauth-flows" / id / "codex";
        std::filesystem::create_directories(*f->home);
        oauth_flow_insert(f);
        return f;
    };
    auto kept = make("sweep-kept", 100'000);
    auto old = make("sweep-old", 99'999);
    oauth_flows_sweep(1'000'000);
    EXPECT_EQ(oauth_flow_get("sweep-kept"), kept);
    EXPECT_EQ(oauth_flow_get("sweep-old"), nullptr);
    EXPECT_EQ(old->state, OAuthFlowState::cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "oauth-flows" / "sweep-old"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "oauth-flows" / "sweep-kept"));
    oauth_flow_cancel("sweep-kept");
    oauth_flow_cancel("sweep-kept");  // gone already: nothing happens
    EXPECT_EQ(oauth_flow_get("sweep-kept"), nullptr);
}

}  // namespace
}  // namespace tarn
