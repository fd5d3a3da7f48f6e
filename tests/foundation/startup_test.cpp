// Start-up: the .env import rules and the choice of entry point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "foundation/startup.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

using test::ScopedEnv;

// Keeps an unset variable (nullopt) apart from one set to the empty string, a difference many of
// the tests below rest on.
std::optional<std::string> env(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Each row is a whole text of one line. In "  TT_A  =   abc   " the blanks around both name and
// value go, leaving TT_A with "abc".
TEST(EnvImport, ValueFormsAllGiveTheBareValue) {
    struct Case { const char* line; const char* want; };
    const Case cases[] = {
        {"TT_A='abc'", "abc"},
        {"TT_A=\"abc\"", "abc"},
        {"  TT_A  =   abc   ", "abc"},
        {"TT_A=abc", "abc"},
        {"TT_A=\"abc'", "abc"},           // any mix of quotes at the ends goes
        {"TT_A=\"\"", ""},
        {"TT_A='it''s'", "it''s"},        // only the outer quotes go
        {"TT_A=a # not a comment", "a # not a comment"},
        {"TT_A=a=b", "a=b"},              // split at the first '=' only
        {"TT_A=x\r", "x"},                // a CR before the line feed belongs to the line end
    };
    for (const auto& c : cases) {
        // TT_A has to be unset for each row: an ordinary name keeps a value it already has, so the
        // second row would otherwise see what the first one set.
        ScopedEnv clear("TT_A", std::nullopt);
        apply_env_text(c.line);
        // Comparing optionals makes the row with an empty pair of quotes require a variable that
        // is set and empty, not one left unset.
        EXPECT_EQ(env("TT_A"), std::optional<std::string>(c.want)) << c.line;
    }
}

// A comment, an indented comment, an empty line, a line without '=' and a line with no name set
// nothing. "export" is not treated as a keyword: the name is all that stands before the '=', so
// the last line sets a variable called "export TT_C".
TEST(EnvImport, SkippedLinesAndExportKeyword) {
    ScopedEnv a("TT_B", std::nullopt);
    ScopedEnv b("export TT_C", std::nullopt);
    apply_env_text("# TT_B=1\n   # TT_B=2\n\nTT_B\n=TT_B\nexport TT_C=9\n");
    EXPECT_EQ(env("TT_B"), std::nullopt);
    EXPECT_EQ(env("export TT_C"), std::optional<std::string>("9"));
}

// A name starting with VEXIL_ is overwritten each time, so the last of two lines wins:
// VEXIL_TT_LAST ends as "two". Other names are set only while absent, so the first line makes
// TT_FIRST present and the second one no longer counts.
TEST(EnvImport, VexilKeysReplaceOthersKeepInheritedAndFirstWins) {
    ScopedEnv a("VEXIL_TT_TOKEN", "parent");
    ScopedEnv b("TT_KEEP", "");  // present but empty still counts as present
    ScopedEnv c("TT_FIRST", std::nullopt);
    ScopedEnv d("VEXIL_TT_LAST", std::nullopt);
    apply_env_text("VEXIL_TT_TOKEN=file\nTT_KEEP=file\nTT_FIRST=one\nTT_FIRST=two\n"
                   "VEXIL_TT_LAST=one\nVEXIL_TT_LAST=two\n");
    EXPECT_EQ(env("VEXIL_TT_TOKEN"), std::optional<std::string>("file"));
    EXPECT_EQ(env("TT_KEEP"), std::optional<std::string>(""));
    EXPECT_EQ(env("TT_FIRST"), std::optional<std::string>("one"));
    EXPECT_EQ(env("VEXIL_TT_LAST"), std::optional<std::string>("two"));
}

// Only an unset TARN_HOME falls back to HOME. An empty one is taken as given and yields an empty
// path, and with neither variable set the result is the relative ".tarn".
TEST(EnvImport, DirectoryPreference) {
    {
        ScopedEnv th("TARN_HOME", "/x/th");
        EXPECT_EQ(env_import_dir(), "/x/th");
    }
    {
        ScopedEnv th("TARN_HOME", "");
        EXPECT_EQ(env_import_dir(), "");
    }
    {
        ScopedEnv th("TARN_HOME", std::nullopt);
        ScopedEnv home("HOME", "/h");
        EXPECT_EQ(env_import_dir(), "/h/.tarn");
    }
    {
        ScopedEnv th("TARN_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(env_import_dir(), ".tarn");
    }
}

TEST(EnvImport, FileNotUtf8OrMissingImportsNothing) {
    test::TempDir dir;
    ScopedEnv th("TARN_HOME", dir.path().string());
    ScopedEnv v("TT_D", std::nullopt);
    import_env_file();  // missing: nothing happens
    // The bad bytes come after a good line, so TT_D staying unset shows that the whole text is
    // checked before anything is set.
    test::write_file(dir / ".env", "TT_D=1\n\xff\xfe\n");
    import_env_file();
    EXPECT_EQ(env("TT_D"), std::nullopt);
    // The same line without the bad bytes is imported, which shows that those bytes alone stopped
    // it above.
    test::write_file(dir / ".env", "TT_D=1\n");
    import_env_file();
    EXPECT_EQ(env("TT_D"), std::optional<std::string>("1"));
}

// A `.env` that another user could have written is not imported: one warning line, nothing set.
// Root may hand files to another user, so the ownership rows need it (tests run as root here).
TEST(EnvImport, FileOrDirectoryOthersCouldWriteIsSkippedWithOneLine) {
    // The expected messages in the table spell this uid out, so the two have to change together.
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        mode_t file_mode;
        mode_t dir_mode;
        uid_t file_owner;  // 0: this process's own user
        uid_t dir_owner;
        bool link;
        const char* why;  // nothing: imported
    };
    // Only write permission for others counts, not read: 0644 in a 0755 directory is imported,
    // while 0620 is refused for its group write bit (020). Each refused row differs from a private
    // setup in one respect, so its message can have one cause.
    const Case cases[] = {
        {"private", 0600, 0700, 0, 0, false, nullptr},
        {"read-only for others", 0644, 0755, 0, 0, false, nullptr},
        {"world-writable file", 0666, 0700, 0, 0, false, "it is writable by group or others (mode 0666)"},
        {"group-writable file", 0620, 0700, 0, 0, false, "it is writable by group or others (mode 0620)"},
        {"world-writable directory", 0600, 0777, 0, 0, false, "its directory is writable by group or others"},
        {"file of another user", 0600, 0700, kNobody, 0, false, "it belongs to uid 65534"},
        {"directory of another user", 0600, 0700, 0, kNobody, false, "its directory belongs to uid 65534"},
        {"symbolic link", 0600, 0700, 0, 0, true, "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        // Giving a file to another user needs root, so without it these rows are passed over
        // instead of failing.
        if ((c.file_owner || c.dir_owner) && ::geteuid() != 0) continue;
        test::TempDir top;
        const auto dir = top / "home";
        std::filesystem::create_directory(dir);
        // The link's target has mode 0600 and the process's own user, so being a link is the only
        // ground for refusal.
        const auto target = c.link ? top / "elsewhere" : dir / ".env";
        test::write_file(target, "TT_E=1\n");
        if (c.link) std::filesystem::create_symlink(target, dir / ".env");
        // Modes are set by chmod after creation, since the umask would strip the write bits some
        // rows need. For the link row chmod follows the link and changes the target.
        ASSERT_EQ(::chmod(target.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        if (c.file_owner) {
            ASSERT_EQ(::chown(target.c_str(), c.file_owner, c.file_owner), 0);
        }
        if (c.dir_owner) {
            ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
        }

        ScopedEnv th("TARN_HOME", dir.string());
        ScopedEnv v("TT_E", std::nullopt);
        testing::internal::CaptureStderr();
        import_env_file();
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.why) {
            EXPECT_EQ(env("TT_E"), std::optional<std::string>("1")) << c.name;
            EXPECT_EQ(err, "") << c.name;
            // Accepted rows end here, because c.why is null for them and must not reach the find
            // below.
            continue;
        }
        EXPECT_EQ(env("TT_E"), std::nullopt) << c.name;
        const std::string head = "[tarn] not importing " + (dir / ".env").string() + ": ";
        EXPECT_TRUE(err.starts_with(head)) << c.name << ": " << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// plain open would hang the test. Unlike the refused files above, this one is passed over without
// a warning.
TEST(EnvImport, AFifoAtTheNameNeitherHangsNorImports) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / ".env").c_str(), 0600), 0);
    ScopedEnv th("TARN_HOME", dir.path().string());
    testing::internal::CaptureStderr();
    import_env_file();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Filled in by whichever fake entry point runs; an empty name means that none did.
struct Routed {
    std::string which;
    std::vector<std::string> args;
};

// The lambdas hold r by reference, so it must outlive the returned entries and any coroutine
// started from them. Each entry returns its own code (0, 7 or 3), so a test can also see that the
// code is passed through.
EntryPoints fake_entries(Routed& r) {
    EntryPoints e;
    // Gives help only for "status" with a help flag somewhere in the later words; nullopt lets
    // normal routing go on.
    e.command_help = [](const std::string& first, const std::vector<std::string>& rest)
        -> std::optional<std::string> {
        bool help = std::ranges::any_of(rest, [](auto& w) { return w == "--help" || w == "-h"; });
        if (help && first == "status") return std::string("status help\n");
        return std::nullopt;
    };
    e.federation_connector_main = [&r](std::vector<std::string> a) -> asio::awaitable<uint32_t> {
        r.which = "federate";
        r.args = a;
        co_return 0;
    };
    e.tunnel_connector_main = [&r](std::vector<std::string> a) -> asio::awaitable<uint32_t> {
        r.which = "tunnel";
        r.args = a;
        co_return 7;
    };
    e.dispatch_command_line = [&r](std::vector<std::string> a) -> asio::awaitable<uint32_t> {
        r.which = "dispatch";
        r.args = a;
        co_return 3;
    };
    return e;
}

TEST(AsyncMain, RoutesByFirstWord) {
    test::TempDir dir;
    ScopedEnv th("TARN_HOME", dir.path().string());
    struct Case {
        std::vector<std::string> args;
        const char* which;
        uint32_t code;
    };
    const Case cases[] = {
        {{}, "dispatch", 3},
        {{"--help"}, "dispatch", 3},
        {{"federate"}, "federate", 0},
        {{"federate", "status"}, "federate", 0},
        {{"wss://edge/t/1", "localhost:8080"}, "tunnel", 7},
        {{"ws://edge/t/1"}, "tunnel", 7},
        {{"WSS://x"}, "dispatch", 3},
        {{"daemon", "--help"}, "dispatch", 3},
    };
    for (const auto& c : cases) {
        Routed r;
        auto e = fake_entries(r);
        uint32_t code = test::run(async_main(c.args, e));
        EXPECT_EQ(r.which, c.which);
        EXPECT_EQ(code, c.code);
        // The connector is handed the words after its own.
        const bool federate = r.which == std::string("federate");
        // {"federate", "status"} must arrive as {"status"}. The tunnel keeps its first word, since
        // the URL that selects it is also its argument.
        EXPECT_EQ(r.args, std::vector<std::string>(c.args.begin() + (federate ? 1 : 0), c.args.end()));
    }
}

TEST(AsyncMain, HelpShortCircuitRunsNoEntryPoint) {
    test::TempDir dir;
    ScopedEnv th("TARN_HOME", dir.path().string());
    Routed r;
    auto e = fake_entries(r);
    testing::internal::CaptureStdout();
    // The flag is the last word, after an ordinary one, so help must be found at any place behind
    // the command.
    uint32_t code = test::run(async_main({"status", "x", "-h"}, e));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "status help\n");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(r.which, "");
}

// A process's exit status keeps only the low eight bits, so 256 would turn into 0. Values up to
// 255 pass unchanged and anything larger becomes 1.
TEST(ExitStatus, CodesThatDoNotFitBecomeOne) {
    EXPECT_EQ(exit_status_for(0), 0);
    EXPECT_EQ(exit_status_for(2), 2);
    EXPECT_EQ(exit_status_for(255), 255);
    EXPECT_EQ(exit_status_for(256), 1);  // would otherwise read as success
    EXPECT_EQ(exit_status_for(0xFFFFFFFFu), 1);
}

}  // namespace
}  // namespace tarn
