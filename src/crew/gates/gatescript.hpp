// Asking the repository's own gate script (`tools/cargo-test-gate.sh`, not part of this program)
// one of its quick questions: `bash <script> <args…>` in the project root, standard input on
// /dev/null, both streams collected. Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

struct GateScriptAnswer {
    std::optional<int> exit;  // nothing when a signal ended it
    std::string out, err;     // decoded leniently
};

// `<project_root>/tools/cargo-test-gate.sh`.
std::filesystem::path gate_script_path(const std::filesystem::path& project_root);
// The run's answer; "{script} is not a file here" or "could not run {script}: {error}" when it
// cannot be asked.
Result<GateScriptAnswer> ask_gate_script(const std::filesystem::path& project_root, const std::vector<std::string>& args);

}  // namespace tarn::crew
