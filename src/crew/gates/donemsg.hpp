// The letter a child's `feature done` sends its lead — a merge-request, a done-request for a
// standalone folder, or a merged note — and the evidence block every one of them carries: the
// base and tip the work stands on, what this box's gate ledger says about the branch's commits,
// and what the child says it ran and did not run. The evidence comes from git and the ledger,
// never from the child's prose, and every absence is written out as one. Also the advice printed
// to a child whose tree is dirty: each path in it is shell-quoted, so a file name cannot turn a
// copy-pasted line into a different command.
// Blocking (git runs, ledger reads); keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crew/members/treefacts.hpp"
#include "gate/verdicts.hpp"

namespace tarn::crew {

struct SuiteState {
    struct Tip { ::tarn::gate::Verdict run; };
    struct Behind { ::tarn::gate::Verdict run; uint64_t behind = 0; };
    struct NoneRecorded {};
    struct CouldNotLook { std::string why; };
    std::variant<Tip, Behind, NoneRecorded, CouldNotLook> v{NoneRecorded{}};
};

struct DoneEvidence {
    std::optional<std::string> base_sha, tip_sha;
    std::string base_branch;
    SuiteState suite{SuiteState::CouldNotLook{"no worktree to look at"}};
    std::optional<std::string> other, not_run;

    static DoneEvidence collect(const std::filesystem::path& verdict_dir, const std::filesystem::path& dir,
                                std::string_view base_branch, std::optional<std::string> other,
                                std::optional<std::string> not_run);
    std::vector<std::string> lines() const;
};

std::filesystem::path gate_verdict_dir();

// The first `max` characters (code points), no ellipsis.
std::string clip(std::string_view text, size_t max);
// The brief's first non-blank line, trimmed and clipped to 160, with " …" when clipped or when the
// brief has more non-blank lines.
std::string feature_line(std::string_view brief);

struct DoneLetter {
    std::string subject, body;
};

struct DoneMessageInput {
    std::string self_full;
    std::optional<std::string> feature, summary;
    bool standalone = false;
    std::string dir, branch, base;
    uint32_t ahead = 0;
    TreeDirt dirt{TreeDirt::Clean{}};
    std::optional<std::string> verified;
};

DoneLetter done_message(const DoneMessageInput& in, const DoneEvidence& evidence);
DoneLetter merged_message(const DoneMessageInput& in, const DoneEvidence& evidence);

// The lines `feature done` prints for a dirty tree's porcelain body: what to commit and what to
// hide, move or delete, with copy-paste commands whose every path is one single-quoted word.
std::vector<std::string> dirt_lines(std::string_view body);

}  // namespace tarn::crew
