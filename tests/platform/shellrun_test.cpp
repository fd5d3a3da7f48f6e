// The shell and rg runners: the record's members, the working folder, undecodable output, a
// background child that keeps the pipes open, and the per-stream output cap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <unistd.h>
#include <fmt/format.h>

#include "platform/shellrun.hpp"

namespace tarn::plat {
namespace shellrun_tests {

namespace fs = std::filesystem;

TEST(ShellRun, RecordsBothStreamsAndTheExitCode) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("shellrun-{}", ::getpid());
    fs::create_directories(dir / "src");
    auto rec = machine_shell_run("pwd; echo err >&2; exit 3", (dir / "src").string());
    EXPECT_EQ(rec, (Json{{"success", false}, {"stdout", (dir / "src").string() + "\n"}, {"stderr", "err\n"},
                         {"exitCode", 3}}));
    EXPECT_EQ(machine_shell_run("true", dir.string())["success"], true);

    // A folder that does not exist runs in HOME.
    const char* old_home = std::getenv("HOME");
    ::setenv("HOME", dir.c_str(), 1);
    EXPECT_EQ(machine_shell_run("pwd", "/nonexistent/x")["stdout"], dir.string() + "\n");
    ::unsetenv("HOME");
    EXPECT_EQ(run_folder("/nonexistent/x"), fs::path("."));
    if (old_home) ::setenv("HOME", old_home, 1);

    // Bytes that are not UTF-8 come back replaced; stdin is /dev/null, so `cat` ends at once.
    EXPECT_EQ(machine_shell_run("printf 'a\\377b'; cat", dir.string())["stdout"], "a\xEF\xBF\xBD" "b");
    // A signal-ended shell has no exit code.
    auto killed = machine_shell_run("kill -9 $$", dir.string());
    EXPECT_EQ(killed["success"], false);
    EXPECT_FALSE(killed.contains("exitCode"));
    fs::remove_all(dir);
}

TEST(ShellRun, ABackgroundChildHoldingThePipesDoesNotHoldTheReply) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rec = machine_shell_run("sleep 30 & echo x; echo $! >&2", ".");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(rec["stdout"], "x\n");
    EXPECT_EQ(rec["exitCode"], 0);
    // End the background sleep so it outlives no test.
    ::kill(std::stoi(rec["stderr"].get<std::string>()), SIGKILL);
}

TEST(ShellRun, EachStreamIsCutAtTheCapAndDrained) {
    auto rec = machine_shell_run("head -c 5000000 /dev/zero | tr '\\0' a; echo done >&2", ".", 1048576);
    const std::string out = rec["stdout"];
    EXPECT_EQ(out, std::string(1048576, 'a') + "\n[output cut at 1048576 bytes]");
    EXPECT_EQ(rec["stderr"], "done\n");
    EXPECT_EQ(rec["exitCode"], 0);
}

TEST(ShellRun, RgRecords) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("rgrun-{}", ::getpid());
    fs::create_directories(dir);
    { std::ofstream(dir / "f.txt") << "hay\nneedle\n"; }
    auto hit = machine_rg_run({"-n", "needle"}, dir.string());
    EXPECT_EQ(hit["success"], true);
    EXPECT_EQ(hit["exitCode"], 0);
    EXPECT_NE(hit["stdout"].get<std::string>().find("2:needle"), std::string::npos);
    auto miss = machine_rg_run({"nothing-here"}, dir.string());
    EXPECT_EQ(miss["success"], true);
    EXPECT_EQ(miss["exitCode"], 1);

    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", dir.c_str(), 1);
    auto missing = machine_rg_run({"x"}, dir.string());
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["stdout"], "");
    EXPECT_EQ(missing["stderr"], missing["error"]);
    EXPECT_FALSE(missing["error"].get<std::string>().empty());
    fs::remove_all(dir);
}

}  // namespace shellrun_tests
}  // namespace tarn::plat
