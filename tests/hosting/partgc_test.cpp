// The upload part collector's sweep over real directories: which leftovers it deletes, where its
// bounds stop the walk, and that a link never carries it outside a session's tree.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "hosting/partgc.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;

// Each test builds a real directory tree, runs the sweep coroutine to its end and compares the
// files left on disk with the counts in the returned PartSweep. File ages are set relative to one
// `now` that is also handed to the sweep, so the age limit can be tested to the second.
// part_sweep_report then turns the same result into a line of text, or into nothing when there is
// nothing worth saying.
constexpr int64_t kPartTestDay = 86'400;

// Writes the file and sets its modification time `age` seconds before `now`.
void part_test_file(const fs::path& path, int64_t now, int64_t age) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. Were it still open below,
    // its late flush would overwrite the time being set.
    std::ofstream(path) << "partial";
    // The two entries are access time and modification time. A negative age puts the file in the
    // future.
    timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

fs::path part_test_deep(const fs::path& root, int levels) {
    fs::path p = root;
    // Level 1 is d1 directly under the root, so six levels end in d1/d2/d3/d4/d5/d6.
    for (int i = 1; i <= levels; ++i) p /= "d" + std::to_string(i);
    return p;
}

TEST(PartFileSweep, DeletesOnlyOldPartsWithinTheBoundsAndNeverThroughALink) {
    test::TempDir tmp;
    const int64_t now = unix_now_secs();
    const fs::path session = tmp / "session";
    const fs::path outside = tmp / "outside";
    part_test_file(session / "a.bin.tarnkit-part", now, 2 * kPartTestDay);
    // The limit is inclusive: a part aged exactly one day goes, one that is 60 seconds younger
    // stays.
    part_test_file(session / "exact.tarnkit-part", now, kPartTestDay);
    part_test_file(session / "young.tarnkit-part", now, kPartTestDay - 60);
    part_test_file(session / "b.tarnkit-part", now, 3600);
    // The suffix has to end the name; here it only occurs inside it.
    part_test_file(session / "c.tarnkit-part.txt", now, 2 * kPartTestDay);
    part_test_file(session / "future.tarnkit-part", now, -3600);
    part_test_file(part_test_deep(session, 6) / "six.tarnkit-part", now, 2 * kPartTestDay);
    part_test_file(part_test_deep(session, 7) / "seven.tarnkit-part", now, 2 * kPartTestDay);
    part_test_file(outside / "old.tarnkit-part", now, 2 * kPartTestDay);
    // The linked directory holds a part old enough to delete, so following the link would show as
    // a missing file.
    fs::create_directory_symlink(outside, session / "linked");
    // A link whose name looks like a part is left alone, and so is its old target.
    fs::create_symlink(outside / "old.tarnkit-part", session / "pointer.tarnkit-part");

    const PartSweep sweep = test::run(part_file_sweep({session.string()}, now));

    EXPECT_FALSE(fs::exists(session / "a.bin.tarnkit-part"));
    EXPECT_FALSE(fs::exists(session / "exact.tarnkit-part"));
    EXPECT_FALSE(fs::exists(part_test_deep(session, 6) / "six.tarnkit-part"));
    for (const char* kept : {"young.tarnkit-part", "b.tarnkit-part", "c.tarnkit-part.txt", "future.tarnkit-part"})
        EXPECT_TRUE(fs::exists(session / kept)) << kept;
    EXPECT_TRUE(fs::exists(part_test_deep(session, 7) / "seven.tarnkit-part"));
    EXPECT_TRUE(fs::exists(outside / "old.tarnkit-part"));
    EXPECT_TRUE(fs::is_symlink(session / "pointer.tarnkit-part"));
    EXPECT_EQ(sweep.deleted, 3u);
    EXPECT_TRUE(sweep.incomplete);  // d7 was not entered
    ASSERT_TRUE(part_sweep_report(sweep));
    // The entry count is taken from the result, so the check does not depend on how directories
    // and links are counted.
    EXPECT_EQ(*part_sweep_report(sweep),
              "swept 3 abandoned upload part(s) across " + std::to_string(sweep.examined) +
                  " entries (INCOMPLETE: hit a depth/entry bound, some directories were not examined)");
}

TEST(PartFileSweep, StopsAtTheEntryBoundAndSaysSo) {
    test::TempDir tmp;
    const int64_t now = unix_now_secs();
    const fs::path root = tmp / "big";
    fs::create_directories(root);
    for (int i = 0; i < 20'010; ++i) std::ofstream(root / ("f" + std::to_string(i)));
    // The same root is given twice, yet the count below stops one past the bound. The bound
    // therefore covers the whole sweep and does not start again for each root.
    const PartSweep sweep = test::run(part_file_sweep({root.string(), root.string()}, now));
    EXPECT_EQ(sweep.examined, kPartSweepMaxEntries + 1);
    EXPECT_TRUE(sweep.incomplete);
    EXPECT_EQ(sweep.deleted, 0u);
}

TEST(PartFileSweep, QuietWhenNothingWasDeletedAndTheWalkFinished) {
    test::TempDir tmp;
    std::ofstream(tmp / "young.tarnkit-part") << "x";
    const PartSweep none = test::run(part_file_sweep({}, unix_now_secs()));
    EXPECT_EQ(none.examined, 0u);
    EXPECT_FALSE(part_sweep_report(none));
    // The missing root adds no entry and causes no report, so a session directory that has gone
    // away is not an error.
    const PartSweep young = test::run(part_file_sweep({tmp.path().string(), (tmp / "missing").string()}, unix_now_secs()));
    EXPECT_EQ(young.examined, 1u);
    EXPECT_FALSE(part_sweep_report(young));
}

}  // namespace
}  // namespace tarn::hosting
