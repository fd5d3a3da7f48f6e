// The token scope question against the stand-in server (through the real HTTP client), and the
// cache that keeps its verdicts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "mesh/meshscope.hpp"
#include "support/testing.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;
using Kind = TokenScope::Kind;

constexpr const char* kToken = "tok-7f3a9c1e55d04b2a";

TokenScope scope(Kind kind, std::string user = {}, std::string workspace = {}) {
    return {kind, std::move(user), std::move(workspace)};
}

class MeshScope : public ::testing::Test {
protected:
    MeshScope() {
        token_scope_cache().clear();
        token_scope_clock_set([this] { return MonotonicInstant(std::chrono::milliseconds(clock_ms.load())); });
        standin.set_switch("scope_tokens",
                           Json{{kToken, {{"user_id", " u1 "}, {"workspace", "w"}, {"service", "tarnkit-channel-c1"}}},
                                {"everywhere", {{"user_id", "u2"}, {"workspace", "w"}, {"service", nullptr}}},
                                {"blank-user", {{"user_id", "  "}, {"workspace", "w"}, {"service", nullptr}}},
                                {"unknown-user", {{"user_id", "unknown"}, {"workspace", "w"}, {"service", nullptr}}}});
    }
    ~MeshScope() override {
        token_scope_clock_set(nullptr);
        token_scope_cache().clear();
    }

    Result<TokenScope> ask(const std::string& channel, const std::string& token = kToken,
                           std::optional<std::string> server = std::nullopt) {
        return test::run(mesh_token_scope(server.value_or(standin.url()), channel, token));
    }
    size_t requests() {
        size_t n = 0;
        for (const Json& e : standin.journal()) n += json_str(e, "path") == "/auth/token/service-access";
        return n;
    }

    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    std::atomic<int64_t> clock_ms{1'000'000};
    test::Standin standin;
};

TEST_F(MeshScope, AsksOncePerServerChannelAndTokenWithinThirtySeconds) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask("c1"), scope(Kind::Confined, "u1", "w"));
    ASSERT_EQ(requests(), 1u);
    const Json sent = standin.journal().back();
    EXPECT_EQ(json_str(sent, "text"), R"({"service_id":"tarnkit-channel-c1"})");

    clock_ms += 29'999;
    EXPECT_EQ(ask("c1"), scope(Kind::Confined, "u1", "w"));
    EXPECT_EQ(ask("c1", kToken, standin.url() + "/"), scope(Kind::Confined, "u1", "w"));
    EXPECT_EQ(ask("c1", kToken, " " + standin.url() + "// "), scope(Kind::Confined, "u1", "w"));
    EXPECT_EQ(requests(), 1u);

    EXPECT_EQ(ask("c2"), scope(Kind::NotScoped));
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(ask("c1", kToken, fmt::format("http://localhost:{}", standin.port())), scope(Kind::Confined, "u1", "w"));
    EXPECT_EQ(requests(), 3u);
    EXPECT_EQ(ask("c1", "everywhere"), scope(Kind::Unconfined, "u2", "w"));
    EXPECT_EQ(requests(), 4u);

    // Thirty seconds after the first question its verdict is asked for again.
    clock_ms += 1;
    EXPECT_EQ(ask("c1"), scope(Kind::Confined, "u1", "w"));
    EXPECT_EQ(requests(), 5u);

    // The token went over the wire and nowhere else: not into a log line, not into a file, not
    // into the cache's key.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find(kToken), std::string::npos);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::read_file(entry.path()).find(kToken), std::string::npos) << entry.path();
        }
    }
    const TokenScopeKey key = token_scope_key(standin.url() + "/", "c1", kToken);
    EXPECT_EQ(key.server, standin.url());
    EXPECT_EQ(key.token_sha256, sha256_lower_hex(kToken));
    EXPECT_EQ(key.token_sha256.size(), 64u);
}

