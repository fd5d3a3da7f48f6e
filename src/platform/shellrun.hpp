// Running one shell command line, or `rg`, on this machine and describing the outcome as a JSON
// record {success, stdout, stderr, exitCode}. Used by the machine and session `bash` methods, the
// session `ripgrep` method and the loop's and gates' oracles.
//
// Both runners block the calling thread until the program ends (no time limit): call them on the
// blocking pool. Each output stream keeps at most `max_output_bytes` bytes (the rest is drained and
// dropped, so the program never stalls on a full pipe) and then ends with "[output cut at N bytes]".
// With a record limit a stream holds no more than the record could carry: a command that writes
// far more costs the runner that much memory, not its whole output.
//
// Both pipes are read on the calling thread. A background child that keeps them open after the
// command ended has them drained on the process's runtime, its bytes dropped, until it closes them:
// no thread outlives the call (without a runtime such pipes are closed instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::plat {

inline constexpr uint64_t kShellOutputCapDefault = 64ull * 1024 * 1024;

// TARN_EXEC_MAX_OUTPUT_BYTES when it is a positive number, else 64 MiB.
uint64_t shell_output_cap();

struct ShellRunOptions {
    // Bytes each stream keeps.
    uint64_t max_output_bytes = shell_output_cap();
    // Bytes the record may take as compact JSON: a record that would be larger has its longer
    // stream(s) cut further, each ending with "[output cut at N bytes]" (N the bytes kept). For a
    // record that must fit one message of a transport.
    size_t max_record_bytes = std::numeric_limits<size_t>::max();
    // Changes to the child's environment, as SpawnOptions::env: a value sets, nothing removes.
    std::map<std::string, std::optional<std::string>> env;
    // A user's command that this program answers for: its whole tree ends with this program (kill
    // -9 included), and in the foreground it takes this program's stop signals (see `StopHold`).
    bool own_command = false;
};

// The folder a command runs in: `folder` when it is non-empty and an existing directory, else HOME
// when that is an existing directory, else ".".
std::filesystem::path run_folder(std::string_view folder);

// `/bin/sh -c <line>` with standard input on /dev/null, leading a process group of its own, PATH
// carrying the command shims. Returns once the shell has exited, waiting at most 250 ms per
// stream for output a background child still holds open. `exitCode` is absent when a signal ended
// the shell. Never fails: a start failure is {"success":false,"stdout":"","stderr":<why>,"exitCode":1}.
Json machine_shell_run(std::string_view line, std::string_view folder, const ShellRunOptions& opts = {});

// `rg <args…>` run to completion. `success` is true whenever rg ran (exit code 1, no match,
// included); when it cannot start: {"success":false,"stdout":"","stderr":<why>,"error":<why>}.
Json machine_rg_run(const std::vector<std::string>& args, std::string_view folder, const ShellRunOptions& opts = {});

}  // namespace tarn::plat
