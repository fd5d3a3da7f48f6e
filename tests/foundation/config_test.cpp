// Where the state directory is, and the guard that keeps test builds away from the real one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/config.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Every variable that decides the state directory, cleared, with HOME at `home`.
struct HomeEnv {
    ScopedEnv tarn_home{"TARN_HOME", std::nullopt};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    ScopedEnv home;
    ScopedEnv drive{"HOMEDRIVE", std::nullopt};
    ScopedEnv path{"HOMEPATH", std::nullopt};
    explicit HomeEnv(std::optional<std::string> h) : home("HOME", std::move(h)) {}
};

// Runs as a normal (not test) build for one scope. Only for checks that touch no file.
struct AsNormalBuild {
    AsNormalBuild() { set_test_build(false); }
    ~AsNormalBuild() { set_test_build(true); }
};

TEST(StateDir, UserHomeOrder) {
    struct Case {
        std::optional<std::string> profile, home, drive, path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/p", "/h", "C:", "\\x", "/p"},
        {"", "/h", std::nullopt, std::nullopt, "/h"},           // an empty USERPROFILE is skipped
        {std::nullopt, std::nullopt, "C:", "\\Users\\x", "C:\\Users\\x"},  // joined, no separator
        {std::nullopt, std::nullopt, "", "\\Users\\x", std::nullopt},
        {std::nullopt, std::nullopt, "C:", "", std::nullopt},
        {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv a("USERPROFILE", c.profile), b("HOME", c.home), d("HOMEDRIVE", c.drive), e("HOMEPATH", c.path);
        auto got = user_home_dir();
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
            << c.profile.value_or("-") << " " << c.home.value_or("-");
    }
}

TEST(StateDir, TarnHomeIsUsedUnchanged) {
    TempDir d;
    HomeEnv env(d.path().string());
    for (const char* v : {"rel/state", "", "/abs/elsewhere"}) {
        ScopedEnv th("TARN_HOME", v);
        EXPECT_EQ(home_dir(), fs::path(v));
    }
    // In a normal build the user's own `.tarn` is taken as given, and without any home the state
    // directory is a relative `.tarn`.
    AsNormalBuild normal;
    {
        ScopedEnv th("TARN_HOME", (d / ".tarn").string());
        EXPECT_EQ(home_dir(), d / ".tarn");
    }
    EXPECT_EQ(home_dir(), d / ".tarn");
    HomeEnv none(std::nullopt);
    EXPECT_EQ(home_dir(), fs::path(".") / ".tarn");
}

TEST(StateDir, ATestBuildNeverGetsTheUsersStateDirectory) {
    TempDir d;
    HomeEnv env(d.path().string());
    EXPECT_EQ(default_home_dir(), test_home_dir());
    EXPECT_EQ(test_home_dir().filename(), fmt::format("tarn-test-home-{}", ::getpid()));
    EXPECT_TRUE(fs::is_directory(test_home_dir()));

    fs::create_directories(d / "sub");
    fs::create_directory_symlink(d.path(), d / "link");
    // Spellings of <home>/.tarn, both before it exists and after.
    const std::string spellings[] = {
        (d / ".tarn").string(),       (d / ".tarn/").string(),         d.path().string() + "//.tarn",
        (d / "sub/../.tarn").string(), (d / "./.tarn").string(),       (d / "link/.tarn").string(),
    };
    for (bool exists : {false, true}) {
        if (exists) fs::create_directory(d / ".tarn");
        for (const auto& s : spellings) {
            ScopedEnv th("TARN_HOME", s);
            EXPECT_EQ(home_dir(), test_home_dir()) << s << (exists ? " (exists)" : "");
            EXPECT_FALSE(points_at_user_state_dir(s, false)) << s;
        }
    }
    ScopedEnv th("TARN_HOME", (d / ".tarn-other").string());
    EXPECT_EQ(home_dir(), d / ".tarn-other");
}

TEST(StateDir, TestBuildDirectories) {
    struct Case { const char* dir; bool runner; bool want; };
    const Case cases[] = {
        {"/w/target/debug/deps", false, true},
        {"/w/target/release/deps", false, true},
        {"/w/target/debug", false, false},
        {"/w/target/deps", false, false},
        {"/w/target/deps", true, true},
        {"/w/debug/x/deps", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_test_build_dir(c.dir, c.runner), c.want) << c.dir;
}

TEST(StateDir, EnsureCreatesAnOwnerOnlyDirectory) {
    mode_t old = ::umask(0);
    TempDir d;
    ScopedEnv th("TARN_HOME", (d / "a" / "state").string());
    auto p = home_dir_ensure();
    ::umask(old);
    ASSERT_TRUE(p);
    struct stat st{};
    ASSERT_EQ(::stat(p->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A path that cannot be a directory reports the creation error.
    test::write_file(d / "file", "x");
    ScopedEnv bad("TARN_HOME", (d / "file" / "state").string());
    EXPECT_FALSE(home_dir_ensure());
}

TEST(StateDir, FlagsAreOnOnlyForExactlyOne) {
    EXPECT_TRUE(opt_str_is_one("1"));
    for (auto v : {std::optional<std::string>("true"), std::optional<std::string>("01"),
                   std::optional<std::string>(" 1"), std::optional<std::string>()})
        EXPECT_FALSE(opt_str_is_one(v)) << v.value_or("(absent)");
}

}  // namespace
}  // namespace tarn
