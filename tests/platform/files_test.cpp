// Owner-only files and directories: modes are set explicitly whatever the umask, and a link at
// a private file's name is never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::mode_of;

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
};

TEST(PrivateFiles, BothWritersNarrowAnExistingBroadFileAndKeepOnlyTheNewBytes) {
    ScopedUmask um(0);
    using Writer = Result<void> (*)(const fs::path&, std::string_view);
    for (Writer write : {Writer(write_private_file), Writer(write_private_file_atomic)}) {
        TempDir d;
        auto p = d / "credentials.json";
        test::write_file(p, "an old and much longer content");
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
        ASSERT_TRUE(write(p, "new"));
        EXPECT_EQ(mode_of(p), 0600u);
        EXPECT_EQ(test::read_file(p), "new");

        // Zero bytes: an empty owner-only file, new or existing.
        ASSERT_TRUE(write(d / "empty", ""));
        EXPECT_EQ(mode_of(d / "empty"), 0600u);
        EXPECT_EQ(fs::file_size(d / "empty"), 0u);
        ASSERT_TRUE(write(p, ""));
        EXPECT_EQ(fs::file_size(p), 0u);
        EXPECT_EQ(mode_of(p), 0600u);
        // No temporary file is left beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 2);
    }
}

TEST(PrivateFiles, ALinkAtTheNameIsNotFollowed) {
    TempDir d;
    auto target = d / "elsewhere";
    test::write_file(target, "keep me");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    auto link = d / "credentials.json";
    fs::create_symlink(target, link);

    EXPECT_FALSE(write_private_file(link, "secret"));
    EXPECT_FALSE(set_private_acl(link, false));
    EXPECT_EQ(test::read_file(target), "keep me");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(fs::is_symlink(link));

    // The atomic writer replaces the link itself, never what it points at.
    ASSERT_TRUE(write_private_file_atomic(link, "secret"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "secret");
    EXPECT_EQ(test::read_file(target), "keep me");
}

TEST(PrivateFiles, DirectoriesAreNarrowedTo0700) {
    ScopedUmask um(0);
    TempDir d;
    auto dir = d / "state";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_TRUE(set_private_acl(dir, true));
    EXPECT_EQ(mode_of(dir), 0700u);

    auto nested = d / "a" / "b";
    ASSERT_TRUE(create_private_dir_all(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
}

}  // namespace
}  // namespace tarn::plat
