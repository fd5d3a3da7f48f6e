// The values every `tarn gate` subcommand shares, read once per invocation after the flag check:
// where the registry and lease live, the box's gate ceiling, one "now" for every age and held time,
// and the session asking (which decides the rows marked as yours).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::gate {

struct GateContext {
    bool json = false;
    std::filesystem::path registry;
    std::filesystem::path slots;
    std::optional<uint64_t> cap;
    uint64_t now = 0;
    std::filesystem::path verdicts;
    std::filesystem::path cwd;
    std::optional<std::string> asking;
};

// Reads the environment, the cap file, the clock and the current directory ("." when unreadable).
GateContext gate_context_read(bool json);

}  // namespace tarn::gate
