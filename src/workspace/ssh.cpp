#include "workspace/ssh.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "platform/fdreader.hpp"
#include "platform/files.hpp"
#include "remote/exec.hpp"
#include "workspace/hosts.hpp"
#include "workspace/probe.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUsage = "usage: tarn ssh [flags] <host> <command>…    (see hosts with `tarn hosts`)";

constexpr std::string_view kHelpAfterWorkspace =
    "  --cwd <path>            Working directory on the host.\n"
    "  --session <sid>         Accepted and ignored (nodes are workspace-scoped).\n"
    "  --idempotency-key <k>   Retry-safe. A repeat with the same key REPLAYS the\n"
    "                          recorded output and does NOT execute again — the host\n"
    "                          reserves the key before spawning, so this holds even for\n"
    "                          a command that reached the machine and ran. The ledger\n"
    "                          never expires; the OUTPUT is replayable only while the\n"
    "                          exec log is retained (24h), after which a repeat returns\n"
    "                          the recorded exit code alone. Without the flag a fresh\n"
    "                          key is generated per invocation, which makes this\n"
    "                          command's own internal retries safe but does not span\n"
    "                          processes — pass your own key for that.\n"
    "  --max-secs <n>          Ask the host to kill the command after n seconds, AND\n"
    "                          stop waiting locally at n+10s if it does not report.\n"
    "  --stdin-wait <n>        Seconds to wait for a PIPED stdin to produce its first\n"
    "                          byte before refusing (default 10, 0 = wait forever).\n"
    "                          An inherited pipe nobody writes to used to hang here\n"
    "                          indefinitely, before the host was even resolved.\n"
    "  --probe                 Do not run anything: report whether the host's exec path\n"
    "                          will accept work, then exit 0 (ok) or 1 (not ok).\n"
    "  --json                  With --probe, machine-readable output.\n"
    "  --allow-truncated       Accept output the host says was lost in transit; by\n"
    "                          default that is a hard error (exit 65).\n"
    "\n"
    "EXIT CODES — a remote command's own code is passed through verbatim. When the\n"
    "failure is OURS, the code says which kind, because they need opposite responses:\n"
    "  79    the outcome is UNKNOWN — the command MAY have run and only the\n"
    "        answer is missing. Do NOT re-run without a stable --idempotency-key.\n"
    "  65    it ran, and output was provably lost in transit. Safe to re-run:\n"
    "        the loss is in the answer, not in the effect.\n"
    "  1     a refusal, an unknown host, a usage error. Nothing ran.\n"
    "  (A remote command exiting 79 or 65 itself is indistinguishable — passthrough\n"
    "   is the more valuable property, so stderr always names the class in words.)\n"
    "  -q, --quiet             Suppress the 'still waiting' notes on stderr.\n"
    "  --force                 Dial even when the host is not PRESENT.\n"
    "  Copy files with `tarn scp`; for a box that runs sshd, `tarn proxy` gives you real ssh.\n";

bool is_value_flag(std::string_view w) {
    return w == "-w" || w == "--workspace" || w == "--session" || w == "--cwd" || w == "--idempotency-key" ||
           w == "--max-secs" || w == "--stdin-wait";
}

std::string join_words(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// Stdin up to one byte past the limit, or the end of a window of `wait_secs` with nothing read
// (an unlimited window when 0). Runs on a strand: each wait is bounded by a deadline.
asio::awaitable<Result<std::optional<std::string>>> read_until_silent(std::shared_ptr<plat::FdReader> reader,
                                                                      uint64_t wait_secs) {
    // Past about a century a window cannot be computed on the clock; it is then no limit at all.
    const bool unlimited = wait_secs == 0 || wait_secs > 3'000'000'000ull;
    const auto deadline = unlimited ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() + std::chrono::seconds(wait_secs);
    std::string bytes;
    for (;;) {
        reader->request();
        // Once something came, a slow producer is waited for: only silence from the start is refused.
        const auto until = bytes.empty() ? deadline : std::chrono::steady_clock::time_point::max();
        auto got = co_await within(until, [&](auto token) { return reader->results().async_receive(token); });
        auto& [ec, read] = got.values;
        if (got.expired) co_return std::optional<std::string>{};
        if (ec) break;
        // A process started with its standard input closed has nothing to send.
        if (read.error == EBADF) break;
        if (read.error != 0) co_return failf("cannot read stdin: {}", std::strerror(read.error));
        if (read.end()) break;
        bytes += read.bytes;
        if (bytes.size() > kSshStdinLimit) break;
    }
    co_return std::optional<std::string>{std::move(bytes)};
}

}  // namespace

