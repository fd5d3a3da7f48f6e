// The host's side of the privileged helper: finding the helper program, running one of its verbs
// (through `sudo -n` unless this process is already root) and reading its replies, and telling
// whether the installed helper is older than this build.
//
// Each operation is one short-lived helper process; every call blocks until it has ended, so
// callers on the event loop run them on the blocking pool. Nothing is kept between calls:
// `HostHelper` may be shared by any number of threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

// Names another helper program (tests, a helper installed elsewhere) for the verbs; the version
// probes always read the installed one.
inline constexpr std::string_view kHostHelperEnv = "TARN_HOST_HELPER";
// The oldest helper that installs agent runtimes for its tenants: this build's own version.
inline constexpr std::string_view kHelperMinimumVersion = "0.2.288";
// A helper that has not ended by then is killed: creating or removing an account takes seconds,
// and a caller on the blocking pool must not wait for ever on a wedged `sudo` or tool.
inline constexpr std::chrono::seconds kHelperRunTimeout{120};
// The most of a helper's standard output or error that is read: its replies are small, and one
// that relays a tenant's answer must not make this process hold whatever the tenant sent.
inline constexpr size_t kHelperReplyMax = 1 << 20;

// Which program runs the verbs and whether `sudo -n` goes in front of it.
struct HelperProgram {
    std::string path;
    bool sudo = false;
};

// TARN_HOST_HELPER when set and not empty, else the fixed install path; sudo unless elevated.
HelperProgram host_helper_path();

// `[sudo -n] <path> __host_helper <verb> <args...>`.
std::vector<std::string> helper_argv(const HelperProgram& program, std::string_view verb,
                                     const std::vector<std::string>& args);

// Runs one verb, with `input` (when given) written whole to its standard input. A failure exit is
// "privileged helper `<verb>` failed: <trimmed stderr>" (or the exit status when stderr is blank);
// a reply that is not JSON, an empty one included, is Json null.
Result<Json> run_helper(const HelperProgram& program, std::string_view verb, const std::vector<std::string>& args,
                        const std::optional<std::string>& input = std::nullopt);

// The helper's operations as the tenant homes, the host service and the provider commands call them.
class HostHelper {
public:
    explicit HostHelper(HelperProgram program) : program_(std::move(program)) {}

    const HelperProgram& program() const { return program_; }

    // Creates a `tarnkit-*` account or adopts an existing one.
    Result<UserInfo> ensure_user(std::string_view name) const;
    // Looks the account up without privileges (no helper run); nothing when it does not exist.
    Result<std::optional<UserInfo>> lookup_user(std::string_view name) const;
    // Writes `content` to `path` as the account, with the permission bits `mode`.
    Result<void> write_file(std::string_view name, const std::filesystem::path& path, std::string_view content,
                            uint32_t mode) const;
    // Under `machine_id` when not empty (the helper gives it to the daemon's environment).
    Result<void> start_daemon(std::string_view name, const std::filesystem::path& state_dir,
                              uint64_t idle_timeout_secs, std::string_view machine_id = {}) const;
    Result<void> stop_daemon(std::string_view name, const std::filesystem::path& state_dir) const;
    // A reply that is not a status reads as not running; only a failed run is an error.
    Result<DaemonStatus> daemon_status(std::string_view name, const std::filesystem::path& state_dir) const;
    Result<void> destroy_user(std::string_view name) const;
    // Ends every process of the account, the account kept.
    Result<void> end_processes(std::string_view name) const;
    // The tenant daemon's status members as the helper relayed them.
    Result<Json> mesh_probe(std::string_view name, const std::filesystem::path& state_dir) const;
    // Replaces the installed helper with the staged program file of that SHA-256.
    Result<void> reinstall_self(const std::filesystem::path& staged, std::string_view sha256_hex) const;

private:
    HelperProgram program_;
};

// ---- Is the installed helper current? ---------------------------------------------------------

// The version the installed helper prints (`<program> --version`, run directly: the first word
// after "version:"); nothing when it cannot be run or says no version.
std::optional<std::string> helper_version(const std::filesystem::path& program = kHelperProgramPath);

// Everything the installed helper prints for `--version`; nothing when it cannot be run or fails.
std::optional<std::string> helper_version_output(const std::filesystem::path& program = kHelperProgramPath);

// Versions compared as lists of numbers: each segment between ".", "-" and "+" gives its leading
// digits, segments without any are skipped, and a list that is a prefix of a longer one is smaller.
std::strong_ordering version_order(std::string_view a, std::string_view b);

// The installed helper is older than the oldest one this build works with.
bool helper_is_behind(std::string_view helper_version);

// Whether the installed helper has the `reinstall-self` verb: nothing when it cannot be run.
std::optional<bool> helper_knows_reinstall_self(const std::filesystem::path& program = kHelperProgramPath);

// Whether the privileged helper at `path` can be used: nothing when it is a regular file and either
// this process is elevated or `sudo -n <path> help` exits 0 within the helper time-out; else why
// not, with the command that repairs it. Blocks while sudo runs.
std::optional<std::string> host_privileged_path_ready(const std::string& path, bool elevated);

}  // namespace tarn::hosting
