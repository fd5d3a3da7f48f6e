// `tarn feature reap --branches`: the sweep of local branches a crew leaves behind. The crew
// rebases, so a landed commit has a new id on the base; a branch is retirable only when every one
// of its own commit subjects occurs on the base AND `git cherry` finds no patch of it missing
// there (a subject alone says nothing about a "wip" commit whose name happens to recur), and none
// of them is a merge (a merge can hold changes of its own that no patch comparison sees). Any
// doubt reads as unlanded: a branch is never deleted because something could not be read, and
// only at the tip that was judged.
// Blocking; runs in the command process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew::branches {

inline constexpr unsigned kSubjectLimit = 400;

struct BranchRecord {
    std::string name;
    std::string sha;                    // full
    int64_t date = 0;                   // committer date, unix seconds; 0 when unreadable
    std::vector<std::string> subjects;  // commits not on the base, newest first
};

struct Protected { std::string reason; };
struct Landed {};
struct Unlanded { std::vector<std::string> subjects; };

struct JudgedBranch {
    BranchRecord branch;
    std::variant<Protected, Landed, Unlanded> state;
    bool is_landed() const { return std::holds_alternative<Landed>(state); }
};

// The subject split on whitespace and joined with single blanks.
std::string normalised_subject(std::string_view subject);

// The report; `now_s` is the current time in unix seconds.
std::string render(const std::vector<JudgedBranch>& judged, std::string_view base, int64_t now_s, bool yes);

namespace git {
// Every local branch of the repository at `root` judged against `base`, or the sentence that
// refused the sweep before anything was judged.
Result<std::vector<JudgedBranch>> judge(const std::filesystem::path& root, std::string_view base, unsigned limit);
// Deletes a landed branch: the line that says how to restore it, or git's refusal.
Result<std::string> retire(const std::filesystem::path& root, const JudgedBranch& branch);
}  // namespace git

// The whole verb for the project at `root`: report, and with `yes` retire the landed branches.
Result<void> sweep(const std::filesystem::path& root, std::string_view base, bool yes);

}  // namespace tarn::crew::branches
