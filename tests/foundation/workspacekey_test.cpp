#include <gtest/gtest.h>

#include "foundation/e2e.hpp"
#include "base/text.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

TEST(WorkspaceKeyring, ReadsEpochsAndTopLevelWraps) {
    auto ring = [](const char* text) { return workspace_keyring_from_json(*json_parse(text)); };
    // `epochs` provides epoch 3, so the top-level wraps are not used.
    auto a = ring(R"({"epoch":3,"epochs":{"3":{"fp1":"A","fp2":7,"fp0":"B"},"x3":{"q":"r"},"-1":{"q":"r"},"4":"no"},
                      "wraps":{"fp9":"Z"}})");
    EXPECT_EQ(a.epoch, 3u);
    ASSERT_EQ(a.epochs.size(), 1u);
    EXPECT_EQ(a.epochs.at(3), (EpochWraps{{"fp0", "B"}, {"fp1", "A"}}));
    // With epoch 4, the top-level wraps become epoch 4's.
    auto b = ring(R"({"epoch":4,"epochs":{"3":{"fp1":"A"}},"wraps":{"fp9":"Z","n":1}})");
    EXPECT_EQ(b.epochs.at(4), (EpochWraps{{"fp9", "Z"}}));
    EXPECT_EQ(b.epochs.at(3), (EpochWraps{{"fp1", "A"}}));
    ASSERT_NE(keyring_epoch_get(b.epochs, 4), nullptr);
    EXPECT_EQ(keyring_epoch_get(b.epochs, 5), nullptr);
    // A later member for the same epoch replaces an earlier one; no epoch reads as 0.
    auto c = ring(R"({"epochs":{"2":{"a":"1"},"02":{"b":"2"},"18446744073709551616":{"c":"3"}}})");
    EXPECT_EQ(c.epoch, 0u);
    EXPECT_EQ(c.epochs.at(2), (EpochWraps{{"b", "2"}}));
    EXPECT_EQ(c.epochs.size(), 1u);
}

TEST(WorkspaceKeyring, UnwrapsTheWrapMadeForThisDevice) {
    DevicePrivateKey device = device_key_generate();
    const std::string fp = key_fingerprint(device.public_key);
    const Bytes key = random_bytes(32);
    // A wrap made by the other implementation, as the server would hold it.
    auto made = test::run_process({"/usr/bin/python3", test::source_dir() + "/tests/standins/e2e_box.py", "wrap",
                                   hex_lower(device.public_key), workspace_key_context("ws-a", 7), hex_lower(key)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string wrap_b64 = base64_encode(*hex_decode(trim(made.out)));

    EpochWraps wraps{{fp, wrap_b64}, {"0000-other", "AAAA"}};
    auto got = workspace_key_unwrap("ws-a", 7, wraps, device);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Bytes(got->begin(), got->end()), key);

    // The wrap is bound to its workspace and epoch.
    for (auto [ws, epoch] : {std::pair{"ws-b", 7}, std::pair{"ws-a", 8}}) {
        auto other = workspace_key_unwrap(ws, epoch, wraps, device);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message(), "unwrap failed (wrong device, wrong context, or tampered blob)");
    }
    // An unwrap once made answers for that wrap only: a wrap replaced under the same epoch opens to
    // its own key, and a tampered one fails, however often the first was opened before.
    EXPECT_TRUE(workspace_key_unwrap("ws-a", 7, wraps, device));
    const Bytes rotated = random_bytes(32);
    auto remade = test::run_process({"/usr/bin/python3", test::source_dir() + "/tests/standins/e2e_box.py", "wrap",
                                     hex_lower(device.public_key), workspace_key_context("ws-a", 7),
                                     hex_lower(rotated)});
    ASSERT_EQ(remade.exit_code, 0) << remade.err;
    auto replaced = workspace_key_unwrap("ws-a", 7, EpochWraps{{fp, base64_encode(*hex_decode(trim(remade.out)))}},
                                         device);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(Bytes(replaced->begin(), replaced->end()), rotated);
    Bytes tampered = *hex_decode(trim(made.out));
    tampered.back() ^= 1;
    auto broken = workspace_key_unwrap("ws-a", 7, EpochWraps{{fp, base64_encode(tampered)}}, device);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, WorkspaceKeyErrorKind::Unwrap);
    // Another device handed the first device's wrap opens nothing, though that wrap was opened before.
    DevicePrivateKey stranger = device_key_generate();
    auto foreign =
        workspace_key_unwrap("ws-a", 7, EpochWraps{{key_fingerprint(stranger.public_key), wrap_b64}}, stranger);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, WorkspaceKeyErrorKind::Unwrap);

    auto none = workspace_key_unwrap("ws-a", 7, EpochWraps{{"0000-other", wrap_b64}}, device);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, WorkspaceKeyErrorKind::NoWrap);
    EXPECT_EQ(none.error().fingerprint, fp);
    auto bad = workspace_key_unwrap("ws-a", 7, EpochWraps{{fp, "not*base64"}}, device);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("not valid base64: ")) << bad.error().message();
}

}  // namespace
}  // namespace tarn
