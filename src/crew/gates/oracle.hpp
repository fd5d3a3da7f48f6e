// A crew child's oracle run and what it means: the oracle (a shell line, typically the repository's
// gate script) runs in the child's worktree; its exit status and output become the merge gate's
// `GateVerdict`, with an output cut so that the gate's finding stays in view. A gate killed during
// clean-up after it had judged (exit 76) already filed its record, so its verdict is re-read from
// the ledger instead of being thrown away. `gate_reading_summary` renders what `feature done`
// shows the child, and `handback_advice` what the child may do next given the box's ceiling.
//
// Blocking: the oracle runs as a child process of the caller, with no time limit; several gates
// serialise among themselves through the gate script's own lease. Keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/gates/reuse.hpp"
#include "crew/gates/testrun.hpp"

namespace tarn::crew {

// What an oracle's exit status and output mean, with the exit status when one was seen.
struct OracleJudgement {
    RunJudgement::Kind kind = RunJudgement::Kind::NoVerdict;
    std::optional<int64_t> exit;
    std::string why() const;
};

// The merge gate's answer for one child.
struct GateVerdict {
    struct NotGated {};
    struct Pass { std::string oracle, output; };
    struct Reused { std::string oracle; RecordedVerdict verdict; };
    struct NothingToGate { std::string oracle, why; };
    struct RefusedUnderGate { std::string why; UnderGateReading under; };
    struct RefusedStaleTree { std::string why; uint32_t behind = 0; };
    struct Fail { std::string oracle, reason, output; std::optional<int64_t> exit; };
    std::variant<NotGated, Pass, Reused, NothingToGate, RefusedUnderGate, RefusedStaleTree, Fail> v;

    bool blocked() const;
    OracleJudgement judgement() const;
    // The run judged the tree (a test failed, or it did not build): the child must act.
    bool blames_the_tree() const;
    // What whoever must act is handed: the reason of a refusal, with a failed run's output (trimmed,
    // its first 4000 characters) under "--- oracle output ---"; empty for the other answers.
    std::string refusal() const;
};

// Judges a run that did not exit 0 from its status and output.
OracleJudgement judge_oracle(std::optional<int64_t> exit, std::string_view output);

// Runs the trimmed oracle in `tree`: `NotGated`, `Pass` or `Fail` only. A tree that is missing
// fails without running anything: a pass from the wrong tree is not a pass.
GateVerdict run_oracle_gate(const std::optional<std::string>& oracle, std::string_view tree);

// Both streams as one text a reader can use: a long stream keeps its tail (the verdict is written
// last); a stream holding the gate's finding (⛔) has that finding rotated to the front.
std::string compose_oracle_output(std::string_view out, std::string_view err);

// A `Fail` with exit 76 replaced by the record the killed gate filed, when the ledger holds one
// this tree may reuse; anything else unchanged. Says which on standard error.
GateVerdict reread_after_cleanup_kill(GateVerdict verdict, const std::filesystem::path& dir, std::string_view oracle,
                                      const std::filesystem::path& tree, std::string_view base);

// What `feature done` decided to spend on its gate.
struct DoneSpend {
    struct Spend { std::string why; };
    struct Transfer { std::string sha, why; };
    std::variant<Spend, Transfer> v;
};

struct GateReading {
    std::string text;
    bool passed = false;
};

// The reading `feature done` shows the child. `base` is the child's base: the record of a reused
// run is judged level against it.
Result<GateReading> gate_reading_summary(const DoneSpend& spend, const std::filesystem::path& tree,
                                         const std::optional<std::string>& oracle, std::string_view base);

// What a child whose work is done does next, given the box's ceiling.
std::string handback_advice(const Ceiling& ceiling);

}  // namespace tarn::crew
