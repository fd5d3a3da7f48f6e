// The command-line tools sessions, skills and this program assume (`jq`, `curl`, `tar`, `git`,
// `pgrep`, `node`, `docker`, `rg`): which are present, installing the one that can be installed
// without root into the tool directory (`<state dir>/bin`), and the explanation shim that stands in
// for a required tool that is missing, so an agent reads why instead of `command not found`.
// Thread-safe; the install and the pass block on child processes.
//
// jq is a pinned release checked against its published SHA-256 before it is made executable:
// code downloaded and run must be the code that was published. Everything written to the tool
// directory lands by rename from a completed temporary file; a file there that is not our shim is
// never overwritten or removed.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::skills {

struct ToolRow {
    std::string_view name;
    std::string_view why;
    std::string_view relied_on;
    std::string_view install_script;  // empty: no root-free installer
    unsigned need;                    // 0 required; 1 and 2 optional (a fallback exists)
    bool installable() const { return !install_script.empty(); }
};

std::span<const ToolRow> tool_prereq_table();
const ToolRow* tool_row(std::string_view name);

std::filesystem::path tool_bin_dir(const std::filesystem::path& state_dir);
// The tool directory followed by this process's PATH.
std::string tool_lookup_path(const std::filesystem::path& state_dir);

inline constexpr std::string_view kShimMarker = "# tarnkit-prerequisite-shim";
// One of the first three lines (within the first 256 bytes) is the marker.
bool is_prerequisite_shim(const std::filesystem::path& path);
// Deletes `<bin dir>/<name>` when it is our shim; true when it did.
bool prerequisite_shim_remove(const std::filesystem::path& bin_dir, std::string_view name);
// The shim's text for a row (`machine`: the machine's display name; `error`: the last failure).
std::string prerequisite_shim_text(const ToolRow& row, const std::filesystem::path& bin_dir, std::string_view machine,
                                   const std::optional<std::string>& error);
Result<std::filesystem::path> prerequisite_shim_write(const ToolRow& row, const std::filesystem::path& state_dir,
                                                      std::string_view machine,
                                                      const std::optional<std::string>& error);

// One row per tool: name, present, path, required, why, installable, explained.
Json tool_prereq_report(const std::filesystem::path& state_dir);

// The pinned jq release: its asset for this machine, its download address and published digest.
struct JqAsset {
    std::string name;    // "jq-linux-amd64"
    std::string url;
    std::string sha256;  // empty: no digest pinned for this asset
};
Result<JqAsset> jq_asset();

// Installs the row's tool into the tool directory; the installed path, or why not.
Result<std::filesystem::path> tool_install(const ToolRow& row, const std::filesystem::path& state_dir);

enum class ToolState { present, installed, missing, absent };
struct ToolOutcome {
    std::string name;
    ToolState state;
    std::string detail;  // the path (present, installed) or the message (missing)
};
// The prerequisite pass: every row brought to the best state it can, one line on standard error
// for each change.
std::vector<ToolOutcome> tool_prereqs_install(const std::filesystem::path& state_dir, std::string_view machine);

}  // namespace tarn::skills
