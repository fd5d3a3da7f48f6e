// Which archive of a manifest this machine takes, and whether installing a release is allowed.
#include <gtest/gtest.h>

#include "update/upgrade/download.hpp"

namespace tarn::update {
namespace {

Manifest manifest_with(std::initializer_list<std::string> triples) {
    Manifest m;
    m.version = "1.2.10";
    m.commit = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    for (const std::string& t : triples) m.targets[t] = TargetEntry{t + ".tar.gz", std::string(64, 'a'), {}};
    return m;
}

TEST(ReleaseDownload, ArchiveChoiceFallsBackToMuslAndListsWhatThereIs) {
    auto exact = release_target_archive(manifest_with({"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-musl"}),
                                        "x86_64-unknown-linux-gnu");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->archive, "x86_64-unknown-linux-gnu.tar.gz");
    auto musl = release_target_archive(manifest_with({"x86_64-unknown-linux-musl"}), "x86_64-unknown-linux-gnu");
    ASSERT_TRUE(musl);
    EXPECT_EQ(musl->archive, "x86_64-unknown-linux-musl.tar.gz");
    auto none = release_target_archive(manifest_with({"x86_64-unknown-linux-musl", "aarch64-apple-darwin"}),
                                       "aarch64-unknown-linux-gnu");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "release manifest has no archive for this machine's target "
                                    "'aarch64-unknown-linux-gnu' (have: aarch64-apple-darwin, x86_64-unknown-linux-musl)");
    // Only a glibc triple may take the static build.
    EXPECT_FALSE(release_target_archive(manifest_with({"aarch64-unknown-linux-musl"}), "aarch64-apple-darwin"));
}

TEST(ReleaseDownload, InstallDecisionTable) {
    using K = InstallDecision::Kind;
    const std::string a(40, 'a'), b(40, 'b');
    struct Case {
        std::string running_commit, running_version, target_commit, target_version;
        bool allow;
        K kind;
        bool downgrade;
    };
    const Case cases[] = {
        {a, "1.0", a, "2.0", false, K::AlreadyOn, false},
        {"", "1.0", "", "1.0", false, K::Proceed, false},  // an unknown running commit is never "already on"
        {a, "1.2.9", b, "1.2.10", false, K::Proceed, false},
        {a, "1.3.0.1", b, "1.3", false, K::Downgrade, false},
        {a, "1.3.0.1", b, "1.3", true, K::Proceed, true},
        {a, "2.0", b, "1.9", false, K::Downgrade, false},
    };
    for (const Case& c : cases) {
        const InstallDecision d =
            install_decision(c.running_commit, c.running_version, c.target_commit, c.target_version, c.allow);
        EXPECT_EQ(d.kind, c.kind) << c.running_version << " -> " << c.target_version;
        EXPECT_EQ(d.downgrade, c.downgrade) << c.running_version << " -> " << c.target_version;
    }
}

}  // namespace
}  // namespace tarn::update
