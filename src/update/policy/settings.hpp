// The update policy: this machine's own say over updates (channel, which offers install without a
// decision, the local hours in which one may be applied, a pin, whether an emergency directive may
// override the rest) and the approval decisions people made about single offers. It lives in
// `update-policy.json` in the state directory and needs no network.
//
// The daemon (the workspace's calls) and short-lived commands (`tarn update --pin`) both change the
// file, so every change is one read-merge-write under an exclusive lock on `update-policy.json.lock`
// and the new file replaces the old one whole: no writer's change is lost to another's, and a
// reader never sees half a file. Readers take no lock. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::update {

enum class AutoMode : uint8_t { off, security_only, all };

// Minutes of the local day (0-1439); start != end. An end before the start runs over midnight.
struct MaintenanceWindow {
    int start = 0;
    int end = 0;
};

struct UpdateDecision {
    std::string component;
    std::string version;
    std::string commit;  // may be empty
    std::string by;
    int64_t atMs = 0;
    bool approved = false;
};

struct UpdatePolicy {
    std::string channel = "stable";
    AutoMode auto_mode = AutoMode::all;
    std::optional<MaintenanceWindow> window;
    std::optional<std::string> pin;
    bool emergencyAutoApply = true;
    std::vector<UpdateDecision> decisions;  // oldest first
};

// Decisions kept; the oldest go first.
inline constexpr size_t kMaxUpdateDecisions = 50;

std::filesystem::path update_policy_path(const std::filesystem::path& home);

// "off", "security_only", "all".
std::string_view update_auto_mode_word(AutoMode mode);
// Trimmed, ASCII-lower-cased: off/none/manual/false, security_only/security, all/on/true.
std::optional<AutoMode> update_auto_mode_parse(std::string_view text);
// "HH:MM-HH:MM" (each number trimmed, hours < 24, minutes < 60); equal ends are refused.
std::optional<MaintenanceWindow> update_window_parse(std::string_view text);
std::string update_window_text(const MaintenanceWindow& w);
// Whether `minute` of the local day lies inside the window (start inclusive, end exclusive).
bool update_window_contains(const MaintenanceWindow& w, int minute);

// Never fails: a missing, unreadable or malformed file gives the defaults, and each bad member
// falls back to its own default.
UpdatePolicy read_update_policy(const std::filesystem::path& home);
// The file form, also shown in reports.
Json update_policy_view(const UpdatePolicy& policy);

// One locked read-merge-write: `change` gets the current policy and edits it, or fails, and then
// nothing is written. A failed write is "could not save …" in the caller's words (`write_error`
// formats the file system's text).
Result<UpdatePolicy> update_policy_modify(const std::filesystem::path& home,
                                          const std::function<Result<void>(UpdatePolicy&)>& change,
                                          const std::function<std::string(std::string_view)>& write_error);

// Drops every earlier decision about the same component and version whose commit is the new one's
// (trimmed) or names no known build, appends `d`, and keeps the newest kMaxUpdateDecisions.
void update_decision_add(UpdatePolicy& policy, UpdateDecision d);

// The body of `setUpdatePolicy` (and of `tarn update --pin`): validates every member of
// `request` first (a bad one changes nothing, not even the good ones), merges, writes, and replies
// {ok, policy, by, at}.
Result<Json> set_update_policy(const std::filesystem::path& home, const Json& request, std::string_view by,
                               int64_t now_ms);

}  // namespace tarn::update
