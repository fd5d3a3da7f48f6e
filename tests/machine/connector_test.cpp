// The build status against a release manifest: version order and the upgrade decision by tree
// and commit.
#include <gtest/gtest.h>

#include "machine/connector.hpp"

namespace tarn::machine {
namespace {

TEST(ConnectorVersion, ComparesNumberListsWithPrefixLower) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::less},
        {"1.2.0", "1.2.0", std::strong_ordering::equal},
        {"v1.2", "1.2", std::strong_ordering::greater},  // "v1" is skipped: [2] against [1, 2]
        {"1.2.3-rc1", "1.2.3", std::strong_ordering::equal},  // "rc1" skipped
        {"1.2.3-4", "1.2.3", std::strong_ordering::greater},
        {"2x.0", "2.0", std::strong_ordering::equal},
        {"", "0", std::strong_ordering::less},
    };
    for (const Case& c : cases) EXPECT_EQ(version_order(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ConnectorStatus, UpgradeDecisionByTreeCommitAndVersion) {
    const RunningBuild cur{"1.4.0", std::string(40, 'a'), std::string(40, 't')};
    struct Case {
        const char* version;
        const char* commit;
        std::optional<std::string> tree;
        bool upgrade;
        bool same_connector;
    };
    const std::string other_commit(40, 'b');
    const Case cases[] = {
        {"1.4.0", other_commit.c_str(), std::string(40, 't'), false, true},   // same tree, other commit
        {"1.4.0", cur.commit.c_str(), std::string(40, 't'), false, false},    // the very build
        {"1.4.0", other_commit.c_str(), std::string(40, 'u'), true, false},   // other tree, same version
        {"1.3.9", other_commit.c_str(), std::string(40, 'u'), false, false},  // other tree, older
        {"9.0.0", cur.commit.c_str(), std::nullopt, false, false},            // no tree, same commit
        {"1.4.1", other_commit.c_str(), std::nullopt, true, false},           // no tree, newer
        {"1.4.0", other_commit.c_str(), std::string("unknown"), false, false},
    };
    for (const Case& c : cases) {
        ReleaseManifest m{c.version, c.commit, c.tree, Json::object()};
        Json v = connector_status_view(cur, m);
        EXPECT_EQ(v["upgradeAvailable"], c.upgrade) << c.version << " " << c.tree.value_or("-");
        EXPECT_EQ(v["sameConnectorDifferentBuild"], c.same_connector) << c.version;
    }
    Json none = connector_status_view(cur, std::nullopt);
    EXPECT_EQ(none.dump(), Json::parse(R"({"current":{"version":"1.4.0","commit":")" + cur.commit +
                                       R"(","connectorTree":")" + cur.connector_tree +
                                       R"("},"latest":null,"upgradeAvailable":false,"target":")" + build_target() +
                                       R"(","manifestUnavailable":true})")
                               .dump());
}

TEST(ConnectorStatus, ManifestNeedsVersionAndCommit) {
    EXPECT_FALSE(release_manifest_parse(Json::parse(R"({"version":"1"})")));
    EXPECT_FALSE(release_manifest_parse(Json::parse(R"([1])")));
    auto m = release_manifest_parse(Json::parse(R"({"version":"1","commit":"c","connector_tree":5})"));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->connector_tree);
}

}  // namespace
}  // namespace tarn::machine
