// Whether the machine's default image can be used, against tests/standins/fake_docker.py: no
// default (or a blank one) asks the runtime nothing, a present one gives the probe sandbox, and a
// missing runtime is told apart from the configuration.
#include <gtest/gtest.h>

#include "sandbox/docker_fixture.hpp"
#include "sandbox/upkeep/readiness.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(SandboxReadiness, NoDefaultAsksNothingAndAPresentDefaultGivesTheProbeSandbox) {
    FakeDocker fake(R"({"containers": [], "images": ["img:1"]})");
    for (const char* blank : {"", "   "}) {
        ScopedEnv image("TARN_SANDBOX_IMAGE", blank);
        auto ready = test::run(default_image_readiness(true));
        ASSERT_FALSE(ready) << blank;
        EXPECT_EQ(ready.error().kind, SandboxError::Kind::config);
        EXPECT_EQ(sandbox_error_text(ready.error()), ("sandbox config: " + std::string(kNoDefaultImage)));
    }
    EXPECT_TRUE(fake.calls().empty());

    ScopedEnv image("TARN_SANDBOX_IMAGE", " img:1 ");
    auto ready = test::run(default_image_readiness(false));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->image, "img:1");
    EXPECT_EQ(ready->network.kind, SandboxNetwork::Kind::proxy);
    EXPECT_EQ(ready->pidsLimit, 128u);
    EXPECT_EQ(ready->memory, "4g");

    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    auto missing = test::run(default_image_readiness(true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SandboxError::Kind::runtime_not_installed);
}

}  // namespace
}  // namespace tarn::hosting
