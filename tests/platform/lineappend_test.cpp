// Appending whole lines: a tail a dead writer left is cut away (one lock) or fenced off (no shared
// lock), a short write is finished, and a write that fails part-way leaves no part of a row.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::read_file;
using test::write_file;

TEST(LineAppend, TheTailIsCutOrFencedAndTheNewRowStandsOnItsOwnLine) {
    const std::string row = "{\"n\":3}\n";
    struct Case {
        const char* name;
        std::string before;
        std::string after_cut;
        std::string after_fence;
    };
    const std::string long_torn(10000, 'x');  // longer than a read block: the scan goes back further
    const Case cases[] = {
        {"no file yet", "", row, row},
        {"whole lines", "{\"n\":1}\n{\"n\":2}\n", "{\"n\":1}\n{\"n\":2}\n" + row, "{\"n\":1}\n{\"n\":2}\n" + row},
        {"torn after whole lines", "{\"n\":1}\n{\"n\":2", "{\"n\":1}\n" + row, "{\"n\":1}\n{\"n\":2\n" + row},
        {"only a part line", "{\"n\":", row, "{\"n\":\n" + row},
        {"a long torn line", "{\"n\":1}\n" + long_torn, "{\"n\":1}\n" + row, "{\"n\":1}\n" + long_torn + "\n" + row},
        {"a blank last line", "{\"n\":1}\n\n", "{\"n\":1}\n\n" + row, "{\"n\":1}\n\n" + row},
    };
    for (TornTail mode : {TornTail::cut, TornTail::fence}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == TornTail::cut ? " (cut)" : " (fence)"));
            TempDir d;
            const fs::path p = d.path() / "rows.jsonl";
            if (!c.before.empty()) write_file(p, c.before);
            auto size = append_lines_at(p, row, mode);
            ASSERT_TRUE(size) << size.error().message;
            const std::string& want = mode == TornTail::cut ? c.after_cut : c.after_fence;
            EXPECT_EQ(read_file(p), want);
            EXPECT_EQ(*size, want.size());
        }
    }
}

TEST(LineAppend, ALinkAtTheNameIsRefusedAndItsTargetUntouched) {
    TempDir d;
    const fs::path target = d.path() / "elsewhere";
    write_file(target, "kept");
    fs::create_symlink(target, d.path() / "rows.jsonl");
    EXPECT_FALSE(append_lines_at(d.path() / "rows.jsonl", "{}\n", TornTail::cut));
    EXPECT_EQ(read_file(target), "kept");
    // A FIFO would take rows until its buffer is full, then hold the writer for ever.
    ASSERT_EQ(::mkfifo((d.path() / "fifo").c_str(), 0600), 0);
    for (auto tail : {TornTail::cut, TornTail::fence}) {
        auto r = append_lines_at(d.path() / "fifo", "{}\n", tail);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("is not a regular file"), std::string::npos) << r.error().message;
    }
}

// A file-size limit ends the write after the bytes that fit, as a full disk does: the next write
// fails. Under the lock what this append wrote is taken back; without it the part stays and the
// next append starts on a line of its own.
TEST(LineAppend, AWriteCutShortByTheFileSizeLimitLeavesNoRowThatRunsIntoTheNext) {
    for (TornTail mode : {TornTail::cut, TornTail::fence}) {
        SCOPED_TRACE(mode == TornTail::cut ? "cut" : "fence");
        TempDir d;
        const fs::path p = d.path() / "rows.jsonl";
        const std::string first = "{\"n\":1}\n";
        write_file(p, first);
        const std::string big = "{\"n\":2,\"pad\":\"" + std::string(5000, 'p') + "\"}\n";
        auto out = test::run_forked_together(1, [&](int) -> std::string {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
            auto r = append_lines_at(p, big, mode);
            return r ? "appended" : "refused";
        });
        ASSERT_EQ(out, std::vector<std::string>{"refused"});
        if (mode == TornTail::cut) {
            EXPECT_EQ(read_file(p), first);
        } else {
            EXPECT_EQ(read_file(p).size(), 4096u);  // the part that fit stays
        }
        ASSERT_TRUE(append_lines_at(p, "{\"n\":3}\n", mode));
        const std::string after = read_file(p);
        EXPECT_TRUE(after.starts_with(first));
        EXPECT_TRUE(after.ends_with("\n{\"n\":3}\n")) << after.substr(after.size() - 20);
    }
}

// Writers killed at random moments while they append large rows under one lock: whatever part row
// a kill leaves is cut by the next writer, so the rows are whole and none runs into the next.
TEST(LineAppend, WritersKilledMidRowLeaveOnlyWholeRowsBehind) {
    TempDir d;
    const fs::path p = d.path() / "rows.jsonl";
    const std::string body(512 * 1024, 'x');
    auto append_locked = [&](int id) -> bool {
        const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::flock(fd, LOCK_EX);
        const bool ok = bool(append_lines(fd, std::to_string(id) + ":" + body + "\n", TornTail::cut));
        ::close(fd);
        return ok;
    };
    auto size_of = [&] {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    };
    for (int round = 0; round < 24; ++round) {
        const uint64_t before = size_of();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) append_locked(round);
        }
        // Killed once it has written something, mostly in the middle of a row.
        test::wait_until([&] { return size_of() > before; });
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(append_locked(99));
    const std::string text = read_file(p);
    ASSERT_TRUE(text.ends_with("\n"));
    size_t rows = 0;
    for (size_t at = 0; at < text.size(); ++rows) {
        const size_t nl = text.find('\n', at);
        const std::string_view row(text.data() + at, nl - at);
        const size_t colon = row.find(':');
        ASSERT_NE(colon, std::string_view::npos) << "row " << rows;
        EXPECT_EQ(row.substr(colon + 1), body) << "row " << rows << " is not whole";
        at = nl + 1;
    }
    EXPECT_GE(rows, 1u);
}

}  // namespace
}  // namespace tarn::plat
