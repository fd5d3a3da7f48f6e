// The running-daemon probes against the fake daemon (tests/standins/fake_daemon.py), with the poll
// interval shortened.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "update/upgrade/probe.hpp"
#include "support/testing.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The fake daemon answering every connection with `reply`, listening once constructed.
class ProbeDaemon {
public:
    ProbeDaemon(const fs::path& socket, const std::string& reply) {
        plat::SpawnOptions o;
        o.argv = {"/usr/bin/python3", test::source_dir() + "/tests/standins/fake_daemon.py", "--socket",
                  socket.string(), "--journal", (socket.parent_path() / "journal").string(), "--mode", "reply",
                  "--reply", reply};
        o.in = plat::Stdio::pipe;
        o.out = plat::Stdio::pipe;
        auto c = plat::spawn(o);
        if (!c) throw std::runtime_error(c.error().message);
        child_ = std::move(*c);
        char ch;
        while (::read(child_.out.get(), &ch, 1) == 1 && ch != '\n') {
        }
    }
    ~ProbeDaemon() {
        child_.in.reset();
        (void)plat::kill(child_, 3s);
    }

private:
    plat::Child child_;
};

const std::string kProbeWant = "0123456789abcdef0123456789abcdef01234567";

TEST(DaemonProbe, AnswersAndTheirAbsence) {
    TempDir dir;
    const fs::path sock = dir / "daemon.sock";
    EXPECT_EQ(test::run(running_daemon_pid(sock)), std::nullopt);
    const std::chrono::milliseconds fast = 10ms;
    CommitProbe none = test::run(selfupgrade_expect_commit(fast, sock, kProbeWant, 2));
    EXPECT_EQ(none.kind, CommitProbe::Kind::NoAnswer);
    EXPECT_EQ(daemon_answer_text(none), "nothing answered the control socket");
    auto gone = test::run(selfupgrade_wait_new_daemon(sock, 42, fast));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "no daemon answered the control socket");

    // An older build: no `exe`, no version.
    ProbeDaemon d(sock, R"({"ok":true,"pid":42,"commit":"fedcba9876543210"})" "\n");
    EXPECT_EQ(test::run(running_daemon_pid(sock)), 42);
    EXPECT_EQ(test::run(running_daemon_exe(sock)), std::nullopt);
    auto build = test::run(running_daemon_build(sock));
    ASSERT_TRUE(build);
    EXPECT_EQ(build->commit, "fedcba9876543210");
    EXPECT_EQ(build->version, "unknown");

    // Another commit every time: the last one seen.
    CommitProbe other = test::run(selfupgrade_expect_commit(fast, sock, kProbeWant, 3));
    EXPECT_EQ(other.kind, CommitProbe::Kind::Mismatch);
    EXPECT_EQ(other.commit, "fedcba9876543210");
    EXPECT_EQ(daemon_answer_text(other), "a daemon answered but reports fedcba987654 — the restart did not displace "
                                         "the process that was already serving this socket");

    // A wanted commit too short to identify a build: said once, and the first answer counts.
    testing::internal::CaptureStderr();
    CommitProbe any = test::run(selfupgrade_expect_commit(fast, sock, "abc", 3));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[selfupgrade] cannot verify which build answers " + sock.string() +
                       ": want_commit is \"abc\"; accepting any daemon that answers\n");
    EXPECT_EQ(any.kind, CommitProbe::Kind::Serving);
    EXPECT_EQ(daemon_answer_text(any), "a daemon is serving fedcba987654");

    // The old daemon answering throughout.
    auto still = test::run(selfupgrade_wait_new_daemon(sock, 42, fast));
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message, "the daemon answering is still pid 42 — nothing restarted");
    EXPECT_EQ(*test::run(selfupgrade_wait_new_daemon(sock, 41, fast)), 42);
}

TEST(DaemonProbe, MatchingCommitServes) {
    TempDir dir;
    const fs::path sock = dir / "daemon.sock";
    ProbeDaemon d(sock, R"({"ok":true,"pid":7,"commit":"0123456789AB","version":"2.0","exe":"/opt/tarn"})" "\n");
    const std::chrono::milliseconds fast = 10ms;
    CommitProbe p = test::run(selfupgrade_expect_commit(fast, sock, kProbeWant, 1));
    EXPECT_EQ(p.kind, CommitProbe::Kind::Serving);
    EXPECT_EQ(p.commit, "0123456789AB");
    EXPECT_EQ(test::run(running_daemon_exe(sock)), fs::path("/opt/tarn"));
}

}  // namespace
}  // namespace tarn::update
