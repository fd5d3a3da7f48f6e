// The crew child's Stop hook: a small POSIX shell script in the child's `.claude/crew/` that, each
// time the child's agent stops, sends its lead one line (`tarn session send`) saying where the
// child stands and leaves the detail in `last-stop.md` beside it; and the one `hooks.Stop` entry in
// the agent's `.claude/settings.local.json` that runs it. Without it a lead cannot tell a child that
// is still working from one that stopped and said nothing.
//
// Arming never fails the start: every failure is a note for the lead. A settings document that
// cannot be understood is never overwritten, and every file is replaced through a temporary renamed
// into place, so a crash leaves the old document or the new one. Blocking; thread-safe, no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

// `<folder>/.claude/crew`: the child's brief, stop-hook files and spilled letters.
std::filesystem::path crew_dir(const std::filesystem::path& folder);

namespace stophook {

inline constexpr std::string_view SCRIPT_NAME = "stop-hook.sh";
inline constexpr std::string_view DETAIL_NAME = "last-stop.md";
inline constexpr std::string_view LOG_NAME = "stop-hook.log";
inline constexpr unsigned kTicks = 40;       // polls of half a second
inline constexpr unsigned kBudgetSecs = 20;  // what those polls add up to

struct Armed {
    std::vector<std::string> notes;
    std::optional<std::filesystem::path> script;
    bool installed = false;
};

// The hook is on unless the lead silenced it.
bool on_stop(bool silent_on_stop);

// The script, filled for this lead and crew folder (each a single-quoted shell word).
std::string script_text(std::string_view lead, const std::filesystem::path& crew);

// The settings document with this command's Stop entry (replacing any older entry naming it),
// pretty-printed with a final newline; `current` nothing for a missing file. The error is the
// reason the document is left as it is.
Result<std::string> settings_with_stop(const std::optional<std::string>& current, std::string_view command,
                                       const std::filesystem::path& settings_path);

// Writes the crew folder's `.gitignore`, the script (mode 0755: the Stop command is its path, which
// runs only with the execute bit) and the Stop entry. Never fails.
Armed arm(const std::filesystem::path& child_dir, std::string_view lead, bool on);

}  // namespace stophook
}  // namespace tarn::crew
