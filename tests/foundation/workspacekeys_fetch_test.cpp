#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/text.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// This device's fingerprint is kept for the life of the process, so every test of the suite
// shares one state directory (and so one device key); each has its own server.
class WorkspaceKeysFetch : public ::testing::Test {
protected:
    static inline test::TempDir* shared = nullptr;
    static void SetUpTestSuite() { shared = new test::TempDir(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    WorkspaceKeysFetch() { workspace_keys_cache_forget("ws-a"); }

    test::ScopedEnv env{"TARN_HOME", shared->path().string()};
    test::Standin standin;
    DevicePrivateKey device = *device_identity_key();

    std::string device_hex() { return hex_lower(device.public_key); }
    WorkspaceContext ctx() { return {standin.url(), "at-x", "ws-a"}; }
    KeyringResult fetch(std::optional<uint64_t> epoch = std::nullopt) {
        return test::run(workspace_keys_fetch(ctx(), epoch));
    }
    size_t requests() {
        size_t n = 0;
        for (const Json& e : standin.journal()) n += json_str(e, "path") == "/auth/workspace-keys/get";
        return n;
    }
    static Bytes expected_key(const std::string& ws, uint64_t epoch) {
        std::string text = fmt::format("{}:{}", ws, epoch);
        Bytes out(32);
        SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
        return out;
    }
};

TEST_F(WorkspaceKeysFetch, FetchesUnwrapsAndKeepsAKeyringHoldingThisDevicesWrap) {
    ASSERT_EQ(device_fingerprint(), key_fingerprint(device.public_key));
    standin.set_switch("wk_devices", Json::array({device_hex()}));
    standin.set_switch("wk_epoch", 2);
    standin.set_switch("wk_epochs", Json::array({1, 2}));
    auto ring = fetch();
    ASSERT_TRUE(ring) << ring.error().message;
    EXPECT_EQ(ring->epoch, 2u);
    ASSERT_EQ(ring->epochs.size(), 2u);
    for (uint64_t e : {1u, 2u}) {
        auto key = workspace_key_unwrap("ws-a", e, ring->epochs.at(e), device);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(Bytes(key->begin(), key->end()), expected_key("ws-a", e));
    }
    // Bound to its workspace.
    auto other = workspace_key_unwrap("ws-b", 2, ring->epochs.at(2), device);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, WorkspaceKeyErrorKind::Unwrap);

    // The request: bearer token, {"workspace_id"}.
    Json entry = standin.journal().back();
    EXPECT_EQ(json_str(entry, "text"), R"({"workspace_id":"ws-a"})");
    bool bearer = false;
    for (const Json& h : entry["headers"])
        bearer |= to_lower_ascii(h[0].get<std::string>()) == "authorization" && h[1] == "Bearer at-x";
    EXPECT_TRUE(bearer);

    // However old, it serves every epoch it holds this device's wrap for.
    workspace_keys_cache_backdate("ws-a", std::chrono::hours(5));
    EXPECT_EQ(fetch().value_or(WorkspaceKeyring{}), *ring);
    EXPECT_EQ(fetch(1).value_or(WorkspaceKeyring{}), *ring);
    EXPECT_EQ(requests(), 1u);
    // An epoch it lacks is fetched again once it is 2 seconds old.
    standin.set_switch("wk_epochs", Json::array({1, 2, 3}));
    auto refetched = fetch(3);
    ASSERT_TRUE(refetched);
    EXPECT_EQ(refetched->epochs.size(), 3u);
    EXPECT_EQ(requests(), 2u);
}

TEST_F(WorkspaceKeysFetch, WithoutThisDevicesWrapItIsKeptUnderTwoSeconds) {
    standin.set_switch("wk_devices", Json::array({hex_lower(device_key_generate().public_key)}));
    standin.set_switch("wk_top_level", true);
    auto ring = fetch();
    ASSERT_TRUE(ring) << ring.error().message;
    ASSERT_EQ(ring->epochs.at(1).size(), 1u);  // from the top-level wraps
    EXPECT_FALSE(ring->epochs.at(1).contains(*device_fingerprint()));

    workspace_keys_cache_backdate("ws-a", milliseconds(1500));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(requests(), 1u);
    workspace_keys_cache_backdate("ws-a", milliseconds(500));
    // Granted meanwhile: the next fetch finds this device's wrap.
    standin.set_switch("wk_devices", Json::array({device_hex()}));
    auto granted = fetch();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->epochs.at(1).contains(*device_fingerprint()));
    EXPECT_EQ(requests(), 2u);
}

TEST_F(WorkspaceKeysFetch, AnHttpErrorIsReturnedAndTheCacheLeftAlone) {
    standin.set_switch("wk_devices", Json::array({hex_lower(device_key_generate().public_key)}));
    auto ring = fetch();
    ASSERT_TRUE(ring);
    workspace_keys_cache_backdate("ws-a", milliseconds(2000));
    standin.set_switch("wk_status", 503);
    auto failed = fetch();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().http);
    EXPECT_EQ(failed.error().http->status, 503);
    EXPECT_EQ(failed.error().message, "HTTP 503: keyring unavailable");
    // Still the old, aged entry: the next call asks again.
    standin.set_switch("wk_status", nullptr);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(requests(), 3u);
    // Forgotten: asked again at once.
    workspace_keys_cache_forget("ws-a");
    ASSERT_TRUE(fetch());
    EXPECT_EQ(requests(), 4u);
}

}  // namespace
}  // namespace tarn
