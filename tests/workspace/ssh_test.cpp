// `tarn ssh`'s own words: flags only before the host, the refusal of a flag after it with the line
// that moves it, piped input carried inside the command text, and the reader's byte limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "support/testing.hpp"
#include "workspace/ssh.hpp"

namespace tarn::workspace {
namespace {

// The first word that is neither a flag nor a flag's value becomes the host, and scanning stops
// there. Here that is `box`, so the later `--cwd` stays in the command even though it is also one
// of our flags.
TEST(Ssh, WordsBeforeTheHostAreOursAndAfterItTheCommands) {
    auto s = ssh_words_scan({"-w", "ws-2", "--max-secs", "abc", "--stdin-wait", "x", "-q", "box", "ls", "-la", "--cwd"});
    EXPECT_EQ(s.workspace, "ws-2");
    EXPECT_EQ(s.max_secs, std::nullopt);  // not a number: no ceiling
    // The unparsable `x` falls back to 10 seconds, unlike an explicit `0`, which is kept as 0
    // below.
    EXPECT_EQ(s.stdin_wait, 10u);
    EXPECT_TRUE(s.quiet);
    EXPECT_EQ(s.host, "box");
    EXPECT_EQ(s.command, (std::vector<std::string>{"ls", "-la", "--cwd"}));

    s = ssh_words_scan({"--cwd", "/tmp", "--max-secs", "7", "--stdin-wait", "0", "--force", "box", "true"});
    EXPECT_EQ(s.cwd, "/tmp");
    EXPECT_EQ(s.max_secs, 7u);
    EXPECT_EQ(s.stdin_wait, 0u);
    EXPECT_TRUE(s.force);

    // A value flag that is the last word becomes the host.
    s = ssh_words_scan({"--cwd"});
    EXPECT_EQ(s.host, "--cwd");
    EXPECT_TRUE(s.command.empty());

    // Help counts only before the host; after it, the word belongs to the remote command.
    EXPECT_TRUE(ssh_words_scan({"--help", "box"}).help);
    EXPECT_FALSE(ssh_words_scan({"box", "--help"}).help);
}

TEST(Ssh, AFlagAfterTheHostIsRefusedWithTheLineThatMovesIt) {
    struct Case {
        // `--cwd` takes the next word as its value, so only `ls` is left to quote, while `--force`
        // takes none and `ls -la` is quoted whole. Placeholders fill in for a missing value or
        // command.
        std::vector<std::string> command;
        const char* line;
    } cases[] = {
        {{"--cwd", "/tmp", "ls"}, "    tarn ssh --cwd /tmp box 'ls'"},
        {{"--cwd"}, "    tarn ssh --cwd <value> box <command>"},
        {{"--force", "ls", "-la"}, "    tarn ssh --force box 'ls -la'"},
        {{"-w", "ws-2"}, "    tarn ssh -w ws-2 box <command>"},
        {{"-l"}, "    tarn ssh -l … box '<command>'"},
        {{"--help"}, "    tarn ssh --help … box '<command>'"},
    };
    for (const Case& c : cases) {
        auto refusal = ssh_flag_after_host("box", c.command);
        ASSERT_TRUE(refusal) << c.line;
        EXPECT_TRUE(refusal->starts_with("`" + c.command[0] + "` came after the host, so it would be sent to box as "))
            << *refusal;
        EXPECT_NE(refusal->find(std::string("You probably meant:\n\n") + c.line + "\n\nFlags: -w <ws>"), std::string::npos)
            << *refusal;
    }
    // The leading word is `ls`, so its own `-la` passes without a refusal.
    EXPECT_FALSE(ssh_flag_after_host("box", {"ls", "-la"}));
}

TEST(Ssh, PipedInputReachesTheCommandThroughTheShell) {
    // The explicit length keeps the bytes after the NUL; without it the string would end after
    // four. The quote, NUL and 0xff are bytes that careless shell quoting would break or drop.
    const std::string input = std::string("a'b\n\0\xff end", 10);
    const std::string wrapped = ssh_stdin_wrap("cat; echo done >&2", input);
    auto r = test::run_process({"/bin/sh", "-c", wrapped});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, input);
    EXPECT_EQ(r.err, "done\n");
    // Empty input leaves the command text unchanged.
    EXPECT_EQ(ssh_stdin_wrap("cat", ""), "cat");
}

// The input as the reader takes it from a pipe whose writer has finished.
Result<std::string> read_piped(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so writing a mebibyte before reading starts would block
    // forever; hence the separate thread. Closing its end is what gives the reader end of file.
    std::thread writer([fd = fds[1], bytes = std::move(bytes)] {
        size_t at = 0;
        while (at < bytes.size()) {
            // A write may take only part of the bytes, so `at` tracks where to resume.
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    auto got = test::run(ssh_read_stdin(fds[0], 0));
    // The read end stays open until the writer is done, since writing to a pipe with no reader
    // raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
    return got;
}

TEST(Ssh, StdinUpToOneMebibyte) {
    auto exact = read_piped(std::string(kSshStdinLimit, 'x'));
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->size(), kSshStdinLimit);

    // One byte past the limit is an error, not a truncated success.
    auto over = read_piped(std::string(kSshStdinLimit + 1, 'x'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message,
              "stdin is over the 1048576-byte limit — copy the file with `tarn scp` and read it on the host instead");

    auto empty = read_piped("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace tarn::workspace
