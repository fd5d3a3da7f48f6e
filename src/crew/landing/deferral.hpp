// Holding a landing while a running test gate would lose its verdict to it. A landing moves the
// remote base; the repository's gate script aborts a running gate whose covered paths that move
// touches. Before a publishing landing the script's landing check is asked, and while it says a
// gate would abort the landing waits, re-asking every 15 seconds, up to a budget. It lands either
// way: the deferral only buys the running gates time, it never refuses.
//
// Blocking: sleeps on the caller's thread up to the budget plus one check. Stateless between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::crew {

struct LandDeferral {
    enum class Kind { Clear, Held, NoWait, Spent, Unknown, Disabled } kind = Kind::Disabled;
    std::string text;     // the last check's output, or why it could not run
    uint64_t waited = 0;  // whole seconds slept
    // The line for standard output; nothing for `Clear` and `Disabled`.
    std::optional<std::string> notice() const;
};

// TARN_LAND_DEFER_SECS trimmed as whole seconds; unset, blank or unreadable: 600.
uint64_t land_defer_budget();

// The deferral with its budget, its sleep and its printer given (the seams of a test).
LandDeferral defer_landing_with(const std::filesystem::path& project_root, std::string_view rev, uint64_t budget,
                                const std::function<void(uint64_t secs)>& sleep,
                                const std::function<void(std::string_view)>& print);
// The deferral with the environment's budget, a real sleep and standard output.
LandDeferral defer_landing(const std::filesystem::path& project_root, std::string_view rev);

}  // namespace tarn::crew
