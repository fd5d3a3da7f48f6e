// The daemon's runtime probe against tests/standins/fake_docker.py: it asks again at once when the
// image setting changes and otherwise only every 30th tick, never pulls, and moves the change
// counter only when its report changed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "sandbox/docker_fixture.hpp"
#include "sandbox/upkeep/readiness.hpp"
#include "sandbox/upkeep/runtimeprobe.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

using test::ScopedEnv;

const std::string kNoImageReason = "sandbox config: " + std::string(kNoDefaultImage);

// The engine calls but those of the engine's state, which the probe sends ahead of a start on a
// machine set up for sandboxes, on their own time.
size_t image_asks(const FakeDocker& fake) {
    size_t n = 0;
    for (const auto& c : fake.calls()) n += c["argv"][0] != "info";
    return n;
}

TEST(SandboxRuntimeProbe, ReportsChangeTheCounterOnlyWhenTheyChange) {
    FakeDocker fake(R"({"containers": [], "images": ["img:1"]})");
    ScopedEnv image("TARN_SANDBOX_IMAGE", std::nullopt);
    // An engine of this test's own: what another test's engine answered is not this one's.
    ScopedEnv host("DOCKER_HOST", "unix://" + (fake.root / "engine.sock").string());
    SandboxStatusCell cell;
    SandboxProbeState state;

    // No image: unavailable with the configuration's reason, and the runtime is not asked.
    EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
    EXPECT_EQ(cell.changes(), 1u);
    EXPECT_EQ(cell.sandbox()->dump(),
              Json({{"available", false}, {"reason", kNoImageReason}, {"image", nullptr}, {"method", "docker"}}).dump());
    EXPECT_TRUE(fake.calls().empty());
    for (int i = 1; i < 29; ++i) EXPECT_FALSE(test::run(sandbox_probe_tick(state, cell))) << i;

    // A setting that changes is probed at the very next tick; an absent image is never pulled.
    ScopedEnv absent("TARN_SANDBOX_IMAGE", "img:2");
    EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
    EXPECT_EQ(cell.changes(), 2u);
    EXPECT_EQ((*cell.sandbox())["image"], "img:2");
    EXPECT_NE((*cell.sandbox())["reason"].get<std::string>().find("not present locally"), std::string::npos);
    EXPECT_FALSE(fake.journalled("pull"));

    // The same image written to sandbox.json instead changes the inputs, not the report.
    {
        ScopedEnv unset("TARN_SANDBOX_IMAGE", std::nullopt);
        std::filesystem::create_directories(fake.home);
        test::write_file(fake.home / "sandbox.json", R"({"image": "img:2"})");
        EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
        EXPECT_EQ(cell.changes(), 2u);
    }

    // Present: available with the probe's limits; unchanged ticks leave the counter alone, even
    // the 30th, which asks the runtime again and gets the same answer.
    ScopedEnv present("TARN_SANDBOX_IMAGE", "img:1");
    EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
    EXPECT_EQ(cell.changes(), 3u);
    const Json available = *cell.sandbox();
    EXPECT_EQ(available["available"], true);
    EXPECT_EQ(available["image"], "img:1");
    EXPECT_EQ(available["defaultLimits"].dump(), R"({"memory":"4g","pidsLimit":128})");
    EXPECT_EQ(available["lifetime"].dump(),
              R"({"imageRetentionDays":14,"scratchRetentionDays":30,"trackedImages":0,"inspect":"tarn sandbox lifetime"})");
    // A machine that can run sandboxes has what its engine keeps asked too.
    EXPECT_TRUE(test::wait_until([&] { return fake.journalled("info"); }));
    const size_t calls = image_asks(fake);
    for (int i = 1; i < 30; ++i) EXPECT_FALSE(test::run(sandbox_probe_tick(state, cell))) << i;
    EXPECT_EQ(image_asks(fake), calls);
    EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
    EXPECT_GT(image_asks(fake), calls);
    EXPECT_EQ(cell.changes(), 3u);
}

// Without a default image, the sessions that ran sandboxed here (their scratch still kept) are what
// says the machine is set up for sandboxes; the reserved folders beside them say nothing.
TEST(SandboxRuntimeProbe, ASessionsScratchOnRecordHasTheEnginesStateAskedAhead) {
    FakeDocker fake(R"({"containers": [], "images": ["img:1"]})");
    ScopedEnv image("TARN_SANDBOX_IMAGE", std::nullopt);
    ScopedEnv path("PATH", fake.bin.string());
    ScopedEnv host("DOCKER_HOST", "unix://" + (fake.root / "engine.sock").string());
    for (const char* reserved : {"_proxy", "_hold", "doctor"})
        std::filesystem::create_directories(fake.home / "sandboxes" / reserved);
    SandboxStatusCell cell;
    {
        SandboxProbeState state;
        EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(fake.calls().empty());
    }
    std::filesystem::create_directories(fake.home / "sandboxes" / "s-1" / "workspace");
    SandboxProbeState state;
    EXPECT_TRUE(test::run(sandbox_probe_tick(state, cell)));
    EXPECT_TRUE(test::wait_until([&] { return fake.journalled("info"); }));
    EXPECT_EQ(image_asks(fake), 0u) << "no image is looked at without one set";
}

TEST(SandboxRuntimeProbe, LimitsOfZeroAreReportedAsNone) {
    SandboxSpec wanted;
    wanted.image = "i";
    wanted.memory = "0";
    wanted.pidsLimit = 0;
    const Json report = sandbox_report_available(wanted, 2);
    EXPECT_EQ(report["defaultLimits"].dump(), R"({"memory":null,"pidsLimit":null})");
    EXPECT_EQ(report["lifetime"]["trackedImages"], 2);
}

}  // namespace
}  // namespace tarn::hosting
