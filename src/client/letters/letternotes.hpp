// The short notes beside a letter in an inbox listing, saying whether what the letter talks about
// still holds as seen from this computer now: blockers all closed, sender retired, an undelivered
// turn, a branch landed, pids gone or reused, cited commits overtaken, the letter it answers.
// Never fails: a source that cannot be read only removes the notes that need it.
// Thread-safe: the repository snapshot is read once per process behind a one-time initialiser;
// a listing context belongs to one listing and one task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/procprobe.hpp"

namespace tarn::client {

struct GitHeadSnapshot {
    std::optional<std::string> head;
    std::optional<std::string> branch;
    std::vector<std::pair<uint64_t, std::string>> reflog;  // (unix seconds, commit), at most the newest 500
    std::vector<std::string> heads;                        // distinct, at most 1000
};

// The repository around `dir` (its files, no git command).
GitHeadSnapshot git_head_snapshot_at(const std::filesystem::path& dir);
// The one of the working directory, read once per process.
const GitHeadSnapshot& git_head_snapshot();

enum class IssueState { closed, open, absent };

// "#12" → "0012"; ids of 1 to 4 digits are zero-padded, others unchanged.
std::string normalise_issue_id(std::string_view id);

// The state of an issue in the store of the project around `dir`: archived reads as closed.
IssueState issue_state_in(const std::filesystem::path& dir, const std::string& id);

// Whether a crew child has retired, from the crew marker store of the working directory's project,
// read once per process: true when its marker carries a `dead` line or its worktree is no longer a
// live git worktree, false when it stands, nothing when no marker answers to the id.
std::optional<bool> crew_sender_retired(const std::string& session_id);

// What one listing reads its notes from. The defaults are the real sources (the issue store and
// the crew marker store of the working directory's project).
struct ListingContext {
    uint64_t now_ms = 0;
    std::filesystem::path cwd;  // where git runs; empty: the working directory
    std::function<IssueState(const std::string&)> issue_state = [](const std::string& id) {
        return issue_state_in(".", id);
    };
    std::function<std::optional<bool>(const std::string&)> sender_retired = crew_sender_retired;
    std::function<plat::ProcessProbe(int64_t)> probe = [](int64_t pid) { return plat::process_probe(pid); };
    std::function<const GitHeadSnapshot&()> snapshot = []() -> const GitHeadSnapshot& { return git_head_snapshot(); };
    std::map<std::string, std::optional<std::string>> landed;  // branch → verdict, once per listing
    size_t git_runs = 0;                                       // git commands started by this listing
};

// "all landed", "<u>/<n> unlanded", or none (git failed, or a name git could read as an option).
std::optional<std::string> branch_landed_verdict(const std::string& branch, ListingContext& ctx);

std::vector<std::string> letter_notes(const Json& letter, ListingContext& ctx);

}  // namespace tarn::client
