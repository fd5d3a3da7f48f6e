// The install step of `tarn fleet ensure --from`, run by bash against a home of its own with a stub
// `tarn` on PATH: the shipped binary moves into place behind a link and a rollback copy, and a new
// binary that does not run stops everything before a restart is scheduled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "cli/ensure.hpp"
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
    const std::string shipped = "/tmp/tarn-ensure-0123456789ab";
    std::filesystem::remove(shipped);

    // A new binary that does not run: nothing is linked past it being tried, no restart is armed.
    write_file(shipped, "#!/bin/sh\nexit 3\n");
    const std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.string()}, {"TARN_HEAL_WAIT", "0"}, {"LIVE", "true"}};
    auto r = run_process({"/bin/sh", "-c", ensure_phase1_command("0123456789ab", std::nullopt)}, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("new binary does not run — NOT restarting"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("armed-with-self-heal"), std::string::npos);
    EXPECT_EQ(read_file(home / ".tarn/bin/tarn.rollback"), "#!/bin/sh\necho old\n");

    write_file(shipped, "#!/bin/sh\necho tarn new \"$@\"\n");
    r = run_process({"/bin/sh", "-c", ensure_phase1_command("0123456789ab", std::nullopt)}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("armed-with-self-heal"), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::read_symlink(home / ".tarn/bin/tarn"), home / "tarn-bin/tarn-0123456789ab");
    EXPECT_FALSE(std::filesystem::exists(shipped));

    // A version carrying shell text stays one quoted word inside the quoted script.
    const std::string with_claude = ensure_phase1_command("0123456789ab", std::string("1.0'; touch /tmp/x #"));
    EXPECT_NE(with_claude.find("claude install"), std::string::npos);
    EXPECT_EQ(with_claude.find("claude install 1.0';"), std::string::npos);
}

}  // namespace
}  // namespace tarn::cli
