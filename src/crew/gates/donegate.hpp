// The gate a child with an oracle passes before `feature done` may report: first whether the suite
// has to be spent at all (a green record of this box may already cover the tree byte for byte; a
// box with gates queued and memory tight should not start one more), then the oracle and an
// independent reviewer through the loop verifier. Every path that cannot establish a pass ends
// refused, never verified. Reads the verdict ledger and the gate queue; writes nothing itself.
// Blocking (the oracle and the reviewer are child processes); thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "crew/gates/oracle.hpp"

namespace tarn::crew::gate {

// What the gate spends: a transferred green record, the suite, or nothing at all.
struct FeatureDoneSpend {
    struct Decline { size_t queued = 0; std::string level, why; };
    std::variant<DoneSpend, Decline> v;
};

struct DoneGate {
    struct Verified { std::string oracle; };
    struct Refused { std::string oracle, detail; };
    struct NotGated {};
    std::variant<Verified, Refused, NotGated> v;
};

// A prompt in, the evaluator's output or why there is none out.
using EvaluatorRunner = std::function<Result<std::string>(const std::string& prompt)>;

// The live `t-` tickets of the gate queue: a numeric pid whose process is alive.
size_t live_queue_tickets(const std::filesystem::path& slots_dir);

FeatureDoneSpend choose_spend(std::string_view dir, size_t queued, std::string_view level_name);

DoneGate decide_feature_done_with(const FeatureDoneSpend& spend, const std::optional<std::string>& subject,
                                  std::string_view oracle, std::string_view dir, const std::optional<std::string>& summary,
                                  std::string_view base, const EvaluatorRunner& evaluator, const std::string& now_iso);
DoneGate decide_feature_done(const std::optional<std::string>& subject, std::string_view oracle, std::string_view dir,
                             const std::optional<std::string>& summary, std::string_view base,
                             const EvaluatorRunner& evaluator, const std::string& now_iso);

}  // namespace tarn::crew::gate
