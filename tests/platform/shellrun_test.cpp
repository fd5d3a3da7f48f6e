// The shell and rg runners: the record's members, the working folder, undecodable output, a
// background child that keeps the pipes open, and the per-stream output cap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>
#include <fmt/format.h>

#include "base/text.hpp"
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
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // not the background sleep's 30 s
    EXPECT_EQ(rec["stdout"], "x\n");
    EXPECT_EQ(rec["exitCode"], 0);
    // End the background sleep so it outlives no test.
    ::kill(std::stoi(rec["stderr"].get<std::string>()), SIGKILL);
}

size_t thread_count() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Before, each call whose command left a child holding the pipes left two reader threads behind
// until that child ended.
TEST(ShellRun, PipesABackgroundChildHoldsAreDrainedWithoutAThreadEach) {
    // Settle the pool's and runtime's own threads first: the first leftover pipe starts the
    // shared runtime the drain runs on.
    std::vector<std::string> pids;
    auto first = machine_shell_run("sleep 300 & echo $!", ".");
    pids.emplace_back(trim(first["stdout"].get<std::string>()));
    const size_t before = thread_count();
    for (int i = 0; i < 10; ++i) {
        auto rec = machine_shell_run("sleep 300 & echo $!; i=0; while [ $i -lt 20 ]; do echo tick >&2; i=$((i+1)); done", ".");
        pids.emplace_back(trim(rec["stdout"].get<std::string>()));
        EXPECT_EQ(rec["exitCode"], 0);
    }
    EXPECT_LE(thread_count(), before + 1);
    for (const auto& p : pids) ::kill(std::stoi(p), SIGKILL);
    // What such a child writes later is read and dropped: it neither stalls on a full pipe nor dies
    // of a closed one.
    const fs::path marker = fs::temp_directory_path() / fmt::format("shellrun-drained-{}", ::getpid());
    fs::remove(marker);
    auto rec = machine_shell_run(fmt::format("(sleep 0.5; head -c 300000 /dev/zero && head -c 300000 /dev/zero >&2 && "
                                             "touch {}) &", marker.string()), ".");
    EXPECT_EQ(rec["stdout"], "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
}

TEST(ShellRun, EachStreamIsCutAtTheCapAndDrained) {
    auto rec = machine_shell_run("head -c 5000000 /dev/zero | tr '\\0' a; echo done >&2", ".",
                                 ShellRunOptions{.max_output_bytes = 1048576});
    const std::string out = rec["stdout"];
    EXPECT_EQ(out, std::string(1048576, 'a') + "\n[output cut at 1048576 bytes]");
    EXPECT_EQ(rec["stderr"], "done\n");
    EXPECT_EQ(rec["exitCode"], 0);
}

// A record bound for one mesh message: before, output between the message limit and the cap gave
// no output at all, only "frame too large".
TEST(ShellRun, ARecordIsCutToFitItsLimit) {
    struct Case {
        const char* command;
        size_t limit;
        size_t stderr_kept;  // bytes of stderr text expected whole (npos: cut too)
    } cases[] = {
        {"head -c 300000 /dev/zero | tr '\\0' a; echo short >&2", 100000, 6},
        {"head -c 300000 /dev/zero | tr '\\0' '\\n'", 100000, 0},  // every byte escapes to two
        {"head -c 300000 /dev/zero | tr '\\0' '\\1'", 100000, 0},  // and to six
        {"printf 'a\\303\\251%.0s' $(seq 60000); head -c 90000 /dev/zero | tr '\\0' b >&2", 100000, std::string::npos},
    };
    for (const Case& c : cases) {
        auto rec = machine_shell_run(c.command, ".", ShellRunOptions{.max_record_bytes = c.limit});
        const std::string text = json_compact(rec);
        EXPECT_LE(text.size(), c.limit) << c.command;
        EXPECT_GT(text.size(), c.limit - 300) << c.command;
        const std::string out = rec["stdout"];
        const size_t line = out.rfind("[output cut at ");
        ASSERT_NE(line, std::string::npos) << c.command;
        // N is the bytes kept; the line starts a line of its own.
        const size_t n = std::stoul(out.substr(line + 15));
        EXPECT_TRUE(n == line || (n + 1 == line && out[n] == '\n')) << c.command << " " << n << " " << line;
        EXPECT_EQ(out.substr(line), fmt::format("[output cut at {} bytes]", n)) << c.command;
        EXPECT_EQ(utf8_lossy(out.substr(0, n)), out.substr(0, n)) << c.command;  // never cut inside a character
        if (c.stderr_kept != std::string::npos)
            EXPECT_EQ(rec["stderr"].get<std::string>().size(), c.stderr_kept) << c.command;
        else
            EXPECT_NE(rec["stderr"].get<std::string>().find("[output cut at "), std::string::npos);
        EXPECT_EQ(rec["exitCode"], 0);
    }
    // A record within its limit is untouched.
    EXPECT_EQ(machine_shell_run("echo hi", ".", ShellRunOptions{.max_record_bytes = 100}),
              (Json{{"success", true}, {"stdout", "hi\n"}, {"stderr", ""}, {"exitCode", 0}}));
}

long peak_rss_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Before, a stream bound for a small record was held up to the 64 MiB cap (and copied again to
// repair its UTF-8) only to be cut to the record's size afterwards.
TEST(ShellRun, OutputPastWhatTheRecordCarriesIsNotHeld) {
    const long before = peak_rss_kib();
    auto rec = machine_shell_run("head -c 100000000 /dev/zero | tr '\\0' a; printf 'x\\303\\251' >&2", ".",
                                 ShellRunOptions{.max_record_bytes = 100000});
    EXPECT_LT(peak_rss_kib() - before, 32 * 1024);
    const std::string out = rec["stdout"];
    const size_t kept = out.rfind('\n');
    EXPECT_EQ(out, std::string(kept, 'a') + fmt::format("\n[output cut at {} bytes]", kept));
    EXPECT_GT(kept, 99000u);
    EXPECT_EQ(rec["stderr"], "x\xC3\xA9");
    EXPECT_EQ(rec["exitCode"], 0);
}

// Each thread reads its pipes through a block of its own, made at its first read: commands run at
// once, each on a thread that never ran one before, get their own bytes back whole.
TEST(ShellRun, CommandsOnSeveralNewThreadsAtOnceKeepTheirOwnOutput) {
    static constexpr size_t kBytes = 300000;  // several reads each
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] {
            auto rec = machine_shell_run(fmt::format("head -c {} /dev/zero | tr '\\0' {}", kBytes, char('a' + i)), ".");
            got[i] = rec["stdout"];
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::string(kBytes, char('a' + i))) << i;
}

TEST(ShellRun, TheEnvironmentChangesReachTheCommand) {
    ::setenv("SHELLRUN_SECRET", "s3", 1);
    ShellRunOptions o;
    o.env["SHELLRUN_SECRET"] = std::nullopt;
    o.env["SHELLRUN_SET"] = "v";
    EXPECT_EQ(machine_shell_run("echo x$SHELLRUN_SECRET$SHELLRUN_SET", ".", o)["stdout"], "xv\n");
    EXPECT_EQ(machine_shell_run("echo x$SHELLRUN_SECRET", ".")["stdout"], "xs3\n");
    ::unsetenv("SHELLRUN_SECRET");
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