TEST_F(MeshScope, AnswersThatAreNoVerdict) {
    struct Case {
        const char* name;
        Json switches;
        const char* channel;
        std::string token;
        std::string want;  // the error text
    };
    const std::string nobody =
        "the mesh accepted the token but named no user_id/workspace, so there is nobody to admit it as";
    const std::string no_verdict = "the mesh's answer carried no `allowed`/`confined` verdict";
    const Case cases[] = {
        {"500", {{"scope_status", 500}}, "c1", kToken, "the mesh answered 500 while checking the token"},
        {"another service", {{"scope_service_id", "x"}}, "c1", kToken,
         "the mesh answered about x when asked about tarnkit-channel-c1"},
        // Not allowed, but with no `confined` member: an unreadable answer, not NotScoped.
        {"allowed false, no confined", {{"scope_drop", Json::array({"confined"})}}, "c2", kToken, no_verdict},
        {"allowed true, no confined", {{"scope_drop", Json::array({"confined"})}}, "c1", kToken, no_verdict},
        {"no allowed", {{"scope_drop", Json::array({"allowed"})}}, "c1", kToken, no_verdict},
        {"no user_id", {{"scope_drop", Json::array({"user_id"})}}, "c1", kToken, nobody},
        {"no workspace", {{"scope_drop", Json::array({"workspace"})}}, "c1", "everywhere", nobody},
        {"blank user_id", Json::object(), "c1", "blank-user", nobody},
        {"user unknown", Json::object(), "c1", "unknown-user", nobody},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : c.switches.items()) standin.set_switch(name, value);
        const size_t before = requests();
        auto first = ask(c.channel, c.token);
        ASSERT_FALSE(first) << c.name;
        EXPECT_EQ(first.error().message, c.want) << c.name;
        // Nothing was cached: the next call asks again.
        EXPECT_FALSE(ask(c.channel, c.token)) << c.name;
        EXPECT_EQ(requests(), before + 2) << c.name;
        for (const auto& [name, value] : c.switches.items()) standin.set_switch(name, nullptr);
    }

    standin.set_switch("scope_not_json", true);
    auto not_json = ask("c1");
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().message.starts_with("the mesh's answer was not JSON: ")) << not_json.error().message;
    standin.set_switch("scope_not_json", false);

    standin.set_switch("scope_status", 404);
    auto old_server = ask("c1", kToken, standin.url() + "/");
    ASSERT_FALSE(old_server);
    EXPECT_EQ(old_server.error().message,
              fmt::format("the mesh at {}/ does not serve /auth/token/service-access, so this daemon cannot establish "
                          "what a presented token is scoped to. Upgrade the mesh; granting on a liveness check alone "
                          "would accept any workspace token (provider-contract.md §9.4 P3)",
                          standin.url()));
}

TEST_F(MeshScope, RefusalIsAVerdictAndCached) {
    EXPECT_EQ(ask("c1", "never-issued"), scope(Kind::Refused));
    standin.set_switch("scope_status", 403);
    EXPECT_EQ(ask("c1"), scope(Kind::Refused));
    EXPECT_EQ(requests(), 2u);
    standin.set_switch("scope_status", nullptr);
    EXPECT_EQ(ask("c1"), scope(Kind::Refused));
    EXPECT_EQ(ask("c1", "never-issued"), scope(Kind::Refused));
    EXPECT_EQ(requests(), 2u);
}

TEST_F(MeshScope, ATransportFailureIsAnErrorAndNotCached) {
    const std::string dead = "http://127.0.0.1:1";
    EXPECT_FALSE(ask("c1", kToken, dead));
    EXPECT_EQ(token_scope_cache().size(), 0u);
}

TEST(TokenScopeCache, TrimsOnlyVerdictsThirtySecondsOld) {
    const MonotonicInstant t0{std::chrono::hours(1)};
    const auto key = [](size_t i) { return token_scope_key("https://vexil.example", "c1", fmt::format("t{}", i)); };
    const TokenScope verdict = scope(Kind::Confined, "u1", "w");

    TokenScopeCache aged;
    for (size_t i = 0; i < 4097; ++i) aged.store(key(i), t0, verdict);
    ASSERT_EQ(aged.size(), 4097u);
    aged.store(key(99'999), t0 + 30s, verdict);
    EXPECT_EQ(aged.size(), 1u);
    EXPECT_EQ(aged.lookup(key(99'999), t0 + 59s), verdict);
    EXPECT_EQ(aged.lookup(key(99'999), t0 + 60s), std::nullopt);

    // Within thirty seconds nothing is old enough to drop, however many there are.
    TokenScopeCache busy;
    for (size_t i = 0; i < 5000; ++i) busy.store(key(i), t0 + std::chrono::milliseconds(i * 5), verdict);
    EXPECT_EQ(busy.size(), 5000u);
    EXPECT_EQ(busy.lookup(key(0), t0 + 29'999ms), verdict);

    // Only the old part of a full cache goes: 29.999 s is still under thirty whole seconds.
    TokenScopeCache mixed;
    for (size_t i = 0; i < 4097; ++i) mixed.store(key(i), i % 2 ? t0 + 1ms : t0, verdict);
    mixed.store(key(99'999), t0 + 30'000ms, verdict);
    EXPECT_EQ(mixed.size(), 2048u + 1);
}

}  // namespace
}  // namespace tarn::mesh
