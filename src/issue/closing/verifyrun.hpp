// The one runner for a verify command and for `--evidence` items: `sh -c <line>` in a chosen
// directory, leading its own process group, standard input on /dev/null, the environment without
// the secrets this program stores, and standard output and standard error on two pipes read by
// two threads. It waits (polling every 100 ms, a liveness line every 30 s), can abort the run when
// a caller's check says the tree under it was replaced, keeps the last lines of each stream, and
// ends the command's whole group when the command ends (what it started in the background goes
// with it); a process that left the group and still holds its pipes is warned about.
//
// Each stream keeps a bounded tail, so a command printing gigabytes costs at most a few MiB. The
// readers are joined when no left-behind process holds the pipes; otherwise they get 200 ms and
// the result is taken from what they hold, and they finish on their own when the last holder
// closes. A stop signal that reaches this process during a run is passed to the command's group
// and this process exits as the signal asked once the group has ended; the command's whole tree
// ends with this process however it ends. Blocks the calling thread; messages go to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proctable.hpp"

namespace tarn::issue {

struct VerifyRun {
    bool failed = false;
    std::string output;
    std::optional<std::string> note;
    std::optional<int32_t> exit_code;
};

struct AbortCheck {
    std::chrono::nanoseconds interval{std::chrono::seconds(2)};
    std::function<std::optional<std::string>()> check;
};

// Told the identity of the command's group leader once it runs, for a record that outlives this
// process (a later close ends the group of one that was killed).
using SuiteStarted = std::function<void(const plat::ProcessIdentity& leader)>;

VerifyRun verify_cmd_run(std::string_view line, const std::filesystem::path& dir,
                         const std::optional<AbortCheck>& abort = std::nullopt, const SuiteStarted& started = {});
// (failed, output): the note and the exit code dropped.
std::pair<bool, std::string> verify_cmd_run_plain(std::string_view line, const std::filesystem::path& dir);

// The tail a stream's bytes record: the last 15 lines, trimmed; empty when nothing is left.
std::string verify_stream_tail(std::string_view bytes);
// Standard output's tail, then "--- stderr ---" and standard error's, when both are present.
std::string verify_output_join(std::string_view out_tail, std::string_view err_tail);
// The orphan row of process `pid` from its /proc `stat` line and raw `cmdline`, when the stat line
// puts it in group `pgid`: "pid {} {}" with the command's words joined by single blanks, each byte
// that is not printable UTF-8 shown as '?', or "[name]" (then "<defunct>" for a zombie) when the
// command line is empty. Nothing for another group or a stat line that does not parse.
std::optional<std::string> verify_orphan_row(int32_t pid, std::string_view stat, std::string_view cmdline,
                                             uint32_t pgid);

// A buffer that keeps the last `cap` bytes it was given (all of them while there are fewer), in a
// ring: a chatty command's output is never moved once it is in. A reader may read straight into
// the ring: `room` is where the next bytes go, outside the kept ones, and `commit` keeps them. Not
// thread-safe: one writer, and `bytes` under the same lock as `commit` where another thread reads.
class TailBuffer {
public:
    // The most `room` ever offers: a whole pipe's worth.
    static constexpr size_t kRoom = 256 * 1024;
    explicit TailBuffer(size_t cap = 1u << 20);
    void append(std::string_view chunk);
    // Up to kRoom bytes the next read may fill, none of them among the kept ones.
    std::span<char> room();
    // The first `n` bytes of the last `room` are the newest ones.
    void commit(size_t n);
    // The kept bytes, oldest first.
    std::string bytes() const;

private:
    size_t cap_, size_;
    std::unique_ptr<char[]> ring_;
    size_t total_ = 0;  // bytes given so far
};

}  // namespace tarn::issue
