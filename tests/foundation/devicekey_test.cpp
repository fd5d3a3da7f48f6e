// This machine's device key as the link readers take it: read once per state directory, on the
// blocking pool, and kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/credentials/keywrap.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

TEST(DeviceKeyCache, ReadOncePerStateDirectory) {
    test::TempDir a, b;
    // Made here: a key made on a pool thread leaves that thread's random state to its exit, which
    // the leak check at the end of the test program may not wait for.
    auto on_disk = device_identity_key_at(a.path());
    auto other_on_disk = device_identity_key_at(b.path());
    ASSERT_TRUE(on_disk && other_on_disk);
    Bytes first;
    {
        test::ScopedEnv home("TARN_HOME", a.path().string());
        auto key = test::run(device_identity_key_cached());
        ASSERT_TRUE(key) << key.error().message;
        first = device_public_key(*key);
        EXPECT_EQ(device_public_key(*on_disk), first);
        // Kept: the file is not read again.
        std::filesystem::remove(a / "device-identity.key");
        auto again = test::run(device_identity_key_cached());
        ASSERT_TRUE(again);
        EXPECT_EQ(device_public_key(*again), first);
    }
    test::ScopedEnv home("TARN_HOME", b.path().string());
    auto other = test::run(device_identity_key_cached());
    ASSERT_TRUE(other);
    EXPECT_EQ(device_public_key(*other), device_public_key(*other_on_disk));
    EXPECT_NE(device_public_key(*other), first);
}

}  // namespace
}  // namespace tarn
