// The evidence gate of an agent-type verify: its criterion runs nothing by itself, so a close needs
// cited evidence mapped to each of the criterion's clauses, run in a tree that contains the fix,
// with a desktop viewport shown for an issue with a UI and a number printed when the criterion
// states a count. Everything knowable before the run is collected and refused together; a dry run
// runs the items anyway so that one rehearsal lists all that stands in the way. With `--force` the
// gate does not refuse and records what ran. Blocking (git, the items); prints to standard error.
#pragma once

#include <optional>
#include <string>

#include "issue/closing/close.hpp"

namespace tarn::issue {

// The criterion of an agent-type verify: a `verify` whose type is not "command" (missing counts as
// agent) with a text that is not blank, trimmed.
std::optional<std::string> agent_criterion(const Issue& issue);

CloseGateAnswer close_agent_verify(const CloseGateInput& in, const std::string& criterion);

}  // namespace tarn::issue