SshWords ssh_words_scan(const std::vector<std::string>& words) {
    SshWords s;
    size_t i = 0;
    for (; i < words.size() && !s.host; ++i) {
        const std::string& w = words[i];
        if (is_value_flag(w) && i + 1 < words.size()) {
            const std::string& v = words[++i];
            if (w == "-w" || w == "--workspace") s.workspace = v;
            else if (w == "--session") s.session = v;
            else if (w == "--cwd") s.cwd = v;
            else if (w == "--idempotency-key") s.idempotency_key = v;
            else if (w == "--max-secs") s.max_secs = parse_u64_decimal(v);
            else s.stdin_wait = parse_u64_decimal(v).value_or(10);
        } else if (w == "--force") {
            s.force = true;
        } else if (w == "--quiet" || w == "-q") {
            s.quiet = true;
        } else if (w == "--allow-truncated") {
            s.allow_truncated = true;
        } else if (w == "--probe") {
            s.probe = true;
        } else if (w == "--json") {
            s.json = true;
        } else if (w == "-h" || w == "--help") {
            s.help = true;
            return s;
        } else {
            s.host = w;
        }
    }
    if (s.host) s.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return s;
}

std::optional<std::string> ssh_flag_after_host(std::string_view host, const std::vector<std::string>& command) {
    if (command.empty() || !command.front().starts_with('-')) return std::nullopt;
    const std::string& word = command.front();
    std::string suggestion;
    if (is_value_flag(word) || word == "--force") {
        std::string moved;
        size_t rest_from = 1;
        if (word == "--force") {
            moved = word;
        } else if (command.size() == 1) {
            moved = fmt::format("{} <value>", word);
        } else {
            moved = fmt::format("{} {}", word, command[1]);
            rest_from = 2;
        }
        const std::string rest = join_words(command, rest_from);
        suggestion = fmt::format("    tarn ssh {} {} {}", moved, host, rest.empty() ? "<command>" : fmt::format("'{}'", rest));
    } else {
        suggestion = fmt::format("    tarn ssh {} … {} '<command>'", word, host);
    }
    return fmt::format(
        "`{0}` came after the host, so it would be sent to {1} as the command to run — and no command starts with "
        "`-`.\n\ntarn ssh takes its OWN flags BEFORE the host (like ssh does), so that flags AFTER it can belong to "
        "the remote command (`tarn ssh {1} grep -w foo`). You probably meant:\n\n{2}\n\nFlags: -w <ws>, --cwd <path>, "
        "--max-secs <n>, --idempotency-key <k>, --force.",
        word, host, suggestion);
}

std::string ssh_stdin_wrap(std::string_view command, std::string_view input) {
    if (input.empty()) return std::string(command);
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    return fmt::format("{}printf %s '{}' | __tarn_b64d | {{ {}\n}}", kSshB64Decoder,
                       base64_encode(std::span<const uint8_t>(bytes, input.size())), command);
}

std::string ssh_help_text() {
    return fmt::format("{}\n  Runs one command on a remote host over the mesh (no sshd required).\n"
                       "  Output streams; the remote exit code becomes this command's exit code.\n"
                       "  Piped stdin is delivered to the command (up to 1 MiB).\n{}{}",
                       kUsage, kWorkspaceFlagHelp, kHelpAfterWorkspace);
}

