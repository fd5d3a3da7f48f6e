/*
 * Checks two small files an updater keeps on disk: a list of update attempts and a cached reply
 * from the console. Counting works on a plain vector in memory, and a separate call writes that
 * vector into a directory. Both writers are held to exact bytes and must leave no ".tmp" file
 * behind.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/testing.hpp"
#include "update/rescue/task.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

TEST(UpdateAttempts, CountsOneEntryPerReleaseAndKeepsTheNewestFifty) {
    std::vector<UpdateAttempt> a;
    update_attempt_count(a, "connector", "1.2.0", 10);
    update_attempt_count(a, "connector", "1.2.0", 20);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].count, 2u);
    EXPECT_EQ(a[0].lastMs, 20);
    // Versions 2.0 to 2.49 are fifty new entries on top of the one for 1.2.0, so the last call
    // would make 51 and pushes 1.2.0 out.
    for (int i = 0; i < 50; ++i) update_attempt_count(a, "connector", "2." + std::to_string(i), 30 + i);
    ASSERT_EQ(a.size(), 50u);
    EXPECT_EQ(a.front().version, "2.0");  // the oldest entry went
    EXPECT_EQ(a.back().version, "2.49");
}

TEST(UpdateAttempts, WrittenPrettyThroughATemporaryAndRefusedOverADirectory) {
    TempDir d;
    const std::vector<UpdateAttempt> a{{"connector", "1.2.0", 1, 5}};
    ASSERT_TRUE(update_attempts_write(d.path(), a));
    EXPECT_EQ(read_file(d / "update-attempts.json"), attempts_json(a).dump(2));
    EXPECT_FALSE(fs::exists(d / "update-attempts.json.tmp"));

    TempDir blocked;
    // A file cannot take the place of a directory that still holds an entry, so the write has to
    // fail, and the error must name the target.
    fs::create_directories(blocked / "update-attempts.json" / "x");
    auto w = update_attempts_write(blocked.path(), a);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message.find("update-attempts.json"), std::string::npos) << w.error().message;
}

TEST(ConsoleCache, PrettyWithAFinalLineFeedInAMadeDirectory) {
    TempDir d;
    const Json body = Json::parse(R"({"holds":[{"component":"connector","version":"1.2.0"}],"generation":3})");
    ASSERT_TRUE(console_cache_write(d / "sub" / "release-holds.json", body));
    EXPECT_EQ(read_file(d / "sub" / "release-holds.json"), body.dump(2) + "\n");
    EXPECT_FALSE(fs::exists(d / "sub" / "release-holds.json.tmp"));
}

}  // namespace
}  // namespace tarn::update
