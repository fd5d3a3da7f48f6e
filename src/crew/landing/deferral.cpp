/*
 * Runs the gate script's landing check in a loop and turns the outcome into a `LandDeferral`.
 * `defer_landing` supplies the real budget, sleep and printer to `defer_landing_with`, which owns
 * the loop and leaves it with a kind, the last answer's text and the seconds slept. `notice` later
 * reads that same text again for its wording, so the text has to stay as the script wrote it. The
 * two small parsers above the loop depend on the script's exact phrases.
 */
#include "crew/landing/deferral.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/gates/gatescript.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDeferDefaultSecs = 600;
constexpr uint64_t kDeferPollSecs = 15;
constexpr std::string_view kRunningMarker = "running gate(s):";

// The count after the first "running gate(s):" that is followed by a whole number; a marker with
// nothing after it ends the search.
std::optional<uint64_t> running_gates(std::string_view text) {
    // "running gate(s): 3 of 4" gives 3. A marker followed by a word that is no number only skips
    // that line, and the search goes on with the next.
    for (const std::string& line : split(text, '\n')) {
        const size_t at = line.find(kRunningMarker);
        if (at == std::string::npos) continue;
        const auto words = split_whitespace(std::string_view(line).substr(at + kRunningMarker.size()));
        if (words.empty()) return std::nullopt;
        if (auto n = parse_u64_decimal(words.front())) return n;
    }
    return std::nullopt;
}

// Counts lines, not occurrences, so that the result can be compared with the number of running
// gates.
uint64_t already_behind(std::string_view text) {
    uint64_t n = 0;
    for (const std::string& line : split(text, '\n'))
        if (line.find("ALREADY BEHIND") != std::string::npos) ++n;
    return n;
}

std::string indented(std::string_view text) {
    std::string out;
    bool first = true;
    for (const std::string& l : split(text, '\n')) {
        if (!first) out += '\n';
        out += "      " + l;
        first = false;
    }
    return out;
}

}  // namespace

// A set value of 0 is kept as 0 and does not fall back to the default; it is what switches the
// deferral off.
uint64_t land_defer_budget() {
    const auto v = env_var("TARN_LAND_DEFER_SECS");
    if (!v) return kDeferDefaultSecs;
    return parse_u64_decimal(trim(*v)).value_or(kDeferDefaultSecs);
}

LandDeferral defer_landing_with(const fs::path& project_root, std::string_view rev, uint64_t budget,
                                const std::function<void(uint64_t)>& sleep,
                                const std::function<void(std::string_view)>& print) {
    using K = LandDeferral::Kind;
    if (budget == 0) return {K::Disabled, "", 0};
    uint64_t waited = 0;
    for (;;) {
        auto a = ask_gate_script(project_root, {"--landing-check", std::string(rev)});
        if (!a) return {K::Unknown, a.error().message, waited};
        std::string text(trim_end(a->out));
        if (!trim(a->err).empty()) text += (text.empty() ? "" : "\n") + std::string(trim_end(a->err));
        if (a->exit == 0) return {waited == 0 ? K::Clear : K::Held, std::move(text), waited};
        // Only exit 1 means "hold". Any other failure ends the wait at once, since asking a broken
        // check again would only use up the budget.
        if (a->exit != 1) return {K::Unknown, std::move(text), waited};
        const auto n = running_gates(text);
        // With 2 gates running, two ALREADY BEHIND lines end the wait, while one line keeps it
        // going because the other gate can still finish. The test for more than 0 stops a count of
        // zero from matching zero lines.
        if (n && *n > 0 && already_behind(text) == *n) return {K::NoWait, std::move(text), waited};
        // Tested after the check and before the sleep, so the last sleep is always followed by one
        // more question.
        if (waited >= budget) return {K::Spent, std::move(text), waited};
        if (waited == 0)
            print(fmt::format("  ⏸ holding this land: a running gate would lose its verdict to it (#1125). Waiting up "
                              "to {}s; it lands either way.\n",
                              budget));
        // A budget of 40 sleeps 15, 15 and 10 seconds and asks at 0, 15, 30 and 40. The step is at
        // least 1 here, because a spent budget has already returned.
        const uint64_t step = std::min(budget - waited, kDeferPollSecs);
        sleep(step);
        waited += step;
    }
}

LandDeferral defer_landing(const fs::path& project_root, std::string_view rev) {
    return defer_landing_with(
        project_root, rev, land_defer_budget(),
        [](uint64_t secs) { std::this_thread::sleep_for(std::chrono::seconds(secs)); },
        [](std::string_view t) { (void)plat::write_standard_output(t); });
}

std::optional<std::string> LandDeferral::notice() const {
    switch (kind) {
    case Kind::Clear:
    case Kind::Disabled: return std::nullopt;
    case Kind::Held: {
        // This is the text of the check that let the landing go, which may name no running gate;
        // the message then says 1.
        const uint64_t n = running_gates(text).value_or(0);
        return fmt::format("  ⏸ held this land {}s for {} running gate(s) that would have aborted (#1125); they "
                           "finished, so their verdicts survive and nothing was recompiled.",
                           waited, n == 0 ? 1 : n);
    }
    case Kind::NoWait:
        return "  ↑ landing WITHOUT waiting: every gate this land aborts is ALREADY BEHIND inside its own covered "
               "paths, so any base move at all ends it — waiting cannot help it, a rebase can (#1125/#0972):\n" +
               indented(text);
    case Kind::Spent:
        return fmt::format("  ⚠ landing ANYWAY after waiting {}s — the deferral budget is spent and these gates still "
                           "lose their verdicts (#1125). Nothing is wrong with their branches; each needs a relaunch. "
                           "Raise TARN_LAND_DEFER_SECS to wait longer, or 0 to not wait at all:\n{}",
                           waited, indented(text));
    case Kind::Unknown:
        return "  ⚠ could not ask whether a running gate would lose its verdict to this land:\n" + indented(text);
    }
    return std::nullopt;
}

}  // namespace tarn::crew
