// The state directory as several processes share it: the machine id chosen once by processes
// starting together, a credential writer killed mid-write, a state directory that is shared or
// new, and files that must not be read through a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <thread>

#include "foundation/attachment.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/store/lock.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The permission bits with setuid, setgid and sticky included. A path that cannot be stat'ed gives
// 0, so a missing file fails a comparison with a real mode instead of passing unnoticed.
unsigned stat_mode(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

// The umask belongs to the whole process, so the old one is put back in the destructor, which also
// runs when a failed ASSERT returns from the test early.
struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
};

// Each process answers with its id, a bar and whatever it wrote to stderr. One distinct answer
// therefore means that all eight agree on both, and since the pattern ends right after the bar, a
// warning in that answer fails the match. Every trial takes a new directory because the race
// exists only until an id is stored.
TEST(MachineIdShared, ProcessesStartingTogetherKeepOneIdAndNeverWarn) {
    for (int trial = 0; trial < 50; ++trial) {
        TempDir d;
        const fs::path state = d / "state";
        auto answers = test::run_forked_together(8, [&](int) {
            testing::internal::CaptureStderr();
            std::string id = machine_id_resolve("box", state, std::nullopt);
            return id + "|" + testing::internal::GetCapturedStderr();
        });
        std::set<std::string> ids(answers.begin(), answers.end());
        ASSERT_EQ(ids.size(), 1u) << "trial " << trial << ": " << fmt::format("{}", fmt::join(ids, " / "));
        const std::string& answer = *ids.begin();
        ASSERT_TRUE(std::regex_match(answer, std::regex("box-[0-9a-f]{6}\\|"))) << answer;
        // The file holds the bare id with no line feed, so adding the bar must give exactly the
        // common answer.
        EXPECT_EQ(test::read_file(state / "machine-id") + "|", answer);
    }
}

// Following the link for reading would give "some-other-file" as the id, and following it for
// writing would change the secret. The pattern rules out the first and the second look at the
// secret rules out the other.
TEST(MachineIdShared, ALinkAtTheFileIsNotReadAsTheId) {
    TempDir d;
    test::write_file(d / "secret", "some-other-file");
    fs::create_symlink(d / "secret", d / "machine-id");
    std::string id = machine_id_resolve("box", d.path(), std::nullopt);
    EXPECT_TRUE(std::regex_match(id, std::regex("box-[0-9a-f]{6}"))) << id;
    EXPECT_EQ(test::read_file(d / "secret"), "some-other-file");
    // The link was replaced by the id's own file; later runs read it.
    EXPECT_FALSE(fs::is_symlink(d / "machine-id"));
    EXPECT_EQ(machine_id_resolve("box", d.path(), std::nullopt), id);

    // A blank file is replaced by a generated id.
    TempDir e;
    test::write_file(e / "machine-id", " \n");
    std::string fresh = machine_id_resolve("box", e.path(), std::nullopt);
    EXPECT_TRUE(std::regex_match(fresh, std::regex("box-[0-9a-f]{6}"))) << fresh;
    EXPECT_EQ(test::read_file(e / "machine-id"), fresh);
}

TEST(SharedStateDir, ASharedTarnHomeIsRefusedAndLeftAsItIs) {
    TempDir d;
    const fs::path shared = d / "shared";
    fs::create_directory(shared);
    // World-writable with the sticky bit, as /tmp usually is. It is set by chmod because the umask
    // would cut bits from a mode given at creation.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ScopedEnv home("TARN_HOME", shared.string());

    auto ensured = home_dir_ensure();
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message,
              fmt::format("the state directory {} is shared; choose a private one", shared.string()));
    auto saved = credentials_save(Credentials{"https://v", "tok", {}, {}, {}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, ensured.error().message);

    // The machine id is not stored there either: the derived id with its warning.
    testing::internal::CaptureStderr();
    // The caller still gets an id of the usual form; only storing it is refused, and that shows as
    // the warning.
    std::string id = machine_id_resolve("box", shared, std::nullopt);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[tarnkit] warning: could not persist a machine id to ")) << err;
    EXPECT_TRUE(std::regex_match(id, std::regex("box-[0-9a-f]{6}"))) << id;

    // A refusal leaves no trace: the mode is not narrowed and no lock, temporary or id file stays
    // in the directory.
    EXPECT_EQ(stat_mode(shared), 01777u);
    EXPECT_TRUE(fs::is_empty(shared));
}

