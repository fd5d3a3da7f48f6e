// Model egress decisions of a hosting computer: whether each agent harness can be held to the
// computer's egress policy with the base URLs that are configured, the remedy when it cannot, the
// one-line rendering of a decision, and the record `egress-decisions.jsonl` in the state
// directory that every decision is appended to.
// Deciding and rendering are pure; recording appends one whole line with one write on a file
// opened for appending and closed again, so processes recording at once never tear or
// interleave a line and no lock is needed. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::mesh {

enum class EgressPolicy : uint8_t { Open, Gated, LocalOnly };

// "open", "gated" or "local-only".
std::string_view egress_policy_word(EgressPolicy policy);

// The verdict for one harness; every kind carries the harness name as it was asked.
struct EgressDecision {
    enum class Kind : uint8_t { Allowed, Refused, Unknown };
    Kind kind = Kind::Unknown;
    std::string harness;
    // Allowed: what holds the harness to its endpoint; nothing when the policy does not enforce.
    std::optional<std::string> pinned_by;
    // Refused: why, and what the machine's owner can do about it.
    std::string reason;
    std::string remedy;

    bool operator==(const EgressDecision&) const = default;
};

// The decision for `harness` ("claude", "pi" or "codex"; any other name is unknown) under
// `policy`, given the configured Anthropic-compatible and OpenAI-compatible base URLs.
EgressDecision model_egress_remedy(EgressPolicy policy, std::string_view harness,
                                   const std::optional<std::string>& anthropic_base_url,
                                   const std::optional<std::string>& openai_base_url);

// True when the base URL is present and not empty once white space is trimmed.
bool egress_base_url_set(const std::optional<std::string>& base_url);

// "<harness>: allowed, pinned by …", "<harness>: REFUSED — <reason> Remedy: <remedy>", ….
std::string egress_decision_line(const EgressDecision& decision);

// The harness the decision is about.
const std::string& egress_decision_harness(const EgressDecision& decision);

// "allowed", "refused" or "unknown".
std::string_view egress_outcome_word(const EgressDecision& decision);

// Appends {"at","policy","harness","outcome","detail"} as one compact line to
// `<state_dir>/egress-decisions.jsonl` (created owner-only when missing); `at_ms` is the caller's
// time of the decision in Unix milliseconds. Errors: "egress: cannot open <path> for append:
// <why>", "egress: cannot append to <path>: <why>". Callers print the error and go on: the
// decision holds whether or not it was recorded.
Result<void> egress_record(const std::filesystem::path& state_dir, EgressPolicy policy,
                           const EgressDecision& decision, uint64_t at_ms);

}  // namespace tarn::mesh
