// Pseudo-terminals: a program started on a fresh pseudo-terminal of a given size, leading a
// session of its own (so the terminal is its controlling one and its process group gets the
// terminal's hang-up), with the master side left to the caller for input, output and resizing.
// The master is close-on-exec and non-blocking; readers wait with poll(). Thread-safe (no state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace tarn::plat {

struct PtyOptions {
    std::string program;             // a path, or a name looked up on PATH
    std::vector<std::string> args;   // after argv[0] (the program as given)
    // Additions (a value) and removals (nothing) applied to this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path cwd;       // empty: this process's working directory
    uint16_t rows = 24;
    uint16_t cols = 80;
};

struct PtyProcess {
    UniqueFd master;
    Child child;  // leads its own session and process group
};

// Opens the pseudo-terminal and starts the program on it. A program that cannot be found, a
// working directory that cannot be entered or an exec that fails is reported here, not by a
// child that dies at once: "cannot run <program>: <why>".
Result<PtyProcess> pty_spawn(const PtyOptions& opts);

// Sets the window size (the foreground group gets SIGWINCH).
Result<void> pty_resize(int master, uint16_t rows, uint16_t cols);

}  // namespace tarn::plat