asio::awaitable<Result<std::string>> ssh_read_stdin(int fd, uint64_t wait_secs) {
    const size_t room = std::min<size_t>(kSshStdinLimit + 1, 65536);
    auto reader = plat::FdReader::start(co_await asio::this_coro::executor, fd, room);
    if (!reader) co_return failf("cannot read stdin: {}", reader.error().message);
    // The reader's thread ends here on every road out, before the runtime does.
    struct Stop {
        plat::FdReader& r;
        ~Stop() { r.stop(); }
    } stop{**reader};
    auto read = co_await on_a_strand(read_until_silent(*reader, wait_secs));
    if (!read) co_return fail(read.error());
    if (!*read)
        co_return failf(
            "stdin is a pipe that produced nothing in {}s, so this command never got as far as dialling the "
            "host.\n\nIf you did not mean to send anything, close it:   tarn ssh … < /dev/null\nIf a producer is "
            "genuinely slow to start:         --stdin-wait 0   (wait forever)\n\nThis is refused rather than run "
            "with empty input, because \"nobody will write\" and \"the producer has not started\" are "
            "indistinguishable from here, and guessing wrong would silently run your command against the wrong "
            "input.",
            wait_secs);
    if ((*read)->size() > kSshStdinLimit)
        co_return failf("stdin is over the {}-byte limit — copy the file with `tarn scp` and read it on the host "
                        "instead",
                        kSshStdinLimit);
    co_return std::move(**read);
}

asio::awaitable<Result<uint32_t>> ssh_command(std::vector<std::string> words) {
    SshWords s = ssh_words_scan(words);
    if (s.help) {
        if (auto wrote = plat::write_standard_output(ssh_help_text()); !wrote) co_return fail(wrote.error());
        co_return 0u;
    }
    if (!s.host) co_return fail(std::string(kUsage));
    if (s.probe) {
        if (!s.command.empty()) co_return fail("tarn ssh --probe runs nothing — drop the command, or drop --probe");
        co_return co_await ssh_probe_command(std::move(s.workspace), std::move(s.session), std::move(*s.host), s.json);
    }
    if (s.command.empty())
        co_return failf("tarn ssh has no interactive shell — give it a command, e.g. `tarn ssh {} \"uname -a\"`",
                        terminal_safe(*s.host));
    if (auto refusal = ssh_flag_after_host(*s.host, s.command)) co_return fail(terminal_safe(*refusal));
    std::string command = join_words(s.command, 0);

    // Read before the host is resolved: a pipe nobody writes to is refused without touching the
    // network.
    if (::isatty(0) != 1) {
        auto input = co_await ssh_read_stdin(0, s.stdin_wait);
        if (!input) co_return fail(input.error());
        command = ssh_stdin_wrap(command, *input);
    }

    auto picked = co_await remote_pick_host(std::move(s.workspace), std::move(s.session), std::move(*s.host), s.force);
    if (!picked) co_return fail(picked.error());

    remote::RemoteExecOptions options;
    options.max_secs = s.max_secs;
    options.work_dir = s.cwd;
    options.idempotency_key = s.idempotency_key;
    options.quiet = s.quiet;
    options.allow_truncated = s.allow_truncated;
    options.capture_stderr = false;
    options.caller = "tarn ssh";
    options.offers_allow_truncated = true;
    remote::HostTarget target = remote::host_target_from_node(picked->node);
    auto ran = co_await remote::remote_exec_run(std::move(picked->creds), std::move(picked->workspace), std::move(command),
                                                std::move(target), std::move(options), false);
    if (!ran) {
        if (plat::stdout_reader_gone(ran.error())) co_return plat::kStdoutReaderGoneStatus;
        plat::print_err(fmt::format("error: {}\n", terminal_safe(ran.error().message)));
        co_return static_cast<uint32_t>(remote::remote_exit_code(ran.error().message));
    }
    co_return static_cast<uint32_t>(ran->exit_code);
}

}  // namespace tarn::workspace
