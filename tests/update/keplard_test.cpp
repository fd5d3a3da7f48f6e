#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/testing.hpp"
#include "update/rescue/keplard.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(KeplardRefetch, OnlyThisBuildsStampKeepsTheCache) {
    struct Case {
        bool usable;
        std::optional<std::string> stamp;
        std::optional<std::string> reason;
    } cases[] = {
        {false, "c1", "nothing is cached here yet"},
        {true, std::nullopt, "the cached keplard carries no connector stamp, so nothing knows how old it is (#0495)"},
        {true, "c1", std::nullopt},
        {true, "c0", "the cached keplard was fetched by connector c0, this one is c1 — the keplard rides the "
                     "connector's update plane (#0495)"},
    };
    for (const Case& c : cases) EXPECT_EQ(keplard_refetch_reason(c.usable, c.stamp, "c1"), c.reason);
}

TEST(KeplardTrust, OnlyAPinDownloads) {
    using K = ManifestOutcome::Kind;
    struct Case {
        K kind;
        bool trusted;
        KeplardTrust::Kind want;
        std::string_view starts;
    } cases[] = {
        {K::Pinned, false, KeplardTrust::Kind::Pin, "abc"},
        {K::Refused, false, KeplardTrust::Kind::Refuse, "the keplard manifest was REFUSED, not merely missing: t. "},
        {K::Refused, true, KeplardTrust::Kind::Refuse, "the keplard manifest was REFUSED, not merely missing: t. "},
        {K::NotPublished, true, KeplardTrust::Kind::Refuse, "a signed keplard manifest HAS verified for this home before, and now: t. "},
        {K::NoKeys, true, KeplardTrust::Kind::Refuse, "a signed keplard manifest HAS verified"},
        // A home that never verified a manifest must not take bytes nobody vouches for either: a
        // door runs with the machine's token, and a 500 or a missing signature is no vouching.
        {K::NotPublished, false, KeplardTrust::Kind::Refuse, "the keplard manifest could not be verified: t. Refusing"},
        {K::Indeterminate, false, KeplardTrust::Kind::Refuse, "the keplard manifest could not be verified: t. "},
        {K::NoKeys, false, KeplardTrust::Kind::Refuse, "the keplard manifest could not be verified: t. "},
    };
    for (const Case& c : cases) {
        const KeplardTrust t = keplard_trust_decision({c.kind, c.kind == K::Pinned ? "abc" : "t"}, c.trusted);
        EXPECT_EQ(t.kind, c.want) << c.starts;
        EXPECT_TRUE(t.text.starts_with(c.starts)) << t.text;
    }
}

// A cached companion that answers -version, and accepts the probes `flags` names.
void plant_cached_keplard(const fs::path& home, std::string_view stamp) {
    fs::create_directories(home / "bin");
    write_file(home / "bin" / "keplard",
               "#!/bin/sh\nif [ \"$1\" = -version ]; then echo 'keplard 1.0'; exit 0; fi\n"
               "[ \"$1\" = -machine-id ] && exit 0\nexit 2\n");
    ::chmod((home / "bin" / "keplard").c_str(), 0700);
    if (!stamp.empty()) write_file(home / "bin" / "keplard.stamp", std::string(stamp) + "\nkeplard 1.0\n");
}

TEST(KeplardAcquire, AStampedCacheIsUsedAndAnUnverifiableFetchKeepsIt) {
    TempDir d;
    // Port 1 on loopback refuses: a step that reached the network would fail, not hang.
    const std::string base = "http://127.0.0.1:1/";
    plant_cached_keplard(d.path(), "c1");
    auto kept = test::run(keplard_acquire_with(d.path(), base, "c1", {}));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->path, d / "bin" / "keplard");
    EXPECT_TRUE(kept->caps.takes_machine_id);
    EXPECT_FALSE(kept->caps.takes_guard);

    // Another build's copy with no way to verify a new one: the old copy stays in use, untouched.
    plant_cached_keplard(d.path(), "c0");
    auto fallback = test::run(keplard_acquire_with(d.path(), base, "c1", {}));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(read_file(d / "bin" / "keplard.stamp"), "c0\nkeplard 1.0\n");
    EXPECT_FALSE(fs::exists(d / "bin" / "keplard.trust"));

    // Nothing cached: the refusal is the failure.
    TempDir empty;
    auto none = test::run(keplard_acquire_with(empty.path(), base, "c1", {}));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with("the keplard manifest could not be verified: this build pins NO "
                                                 "release keys"))
        << none.error().message;
    EXPECT_FALSE(fs::exists(empty / "bin"));
}

}  // namespace
}  // namespace tarn::update
