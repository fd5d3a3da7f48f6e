// Closing the crew issues a landed merge carried: what the close did (`LandedClose`, its report and
// whether there is anything to say) and the slot through which the crew reaches the issue commands
// that do the closing. The issue area sits beside the crew on the same floor and already reads the
// crew's git facts, so the crew cannot call it directly: the issue area installs its close here at
// start-up, and until one is installed the slot answers with a warning on standard error. A close
// never fails a merge that has landed: whatever goes wrong becomes part of the outcome.
// Thread-safe: the slot is set once before use and read under a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::crew {

struct LandedClose {
    std::vector<std::string> closed;
    std::vector<std::pair<std::string, std::optional<std::string>>> still_open;  // merged, close broke: (id, reason)
    std::vector<std::pair<std::string, std::optional<std::string>>> not_landed;  // (id, reason)
    std::vector<std::string> undelivered;
    std::optional<std::string> delivery_reason;  // why the undelivered ones reached no remote
    std::optional<std::string> nothing_closed;   // why nothing was closed
    uint64_t other = 0;

    bool is_empty() const;
    // The parts that have something to say, joined by "; ".
    std::string report() const;
};

// (project root, child id, branch, base) -> what was closed.
using LandedCloser = std::function<LandedClose(const std::filesystem::path&, std::string_view, std::string_view,
                                               std::string_view)>;

inline constexpr std::string_view kLandedCloseMissing = "closing the issues a merge lands is not available in this build";

// Installs the issue commands' close; an empty function restores the default.
void set_landed_closer(LandedCloser closer);
// Calls the installed close. Without one: "⚠ <kLandedCloseMissing>" on standard error and an empty
// outcome, so the merge's success line stands as it is.
LandedClose close_issues_landed_by_merge(const std::filesystem::path& project_root, std::string_view child,
                                         std::string_view branch, std::string_view base);

}  // namespace tarn::crew
