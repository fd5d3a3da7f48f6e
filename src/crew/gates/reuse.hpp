// When a verdict the box already holds may stand in for a gate run: only a green record of the
// exact commit that lands, judged on a clean tree level with its base, by a plain run of the
// standard gate script over every target and the full suite. Every condition lives in
// `decide_gate_reuse`; callers that want to know whether a record is good for a tree ask it rather
// than re-reading the record. An answer it cannot give is `Run`: reuse is the exception, and the
// safe direction is to measure. Blocking where it reads git or files; keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gate/verdicts.hpp"

namespace tarn::crew {

// The standard gate script a plain oracle runs.
inline constexpr std::string_view kGateScript = "cargo-test-gate.sh";

struct TreeFacts {
    std::optional<std::string> head_sha;  // a full commit id
    bool clean = false;                   // status readable and blank
    uint32_t behind = 0;                  // base commits HEAD does not contain
};

struct RecordedVerdict {
    std::string sha, at_iso, worktree, targets;
    std::vector<std::string> failed;
    std::string state = "judged";
    std::optional<std::string> selection;
    uint64_t passed = 0;
    // The one definition of green, and the failures the gate counted but could not name.
    bool green = false;
    bool well_formed = false;  // an object with `passed` and `failed` in their types
    std::optional<bool> judged_nothing;
    uint64_t unnamed_failures = 0;

    static RecordedVerdict of(const tarn::gate::Verdict& v);
    // "<12 of sha> · <passed> passed, 0 failed, targets <t> · measured <at_iso> in <worktree>".
    std::string describe() const;
};

struct GateReuse {
    struct Reuse { RecordedVerdict verdict; };
    struct Run { std::string why; };
    std::variant<Reuse, Run> v;
};

TreeFacts tree_facts(const std::filesystem::path& worktree, std::string_view base);

namespace gate {
// The merge gate's verdict directory: TARN_GATE_VERDICT_DIR trimmed when not blank, else
// `gate-verdicts` in the state directory.
std::filesystem::path verdict_dir();
// The record filed under `sha` whose own trimmed `sha` is that sha; a file filed under one commit
// that claims another is read as a verdict for neither.
std::optional<RecordedVerdict> read_verdict_in(const std::filesystem::path& dir, std::string_view sha);
}  // namespace gate

// Whether `oracle` is a plain run of the gate script (optionally through bash, sh or zsh).
bool oracle_is_plain_gate(std::string_view oracle);
GateReuse decide_gate_reuse(std::string_view oracle, const TreeFacts& facts,
                            const std::optional<RecordedVerdict>& recorded);
GateReuse decide_gate_reuse_in(const std::filesystem::path& dir, std::string_view oracle,
                               const std::filesystem::path& worktree, std::string_view base);

}  // namespace tarn::crew