TEST(SharedStateDir, EveryWriterMakesANewStateDirectoryOwnerOnly) {
    // With a umask of 0 nothing is masked out, so a directory made with a default of 0777 would
    // show as 0777. The 0700 and 0600 below must come from the writers themselves.
    ScopedUmask um(0);
    TempDir d;
    Credentials c{"https://v", "tok", "ref", 99, {}};
    // Neither "a" nor "a/state" exists yet, so this one write has to make all three directory
    // levels.
    ASSERT_TRUE(attachment_record_write(d / "a" / "state", "w1", c, true, std::nullopt));
    EXPECT_EQ(stat_mode(d / "a"), 0700u);
    EXPECT_EQ(stat_mode(d / "a" / "state"), 0700u);
    EXPECT_EQ(stat_mode(d / "a" / "state" / "workspaces"), 0700u);
    EXPECT_EQ(stat_mode(d / "a" / "state" / "workspaces" / "w1.json"), 0600u);

    // The refresh lock of an attached workspace is the first thing a refresh makes.
    ScopedEnv home("TARN_HOME", (d / "b" / "state").string());
    {
        // Nothing else has written under "b", so the directories checked below come from taking
        // the lock alone.
        auto lock = store_lock_acquire(credential_lock_path(credential_file_for("w2")), 0, 20000);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_EQ(stat_mode(d / "b"), 0700u);
    EXPECT_EQ(stat_mode(d / "b" / "state"), 0700u);
    EXPECT_EQ(stat_mode(d / "b" / "state" / "workspaces"), 0700u);
}

TEST(SharedStateDir, AnEmptyTarnHomeIsTheWorkingDirectoryForTheDeviceKey) {
    TempDir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    fs::path old = fs::current_path();
    fs::current_path(d.path());
    ScopedEnv home("TARN_HOME", "");
    auto key = device_identity_key();
    auto again = device_identity_key();
    // Restored before the first ASSERT, which would return from the test and leave later tests in
    // a temporary directory.
    fs::current_path(old);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE(again);
    // Equal scalars show that the second call did not generate a new key.
    EXPECT_EQ(again->scalar, key->scalar);
    EXPECT_EQ(stat_mode(d / "device-identity.key"), 0600u);
    // The working directory is used as it is, not narrowed.
    EXPECT_EQ(stat_mode(d.path()), 0755u);
}

// Temporaries of credentials.json whose writer is gone.
std::vector<std::string> dead_temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with(".credentials.json.tmp-")) continue;
        // The writer's pid follows the prefix. stol stops at the first character that is not a
        // digit, so anything after the pid is ignored.
        pid_t pid = pid_t(std::stol(name.substr(std::string(".credentials.json.tmp-").size())));
        // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
        // has not been reaped still exists, so the caller must waitpid its writers before counting
        // here.
        if (::kill(pid, 0) != 0 && errno == ESRCH) out.push_back(name);
    }
    return out;
}

TEST(SharedStateDir, AKilledCredentialWriterLeavesNoTokenBehindAfterTheNextWrite) {
    TempDir d;
    ScopedEnv home("TARN_HOME", (d / "state").string());
    Credentials c{"https://v", "secret-token", "secret-refresh", 99, {}};
    ASSERT_TRUE(credentials_save(c));
    std::mt19937 gen(7);
    for (int kill = 0; kill < 200; ++kill) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            Credentials mine = c;
            // The child never leaves this loop and ends only by SIGKILL, so it does not go on into
            // the parent's part of the test.
            for (int n = 0;; ++n) {
                mine.access_exp = n;  // a different text each time, so every save writes
                (void)credentials_save(mine);
                // Only the first save is reported. The parent closes its end after one byte, so a
                // later write would find no reader and raise SIGPIPE.
                if (n == 0) (void)!::write(ready[1], "r", 1);
            }
        }
        ASSERT_GT(pid, 0);
        ::close(ready[1]);
        // Killed at some point of its writing, once it has started.
        char r;
        (void)!::read(ready[0], &r, 1);
        ::close(ready[0]);
        // A delay of 0 to 1999 microseconds spreads the kills over different points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(gen() % 2000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The killed writers stored other expiry values, so this save puts c back. It must also
    // succeed despite anything they left behind, and clear their temporaries.
    ASSERT_TRUE(credentials_save(c));
    EXPECT_EQ(dead_temporaries(d / "state"), std::vector<std::string>{});
    EXPECT_EQ(credentials_load(), c);
}

}  // namespace
}  // namespace tarn
