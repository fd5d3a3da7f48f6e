// `tarn gate list`: the box's gate roster for a person deciding whether a run may be killed (which
// rows are yours, who holds the lease tokens, each row newest first with its load, launcher state
// and the suggested action, then the box's memory pressure), or as JSON for programs. Reads only.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "gate/context.hpp"
#include "gate/queue.hpp"
#include "gate/roster.hpp"

namespace tarn::gate {

// {gates, you, shortfall}.
Json gate_list_json(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue);

// The first three writes of the text form: the header (which rows are yours, the tokens, the
// counts, shared worktrees, the order note), the shortfall paragraph, and the rows with the legend.
std::string gate_list_header(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue);
std::string gate_list_shortfall(const RosterRead& read);
std::string gate_list_rows(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue);

// Reads the roster and the queue once and prints the chosen form; the text form ends with the
// box's pressure line, probed last because it can take a moment on a loaded box.
Result<void> gate_list(const GateContext& ctx);

}  // namespace tarn::gate
