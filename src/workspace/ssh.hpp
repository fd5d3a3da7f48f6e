// `tarn ssh [flags] <host> <command>…`: one command run on a workspace host over the mesh, no sshd
// involved. Output streams while it runs, piped standard input (up to 1 MiB) travels inside the
// command text, and the remote exit code becomes this one's; when the failure is ours the code
// says which kind (79 outcome unknown, 65 output lost in transit, 1 nothing ran), since each needs
// the opposite response. Flags count only BEFORE the host, so flags after it belong to the remote
// command. The only thread besides the runtime's is the standard-input reader. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::workspace {

// Piped input larger than this is refused: it travels base64-encoded inside the command text.
inline constexpr uint64_t kSshStdinLimit = 1048576;

// The shell function `__tarn_b64d` (and its blank): base64 decoding with whichever switch the
// host's `base64` accepts (GNU -d, BSD -D). Piped input and `tarn scp` uploads both decode with it.
inline constexpr std::string_view kSshB64Decoder =
    "__tarn_b64d(){ if printf 'aGk=' | base64 -d >/dev/null 2>&1; then base64 -d; else base64 -D; fi; }; ";

// The words of `tarn ssh` read up to the host; every word after the host is a command word.
struct SshWords {
    std::optional<std::string> workspace;
    std::optional<std::string> session;
    std::optional<std::string> cwd;
    std::optional<std::string> idempotency_key;
    std::optional<uint64_t> max_secs;  // a value that is not an unsigned integer leaves it unset
    uint64_t stdin_wait = 10;          // 0 waits for ever; a bad value leaves 10
    bool force = false, quiet = false, allow_truncated = false, probe = false, json = false, help = false;
    std::optional<std::string> host;
    std::vector<std::string> command;
};
SshWords ssh_words_scan(const std::vector<std::string>& words);

// The refusal of a command whose first word is a dash word, which was surely meant as one of our
// flags, with the line that moves it before the host; nothing when the first word is no dash word.
std::optional<std::string> ssh_flag_after_host(std::string_view host, const std::vector<std::string>& command);

// The command rewritten so the host feeds it `input` on its standard input (base64 in the text,
// decoded by whichever switch the host's `base64` accepts); empty input leaves it as it is.
std::string ssh_stdin_wrap(std::string_view command, std::string_view input);

// The help text, line by line.
std::string ssh_help_text();

// Reads piped standard input from `fd` on a thread of its own, in reads of at most 8,192 bytes,
// until its end or one byte past the limit, and waits for it in windows of `wait_secs` (0: no
// limit): a window that ends before the first byte is refused, since a pipe nobody writes to and a
// slow producer cannot be told apart and guessing would run the command on the wrong input. The
// reader is never joined: one still blocked in a read ends with the process.
boost::asio::awaitable<Result<std::string>> ssh_read_stdin(int fd, uint64_t wait_secs);

// The whole command; the exit status, or the error of a refusal before anything was dispatched.
boost::asio::awaitable<Result<uint32_t>> ssh_command(std::vector<std::string> words);

}  // namespace tarn::workspace
