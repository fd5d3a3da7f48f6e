/*
 * Turns the outcome of closing a merge's issues into one report line and routes the close itself
 * through a process-wide slot. `set_landed_closer` fills that slot; `close_issues_landed_by_merge`
 * copies it out and calls the copy, or warns on standard error and returns an empty outcome when
 * nothing is installed. Both go through the same mutex, so installing and calling may happen on
 * different threads.
 */
#include "crew/landing/landedclose.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace tarn::crew {

namespace {

std::mutex& closer_lock() {
    static std::mutex m;
    return m;
}
// Built on first call rather than at program load, so a closer can be installed from another
// file's static initialiser. Touch the reference only while holding `closer_lock()`.
LandedCloser& installed() {
    static LandedCloser c;
    return c;
}

// Ids come without their hash: {"0012", "0034"} gives "#0012, #0034". An empty list would still
// give a lone "#", so callers test for emptiness first.
std::string id_list(const std::vector<std::string>& ids) { return "#" + fmt::format("{}", fmt::join(ids, ", #")); }

// The summary names every id once, then each id gets its own indented line. `missing` stands in
// where a row has no reason, so no id is left without an explanation.
std::string with_reasons(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows,
                         std::string_view header, std::string_view missing) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : rows) ids.push_back(id);
    std::string out = fmt::format("{} {}", id_list(ids), header);
    for (const auto& [id, why] : rows) out += fmt::format("\n     #{}: {}", id, why ? *why : std::string(missing));
    return out;
}

}  // namespace

bool LandedClose::is_empty() const {
    return closed.empty() && still_open.empty() && not_landed.empty() && undelivered.empty() && !delivery_reason &&
           !nothing_closed && other == 0;
}

// Groups appear in a fixed order and empty ones add nothing, so an outcome with no groups and no
// `nothing_closed` yields an empty string.
std::string LandedClose::report() const {
    constexpr std::string_view kNoReason =
        "no reason was recorded, which is itself the #0586 defect — re-run `tarn issue close` on it and read what it "
        "says";
    std::vector<std::string> parts;
    if (!closed.empty()) parts.push_back("closed " + id_list(closed));
    if (!still_open.empty())
        parts.push_back(with_reasons(still_open,
                                     "STILL OPEN — the work IS merged, so every one of these is a broken CLOSE and not "
                                     "owed work; fix what each line below says and run `tarn issue close <id>` again",
                                     kNoReason));
    if (!not_landed.empty())
        parts.push_back(with_reasons(not_landed,
                                     "stayed OPEN — this merge did not land their work (#0556), so each one is still "
                                     "OWED; the line below says what that id actually is, because the cases want "
                                     "different actions",
                                     kNoReason));
    if (!undelivered.empty())
        parts.push_back(fmt::format(
            "{} stayed OPEN — {} The work is merged LOCALLY and has reached nobody, so it is not closed-and-landed yet "
            "(#0691); push, then `tarn issue close <id> --base <the base>`",
            id_list(undelivered), delivery_reason ? *delivery_reason : "delivery could not be established."));
    if (nothing_closed)
        parts.push_back(fmt::format("closed NOTHING — {}. Every issue this child owns stays open on purpose: leaving one "
                                    "in the backlog is recoverable, archiving one over work nobody can find is not",
                                    *nothing_closed));
    return fmt::format("{}", fmt::join(parts, "; "));
}

void set_landed_closer(LandedCloser closer) {
    std::lock_guard g(closer_lock());
    installed() = std::move(closer);
}

LandedClose close_issues_landed_by_merge(const std::filesystem::path& project_root, std::string_view child,
                                         std::string_view branch, std::string_view base) {
    // The slot is copied under the lock and called after its release. Calling it while locked
    // would make other threads wait for the whole close, and a closer that itself reached for the
    // slot would deadlock.
    LandedCloser closer;
    {
        std::lock_guard g(closer_lock());
        closer = installed();
    }
    if (closer) return closer(project_root, child, branch, base);
    const std::string line = fmt::format("⚠ {}\n", kLandedCloseMissing);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
}

}  // namespace tarn::crew
