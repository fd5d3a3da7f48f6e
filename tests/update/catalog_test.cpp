// The catalog document, the catalog a manifest stands for, the rollback mark and the source fetch.
#include <gtest/gtest.h>

#include <limits>

#include "support/testing.hpp"
#include "update/trust/catalog.hpp"

namespace tarn::update {
namespace {

// Exercises the catalog from text to stored state: parsing, version order, deriving a catalog from
// a manifest, the highest accepted version on disk, and fetching a source. Parsing is lenient
// about single entries and strict about the catalog's own version and expiry, whose errors this
// helper turns into text for comparison. The stored mark normally just rises, with exceptions for
// a damaged file and for a mark too far ahead of the clock. Those checks run in sequence on one
// file, so each write depends on the state left before it. Versions are compared with the clock in
// seconds, while the time passed in is in milliseconds.
std::string parse_error(std::string_view payload) {
    auto r = catalog_parse(payload);
    return r ? "parsed" : catalog_trust_error(r.error());
}

TEST(ReleaseCatalog, ParsesWhatItCanUseAndSkipsTheRest) {
    auto cat = catalog_parse(R"({
      "catalog_version": 7, "valid_until": "2099-01-01T00:00:00Z",
      "channels": {"stable": {"connector": "0.3.0", "bad": 3}, "beta": "x"},
      "releases": [
        {"component": "connector"},
        {"component": "connector", "version": "0.3.0", "min_from": "",
         "artifacts": {"x86_64-linux": {"url": "u", "sha256": "s", "size": 10}, "arm": {"url": "u"}},
         "rollout": {"percent": 12.5, "not_before": "soon", "include": {"tags": ["a", 1]}}},
        {"component": "keplard", "version": "1", "severity": "critical", "rollout": {"percent": "50"}}
      ],
      "recalls": [{"component": "connector", "version": "0.2.0", "target": ""}, {"version": "1"}]
    })");
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->catalog_version, 7u);
    EXPECT_EQ(cat->valid_until, 4'070'908'800'000);
    // The "bad" entry is dropped because its version is a number, without losing the rest of the
    // channel.
    EXPECT_EQ(cat->channels["stable"], (std::map<std::string, std::string>{{"connector", "0.3.0"}}));
    // A channel that is not an object stays as an empty one. The contains test must come first,
    // because operator[] on a map would insert the key being looked for.
    EXPECT_TRUE(cat->channels.contains("beta") && cat->channels["beta"].empty());
    ASSERT_EQ(cat->releases.size(), 2u);  // the entry without a version is skipped
    const CatalogRelease& r = cat->releases[0];
    EXPECT_EQ(r.severity, "normal");
    // An empty min_from means no lower limit, the same as leaving it out.
    EXPECT_FALSE(r.min_from);
    EXPECT_EQ(r.percent, 12.5);
    // An unreadable start date holds the release back for good instead of opening it at once. A
    // missing date, checked on the second release, stays unset.
    EXPECT_EQ(r.not_before, std::numeric_limits<int64_t>::max());  // never starts
    EXPECT_EQ(r.include_tags, std::vector<std::string>{"a"});
    // The "arm" artifact has a url but no sha256 or size, so it is left out.
    ASSERT_EQ(r.artifacts.size(), 1u);
    EXPECT_EQ(r.artifacts.at("x86_64-linux").size, 10u);
    EXPECT_EQ(cat->releases[1].percent, 0);  // a percent written as text reaches nobody
    EXPECT_FALSE(cat->releases[1].not_before);
    ASSERT_EQ(cat->recalls.size(), 1u);
    // An empty target reads as no target. The other recall was skipped because it names no
    // component.
    EXPECT_FALSE(cat->recalls[0].target);

    // The first 39 characters are our own wording; what follows comes from the JSON parser and is
    // not pinned.
    EXPECT_EQ(parse_error("{").substr(0, 39), "malformed catalog: payload is not JSON:");
    EXPECT_EQ(parse_error(R"({"valid_until": "2099-01-01T00:00:00Z"})"),
              "malformed catalog: missing catalog_version (the rollback defence)");
    // A negative version is treated as missing, not converted to a huge unsigned number that would
    // become an unbeatable mark.
    EXPECT_EQ(parse_error(R"({"catalog_version": -1, "valid_until": "2099-01-01T00:00:00Z"})"),
              "malformed catalog: missing catalog_version (the rollback defence)");
    EXPECT_EQ(parse_error(R"({"catalog_version": 1})"), "malformed catalog: missing valid_until (the staleness defence)");
    EXPECT_EQ(parse_error(R"({"catalog_version": 1, "valid_until": "tomorrow"})"),
              "malformed catalog: valid_until tomorrow is not an RFC3339 UTC timestamp");
}

TEST(ReleaseCatalog, VersionOrder) {
    // Parts compare as numbers, so 10 beats 9. Missing parts count as zero, a suffix after a dash
    // is ignored, and outer blanks are trimmed.
    EXPECT_EQ(version_cmp("0.2.10", "0.2.9"), std::strong_ordering::greater);
    EXPECT_EQ(version_cmp("1", "1.0.0"), std::strong_ordering::equal);
    EXPECT_EQ(version_cmp("1.2.3-beta", "1.2.3"), std::strong_ordering::equal);
    EXPECT_EQ(version_cmp(" 1.9 ", "1.10"), std::strong_ordering::less);
}

