// Migration markers: what a store says was copied, merged across runs, and what reads as none.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "skills/bundleio.hpp"
#include "skills/legacy.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::TempDir;

SessionImportResult result_of(std::string sid, std::string status, uint64_t messages = 3) {
    SessionImportResult r;
    r.sid = std::move(sid);
    r.status = std::move(status);
    r.messages_total = messages;
    r.sha256 = "h-" + r.sid + "-" + std::to_string(messages);
    return r;
}

std::vector<std::string> marker_sids(const fs::path& store) {
    std::vector<std::string> sids;
    if (auto m = migration_marker_read(store))
        for (const MarkerSession& s : m->sessions) sids.push_back(s.sid);
    return sids;
}

TEST(MigrationMarker, MergesEarlierRunsSortsByBytesAndListsOnlyCopiedSessions) {
    TempDir dir;
    const fs::path store = dir / ".quarn", other = dir / "p2" / ".quarn", untouched = dir / "p3" / ".quarn";
    for (const fs::path& p : {store, other, untouched}) fs::create_directories(p);
    test::write_file(store / "MIGRATED-TO-TARNKIT.json",
                     R"({"version":1,"migratedAt":5,"workspace":"old-ws","machineId":"old-m",
                         "sessions":[{"sid":"c","messages":9,"sha256":"x"},{"sid":"a","messages":1,"sha256":"stale"},
                                     {"messages":4}]})");
    test::write_file(untouched / "MIGRATED-TO-TARNKIT.json", R"({"workspace":"kept"})");
    std::vector<MigrationEntry> entries;
    for (const char* sid : {"b", "B", "a", "gone", "dry"}) entries.push_back({store / sid, store, {}});
    entries.push_back({other / "refused", other, {}});
    entries.push_back({untouched / "filtered", untouched, {}});
    const std::vector<SessionImportResult> results = {
        result_of("b", "imported"),         result_of("B", "skipped-existing"), result_of("a", "refused"),
        result_of("a", "imported", 7),  // the later result for an id wins
        result_of("dry", "dry-run"),        result_of("refused", "refused"),   result_of("filtered", "skipped-filtered"),
    };
    EXPECT_TRUE(migration_markers_write(entries, results, "ws-1", "m1").empty());

    const Json written = J(test::read_file(store / "MIGRATED-TO-TARNKIT.json").c_str());
    EXPECT_EQ(test::keys_of(written),
              (std::vector<std::string>{"version", "migratedAt", "workspace", "machineId", "sessions", "note"}));
    EXPECT_EQ(written["workspace"], "ws-1");
    EXPECT_EQ(written["machineId"], "m1");
    EXPECT_GT(written["migratedAt"].get<uint64_t>(), 5u);
    EXPECT_EQ(written["note"], kMarkerNote);
    // Capitals sort first; the earlier marker's `c` stays, its stale `a` gives way to this run's.
    EXPECT_EQ(json_compact(written["sessions"]),
              R"([{"sid":"B","messages":3,"sha256":"h-B-3"},{"sid":"a","messages":7,"sha256":"h-a-7"},)"
              R"({"sid":"b","messages":3,"sha256":"h-b-3"},{"sid":"c","messages":9,"sha256":"x"}])");
    // No copied session: no marker made, and an existing one left exactly as it was.
    EXPECT_FALSE(fs::exists(other / "MIGRATED-TO-TARNKIT.json"));
    EXPECT_EQ(test::read_file(untouched / "MIGRATED-TO-TARNKIT.json"), R"({"workspace":"kept"})");
}

TEST(MigrationMarker, ReadsOnlyAMarkerThatNamesItsWorkspace) {
    TempDir dir;
    const fs::path store = dir / ".quarn";
    fs::create_directories(store);
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> sids;
    };
    const Case cases[] = {
        {R"({"workspace":"w","migratedAt":-1,"sessions":[{"sid":"x","messages":-2},{"sid":3},"y"]})",
         std::vector<std::string>{"x"}},
        {R"({"workspace":"w","sessions":{"sid":"x"}})", std::vector<std::string>{}},
        {R"({"sessions":[{"sid":"x"}]})", std::nullopt},
        {R"({"workspace":7})", std::nullopt},
        {R"({"workspace":"w")", std::nullopt},  // cut short
    };
    for (const Case& c : cases) {
        test::write_file(store / "MIGRATED-TO-TARNKIT.json", c.text);
        const auto m = migration_marker_read(store);
        ASSERT_EQ(m.has_value(), c.sids.has_value()) << c.text;
        if (!m) continue;
        EXPECT_EQ(marker_sids(store), *c.sids) << c.text;
        EXPECT_FALSE(m->migrated_at) << c.text;
        if (!m->sessions.empty()) EXPECT_EQ(m->sessions[0].messages, 0u);
    }
    // A link planted at the marker's name is not followed.
    fs::remove(store / "MIGRATED-TO-TARNKIT.json");
    test::write_file(dir / "elsewhere.json", R"({"workspace":"w"})");
    fs::create_symlink(dir / "elsewhere.json", store / "MIGRATED-TO-TARNKIT.json");
    EXPECT_FALSE(migration_marker_read(store));
}

}  // namespace
}  // namespace tarn::skills
