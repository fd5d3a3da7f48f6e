// The upgrade status record `upgrade-status.json`: what is known about an upgrade across the
// restart it causes (the phase reached, when, from which version and build to which, and why).
// The upgrade pipeline writes its start and progress, the new daemon's boot finalize writes the
// outcome, and the update report and the automatic application plan read it. Every write is
// checked for consistency between the detail text and the two commits; an inconsistent record is
// reported loudly and still written. The record replaces the old one whole (temporary file and
// rename), so a crash never leaves half a record. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::update {

// A commit is valid with at least 7 characters and not "unknown" (any case); two match when both
// are valid and agree, without regard to ASCII case, over the shorter length.
bool commit_valid(std::string_view c);
bool commits_match(std::string_view a, std::string_view b);
// "live", "rolled-back", "hosted-plane-done" and "failed" end an upgrade.
bool upgrade_phase_terminal(std::string_view phase);
// The first 12 characters (all of a shorter text).
std::string commit_short12(std::string_view c);
// The words of `text` (maximal runs of ASCII letters and digits) that look like commits: 7 or more
// hexadecimal digits, at least one of them a decimal digit (so "deadbeef" is a word, not a commit).
std::vector<std::string> commit_tokens(std::string_view text);

std::filesystem::path upgrade_status_path(const std::filesystem::path& home);

// {phase, at, from?, to?, detail?}: each optional member only when given and not empty.
Json upgrade_status_record(std::string_view phase, const std::optional<std::string>& from,
                           const std::optional<std::string>& to, const std::optional<std::string>& detail,
                           int64_t at_ms);
// Sets `fromCommit` / `toCommit` for each given commit that is valid (in place when present).
Json upgrade_status_with_commits(Json record, const std::optional<std::string>& from_commit,
                                 const std::optional<std::string>& to_commit);
struct UpgradeCommits {
    std::optional<std::string> from;
    std::optional<std::string> to;
};
// The record's commits, each only when it is a text and valid.
UpgradeCommits upgrade_status_commits(const Json& record);

// The inconsistency of a record's detail with its commits, or nothing: a commit-like word naming
// neither commit, or a "live" record whose detail names only the build it moved away from.
std::optional<std::string> upgrade_status_inconsistency(const Json& record);

// The record when the file reads and parses as a JSON object.
std::optional<Json> read_upgrade_status(const std::filesystem::path& home);
// Checks (an inconsistency is reported and the record still written), then replaces the record
// (compact JSON). A failure is reported with `label` and answers false.
bool record_upgrade_status(const std::filesystem::path& home, const Json& record, std::string_view label);

}  // namespace tarn::update
