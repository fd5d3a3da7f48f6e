// The stored verify of an issue at close, when no cited evidence stood it down: a command verify is
// answered by a green gate verdict recorded for this very tree or run to completion (refused when it
// would test a build older than the fix, priced against the box's pressure, one heavy run per
// repository at a time, watched for the tree moving under it, its failure told apart from a harness
// that never ran); an agent-type verify goes to its evidence gate. With `--force` nothing is run and
// the record says so. Blocking (git, the command itself); prints to standard error.
#pragma once

#include <filesystem>
#include <vector>

#include "gate/verdicts.hpp"
#include "issue/closing/close.hpp"
#include "issue/closing/closecheck.hpp"

namespace tarn::issue {

// What the gate's ledger says about `tree` at HEAD: the newest verdict whose covered digest holds
// decides (a full green is reused, anything else is not a pass); with none, the note on the newest
// record that could not be transferred.
DryRunLedger gate_ledger_consult(const std::vector<gate::Verdict>& ledger, const std::filesystem::path& tree);

// The close's stored-verify hook.
CloseGateAnswer close_stored_verify(const CloseGateInput& in);

}  // namespace tarn::issue
