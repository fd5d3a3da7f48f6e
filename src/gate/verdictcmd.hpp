// `tarn gate verdicts`, `transfers` and `explain`: what this box's ledger of gate verdicts proved
// about the tree in hand, with the two answers (EXACT, PREDICTED) labelled and never merged, one
// yes/no for landing, and every digest behind that yes/no. The records and their questions live in
// verdicts.hpp and cover.hpp; this module picks the records, asks, and renders.
//
// git runs only in a record's own worktree, as argument words; a revision text that git would read
// as an option is never handed to it. Nothing here writes a file (merge-tree may add objects to the
// worktree's object store, which is how git computes a landing tree). Blocking; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "gate/context.hpp"
#include "gate/verdicts.hpp"

namespace tarn::gate {

// The first 12 characters of `text` (all of it when shorter).
std::string short_sha(std::string_view text);

// VOID, green (passed not recorded), RED, JUDGED NOTHING or green, in that order of precedence.
std::string verdict_word(const Verdict& v);

// Whether two paths name the same place by their words: components compared bytewise, with
// repeated separators, `.` and a trailing separator ignored and no link resolved.
bool same_path_words(const std::filesystem::path& a, const std::filesystem::path& b);

// The text of `verdicts` (and of `transfers`): one block per record, or the NO MATCHING text;
// `total` is the number of records in the whole ledger. Starts with a line break.
std::string gate_verdicts_render(const std::vector<Verdict>& records, const std::filesystem::path& cwd,
                                 std::string_view upstream, const std::optional<std::string>& test, size_t total);

// One revision `explain` compares against: its label, the revision it resolved to, and the covered
// digest there.
struct ExplainRow {
    std::string label;
    std::optional<std::string> rev;
    std::optional<std::string> digest;
};
// Unknown without a digest; else whether it equals the record's `gatedTree` exactly.
std::optional<bool> explain_row_agrees(const ExplainRow& row, std::string_view gated_tree);
// {"rev", "coveredDigest", "agrees"}, or null for a row that does not exist.
Json gate_explain_rows(const std::optional<ExplainRow>& row, std::string_view gated_tree);

// What `tarn gate verdicts` prints (JSON or text).
std::string gate_verdicts_output(const GateContext& ctx, const FlagMap& flags);

struct TransfersOutcome {
    std::string text;
    bool clear_to_land = false;  // the exit status is 0 only when this holds
};
// What `tarn gate transfers` prints and whether the newest matching record is clear to land.
TransfersOutcome gate_transfers_output(const GateContext& ctx, const FlagMap& flags);

// What `tarn gate explain` prints; `commit` is the positional after `explain`. The one error is a
// missing commit.
Result<std::string> gate_explain_output(const GateContext& ctx, const FlagMap& flags,
                                        const std::optional<std::string>& commit);

}  // namespace tarn::gate