TEST(ReleaseCatalog, FromManifest) {
    Manifest m;
    m.version = "0.4.0";
    m.commit = "abc";
    m.published_at = "2026-01-02T03:04:05.678Z";
    m.targets["x86_64-linux"] = {"tarn-x86_64-linux.tar.gz", "d1", 99};
    auto cat = catalog_from_manifest(m, R"({"rollout": {"percent": 100}, "recalls": [{"component": "c", "version": "1"}]})");
    // The publication time in whole seconds since 1970 serves as the version; the .678 is dropped.
    EXPECT_EQ(cat.catalog_version, 1'767'323'045u);
    EXPECT_FALSE(cat.valid_until);
    ASSERT_EQ(cat.releases.size(), 1u);
    EXPECT_EQ(cat.releases[0].severity, "");  // a manifest gets no "normal" default
    EXPECT_EQ(cat.releases[0].artifacts.at("x86_64-linux").url,
              std::string(kReleaseDownloadBase) + "/download/tarn-x86_64-linux.tar.gz");
    // The manifest text had no "channels", so stable is filled with the manifest's own version. An
    // explicit empty object, as below, is respected.
    EXPECT_EQ(cat.channels["stable"]["connector"], "0.4.0");
    EXPECT_EQ(cat.recalls.size(), 1u);

    // Without a publication date the derived version is 0.
    m.published_at = "";
    auto empty_channels = catalog_from_manifest(m, R"({"channels": {}})");
    EXPECT_TRUE(empty_channels.channels.empty());
    EXPECT_EQ(empty_channels.catalog_version, 0u);
}

TEST(ReleaseCatalog, StateOnlyRises) {
    test::TempDir dir;
    // This subdirectory has not been created yet: reading must cope with that, and the first write
    // has to make it.
    const auto home = dir / "home";
    EXPECT_EQ(catalog_state_highest(home), 0u);
    ASSERT_TRUE(catalog_state_write(home, 9, 0));
    // Version 0 is accepted and noted as the last one, but the highest stays 9. The time 1'000 ms
    // appears as one second past the epoch.
    ASSERT_TRUE(catalog_state_write(home, 0, 1'000));  // a derived catalog without a date
    EXPECT_EQ(catalog_state_highest(home), 9u);
    const Json state = *json_parse(test::read_file(home / "catalog-state.json"));
    EXPECT_EQ(json_compact(state), R"({"highestCatalogVersion":9,"lastAcceptedVersion":0,"lastCheck":"1970-01-01T00:00:01Z"})");
    EXPECT_EQ(test::mode_of(home / "catalog-state.json"), 0600u);

    test::write_file(home / "catalog-state.json", "not json");
    EXPECT_EQ(catalog_state_highest(home), 0u);  // a damaged mark never blocks an update

    // A mark more than a day past the clock (a manifest dated 2999 accepted by an earlier build) is
    // replaced by the next accepted version; one within the day still only rises.
    const int64_t now = 1'796'083'200'000;
    test::write_file(home / "catalog-state.json", R"({"highestCatalogVersion":32472144000})");
    EXPECT_TRUE(catalog_version_past_clock(32472144000, now));
    // This version is 100 seconds before now and far below the stored mark, yet it replaces it
    // because that mark is past the clock.
    ASSERT_TRUE(catalog_state_write(home, 1'796'083'100, now));
    EXPECT_EQ(catalog_state_highest(home), 1'796'083'100u);
    // Exactly one day ahead is still allowed; the limit itself is included.
    EXPECT_FALSE(catalog_version_past_clock(1'796'083'200 + 86'400, now));
    ASSERT_TRUE(catalog_state_write(home, 1'796'083'200 + 86'400, now));
    // A lower version is no error: the write succeeds and the mark keeps its value.
    ASSERT_TRUE(catalog_state_write(home, 5, now));
    EXPECT_EQ(catalog_state_highest(home), 1'796'083'200u + 86'400);
    // Nor is such a version ever stored as the floor, whoever would record it.
    const std::string before = test::read_file(home / "catalog-state.json");
    // The write reports failure and leaves the file as it was, byte for byte.
    EXPECT_FALSE(catalog_state_write(home, 32472144000, now));
    EXPECT_EQ(test::read_file(home / "catalog-state.json"), before);
}

TEST(ReleaseCatalog, SourceFetchReadsFilesByPrefixExactly) {
    test::TempDir dir;
    test::write_file(dir / "cat.env", "body");
    EXPECT_EQ(test::run(catalog_source_fetch("file://" + (dir / "cat.env").string())), "body");
    EXPECT_EQ(test::run(catalog_source_fetch((dir / "cat.env").string())), "body");
    // Upper case is no scheme: the whole text is a path, which does not exist.
    auto upper = test::run(catalog_source_fetch("FILE://" + (dir / "cat.env").string()));
    ASSERT_FALSE(upper);
    EXPECT_NE(upper.error().message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace tarn::update
