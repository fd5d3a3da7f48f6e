// The box's gate load as the crew sees it: how many test gates compile and queue on this computer
// across every lead, how many gates the box's ceiling file admits at a time, and the land-train
// question — is the branch about to land already inside a commit that a running gate is judging?
// Landing it separately would move the base under that gate, so its push stops being a
// fast-forward and its verdict expires mid-run.
//
// Everything is a single unlocked read of files the gate script writes at any time, plus git in
// the project root for the land train. A git failure on one gate makes that gate unanswerable,
// never containing. Blocking; keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gate/roster.hpp"

namespace tarn::crew {

// Box-wide gate load, across every lead.
struct BoxGates {
    uint64_t compiling = 0;  // holding a slot or lease token
    uint64_t uncounted = 0;  // registered and compiling without a token: the ceiling does not see them
    uint64_t queued = 0;
    uint64_t orphaned = 0;  // build processes still running with no gate behind them
    std::string sentence() const;
};

// The rows' load counted; STALE rows count nowhere.
BoxGates count_box_gates(const std::vector<::tarn::gate::RosterRow>& rows);

struct Ceiling {
    struct One {};
    struct Many { uint64_t n = 0; };
    struct Off {};
    struct Unreadable {};
    std::variant<One, Many, Off, Unreadable> v;
};

// The ceiling a cap-file reading means: 1 One, 0 Off, more Many, nothing Unreadable.
Ceiling ceiling_of(std::optional<uint64_t> cap);
// The ceiling of the box's cap file.
Ceiling box_ceiling();
std::string ceiling_sentence(const Ceiling& c);

// One running gate as the land train reports it.
struct GateRef {
    std::optional<uint64_t> age;
    std::string head, branch, worktree, session, phase;
    uint32_t pid = 0;
    std::string describe() const;
};

struct UnderGateReading {
    std::vector<GateRef> contains;      // gates whose judged head contains the branch tip
    std::vector<GateRef> unanswerable;  // running gates the question could not be put to
    bool refuses() const { return !contains.empty(); }
};

UnderGateReading land_train_check(const std::filesystem::path& registry, const std::filesystem::path& slots,
                                  const std::filesystem::path& project_root, std::string_view branch,
                                  std::string_view worktree);

// The roster rows registered for `worktree`, paths compared with blanks and trailing "/" trimmed.
std::vector<::tarn::gate::RosterRow> same_tree_gate_rows(const std::vector<::tarn::gate::RosterRow>& rows,
                                                         std::string_view worktree);

// The failed target names of a gate run, each in exactly one bucket: the record's `inherited`,
// else its `recurring`, else its `newFailures`, else unclassified.
struct GateFailurePartition {
    std::vector<std::string> inherited, recurring, fresh, unclassified;
};
GateFailurePartition gate_failure_partition(const std::vector<std::string>& failed,
                                            const std::vector<std::string>& inherited,
                                            const std::vector<std::string>& recurring,
                                            const std::vector<std::string>& fresh);

namespace gate {
// The box's load read from the environment's registry and slots directories, now.
BoxGates box_gates();
// `land_train_check` with both directories from the environment.
UnderGateReading under_gate_for(const std::filesystem::path& project_root, std::string_view branch,
                                std::string_view worktree);
}  // namespace gate

}  // namespace tarn::crew
