// Where a lent machine keeps its temporary home and how it reaches the workspace to leave it.
#include <gtest/gtest.h>

#include "account/lending/lend.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::ScopedEnv;

TEST(Lend, HomeSitsInTheTemporaryDirectoryNamedByPid) {
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(lend_home_path(4242), std::filesystem::path("/var/tmp/tarn-contrib-4242"));
}

TEST(Lend, MeshUrlSwapsTheSchemeAndCarriesNoWorkspaceLabel) {
    struct Case {
        const char* server;
        const char* want;
    } cases[] = {
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
        {"https://vexil.dev", "wss://vexil.dev/ws"},
        // Only the scheme changes: an "http" later in the address is part of the host or path.
        {"https://http.example/base", "wss://http.example/base/ws"},
    };
    for (const Case& c : cases) EXPECT_EQ(lend_mesh_url(c.server), c.want) << c.server;
}

}  // namespace
}  // namespace tarn::account
