// Small readers of a repository's history for the issue store, kept beside the crew's git runner
// so they share its conventions: a summary of the base's refs, the time of the last fetch, the
// first remote-tracking name of a list, and a parser of revert and reapply commits. None reports
// an error: an absent answer means "cannot tell". Blocking, no shared state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::crew {

struct BaseRefsSummary {
    std::string base;                      // as the caller passed it
    std::vector<std::string> ref_names;    // the resolved candidates, in candidate order
    std::optional<std::string> remote_sha;  // short sha of the first remote-tracking candidate
    std::optional<uint32_t> remote_behind;  // commits the local base is behind "origin/<base>"
};

// Each list in log order; (title or reverted sha, the commit's own sha).
struct RevertLog {
    std::vector<std::pair<std::string, std::string>> reverts;           // reverted sha lower-cased
    std::vector<std::pair<std::string, std::string>> reverted_titles;   // `Revert "<title>"`
    std::vector<std::pair<std::string, std::string>> reapplied_titles;  // `Reapply "<title>"`
};

// The trimmed subject after `prefix`, up to (not including) its last double quote; nothing when
// the subject does not begin with `prefix` or no double quote follows it.
std::optional<std::string> quoted_title_after(std::string_view subject, std::string_view prefix);

BaseRefsSummary base_refs_summary(const std::filesystem::path& repo, std::string_view base);

// The next name from `it` that begins with "origin/", leaving `it` just past it.
template <class It>
std::optional<std::string> first_origin_ref(It& it, It end) {
    for (; it != end; ++it)
        if (std::string_view(*it).starts_with("origin/")) return std::string(*it++);
    return std::nullopt;
}

// When this repository last heard from its remote: FETCH_HEAD's modification time in
// milliseconds since the epoch; nothing for a repository that never fetched.
std::optional<uint64_t> fetch_head_time(const std::filesystem::path& repo);

// Records of `git log -z --format=%H%x09%s%x09%b`.
RevertLog revert_log_parse(std::string_view out);

}  // namespace tarn::crew
