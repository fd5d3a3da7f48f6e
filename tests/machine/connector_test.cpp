// The build status against a release manifest: the upgrade decision by tree and commit.
#include <gtest/gtest.h>

#include "machine/methods/connector.hpp"

namespace tarn::machine {
namespace {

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
        update::Manifest m;
        m.version = c.version;
        m.commit = c.commit;
        m.connector_tree = c.tree;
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

}  // namespace
}  // namespace tarn::machine
