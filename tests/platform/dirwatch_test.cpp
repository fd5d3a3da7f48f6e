// Following folders by the kernel's change reports: every kind of change along the watched path
// moves the count before the call that made it returns, and a path that cannot be followed is
// refused rather than followed blindly.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/dirwatch.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;

TEST(DirWatch, EveryChangeAlongThePathMovesTheCount) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"a file written in place", [](const fs::path& d) { test::write_file(d / "a/b/c/f.json", "{\"x\": 2}"); }},
        {"a file renamed over",
         [](const fs::path& d) {
             test::write_file(d / "a/b/c/next", "{}");
             fs::rename(d / "a/b/c/next", d / "a/b/c/f.json");
         }},
        {"a file removed", [](const fs::path& d) { fs::remove(d / "a/b/c/f.json"); }},
        {"a file narrowed", [](const fs::path& d) { ::chmod((d / "a/b/c/f.json").c_str(), 0); }},
        {"the deepest folder renamed", [](const fs::path& d) { fs::rename(d / "a/b/c", d / "a/b/gone"); }},
        {"a middle folder renamed", [](const fs::path& d) { fs::rename(d / "a/b", d / "a/gone"); }},
        {"the first folder removed", [](const fs::path& d) { fs::remove_all(d / "a"); }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::create_directories(dir / "a/b/c");
        test::write_file(dir / "a/b/c/f.json", "{\"x\": 1}");
        auto kept = dir_watch_down(dir.path().string(), "a/b/c");
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(dir_changes(), *kept) << c.what;
        c.change(dir.path());
        EXPECT_NE(dir_changes(), *kept) << c.what;
    }
}

TEST(DirWatch, MissingFoldersAreWatchedForTheirCreation) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    auto kept = dir_watch_down(dir.path().string(), "a/b/c");
    ASSERT_TRUE(kept);
    // Nothing happens beside the path: nothing is counted.
    fs::create_directories(dir / "elsewhere");
    test::write_file(dir / "elsewhere/x", "1");
    EXPECT_EQ(dir_changes(), *kept);
    fs::create_directories(dir / "a/b");
    EXPECT_NE(dir_changes(), *kept);

    // Renewed, the new folder is watched in turn, down to the one still missing.
    kept = dir_watch_down(dir.path().string(), "a/b/c");
    ASSERT_TRUE(kept);
    fs::create_directories(dir / "a/b/c");
    EXPECT_NE(dir_changes(), *kept);
    kept = dir_watch_down(dir.path().string(), "a/b/c");
    test::write_file(dir / "a/b/c/f.json", "{}");
    EXPECT_NE(dir_changes(), *kept);

    // A count moved by hand is a change too.
    kept = dir_watch_down(dir.path().string(), "a/b/c");
    dir_changes_note();
    EXPECT_NE(dir_changes(), *kept);
}

TEST(DirWatch, WhatCannotBeFollowedIsRefused) {
    test::TempDir dir;
    fs::create_directories(dir / "real/b");
    fs::create_directory_symlink(dir / "real", dir / "a");
    // A link on the way could be turned elsewhere without a report from the folders watched.
    EXPECT_EQ(dir_watch_down(dir.path().string(), "a/b"), std::nullopt);
    // Nothing to watch for a creation: the top itself is missing.
    EXPECT_EQ(dir_watch_down((dir / "none").string(), "a/b"), std::nullopt);
}

}  // namespace
}  // namespace tarn::plat
