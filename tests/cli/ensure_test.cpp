// The install step of `tarn fleet ensure --from`, run by bash against a home of its own with a stub
// `tarn` on PATH: the shipped binary moves into place behind a link and a rollback copy, and a new
// binary that does not run stops everything before a restart is scheduled.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "cli/fleet/ensure.hpp"
#include "support/testing.hpp"

namespace tarn::cli {
namespace {

using namespace tarn::test;

TEST(Ensure, TheShippedBinaryIsLinkedInBehindARollbackCopy) {
    TempDir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home / ".tarn/bin");
    write_file(home / ".tarn/bin/tarn", "#!/bin/sh\necho old\n");
    ::chmod((home / ".tarn/bin/tarn").c_str(), 0755);
    // The script runs in a login shell, which takes PATH from the profile as a machine's would.
    write_file(home / ".bash_profile", "PATH=\"$HOME/.tarn/bin:$PATH\"\n");
    const std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.string()}, {"TARN_HEAL_WAIT", "0"}, {"LIVE", "true"}};
    // Ships `text` as the host would receive it: into a folder made by the ship-dir command.
    auto ship = [](const std::string& text) {
        const std::string sha = sha256_lower_hex(text);
        auto made = run_process({"/bin/sh", "-c", ensure_ship_dir_command(sha)});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        const std::filesystem::path dir = std::string(trim(made.out));
        EXPECT_EQ(dir.filename().string().rfind("tarn-ensure-" + sha.substr(0, 12) + ".", 0), 0u) << dir;
        write_file(dir / "tarn", text);
        return std::pair{sha, dir};
    };

    // A new binary that does not run: nothing is linked past it being tried, no restart is armed.
    auto [bad, bad_dir] = ship("#!/bin/sh\nexit 3\n");
    auto r = run_process({"/bin/sh", "-c", ensure_phase1_command(bad, std::nullopt)}, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("new binary does not run — NOT restarting"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("armed-with-self-heal"), std::string::npos);
    EXPECT_EQ(read_file(home / ".tarn/bin/tarn.rollback"), "#!/bin/sh\necho old\n");

    const std::string good_text = "#!/bin/sh\necho tarn new \"$@\"\n";
    const std::string good = sha256_lower_hex(good_text);
    // The same bytes in a folder of the same name made by another account are not taken.
    const std::filesystem::path theirs = "/tmp/tarn-ensure-" + good.substr(0, 12) + ".theirs00";
    if (::geteuid() == 0) {
        std::filesystem::create_directory(theirs);
        write_file(theirs / "tarn", good_text);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        r = run_process({"/bin/sh", "-c", ensure_phase1_command(good, std::nullopt)}, env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("the shipped binary is not here — NOT installing"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::exists(theirs / "tarn"));
    }
    auto [sha, good_dir] = ship(good_text);
    r = run_process({"/bin/sh", "-c", ensure_phase1_command(sha, std::nullopt)}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("armed-with-self-heal"), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::read_symlink(home / ".tarn/bin/tarn"), home / ("tarn-bin/tarn-" + sha.substr(0, 12)));
    EXPECT_FALSE(std::filesystem::exists(good_dir));
    std::filesystem::remove_all(theirs);
    std::filesystem::remove_all(bad_dir);

    // A version carrying shell text stays one quoted word inside the quoted script.
    const std::string with_claude = ensure_phase1_command(std::string(64, 'a'), std::string("1.0'; touch /tmp/x #"));
    EXPECT_NE(with_claude.find("claude install"), std::string::npos);
    EXPECT_EQ(with_claude.find("claude install 1.0';"), std::string::npos);
}

}  // namespace
}  // namespace tarn::cli
