// `tarn feature land` and `tarn feature worktree`: the two verbs that work on the tree the
// operator stands in, without a child session. `land` surveys the worktree against a base, shows
// per commit the files that would be pushed, runs the gate there, re-checks the base after the
// gate and prints the push line — it never pushes. `worktree` makes an isolated gate worktree with
// its dependency links. Blocking; runs in the command process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

namespace land {

struct Commit {
    std::string sha, subject;
    std::vector<std::string> files;
};

struct Survey {
    std::string tree, branch, base;
    uint32_t behind = 0;
    std::vector<Commit> commits;
    std::set<std::string> base_files;
    bool gate_present = false;
};

enum class Decision { Level, Behind, Gate, NoGateScript };

struct GateJudgement {
    enum class Kind { Refused, GreenUncorroborated, Green } kind = Kind::Refused;
    std::string why;  // for Refused
    uint32_t targets_reported = 0, targets_total = 0, passed = 0;
};

Decision decide(const Survey& s, bool rebase);
// The files of the behind commits that the branch's commits also touch, ascending, no repeats.
std::vector<std::string> files_on_both_sides(const Survey& s);
GateJudgement judge_gate(std::string_view output, bool passed);
// "#NNNN" in the commit subjects, oldest first, as four digits without repeats.
std::vector<std::string> issues_named(const Survey& s);
// The subtraction sentence of the verdict record of `sha` in `dir` (it starts with two line breaks).
std::string subtraction_text(const std::filesystem::path& dir, std::string_view sha, std::string_view base);

}  // namespace land

// Every git failure inside reads as empty.
land::Survey survey_tree(const std::filesystem::path& tree, std::string_view base);

Result<void> feature_land(std::optional<std::string> base, std::optional<std::string> oracle, bool rebase, bool finish);
Result<void> feature_worktree(std::optional<std::string> base);

}  // namespace tarn::crew
