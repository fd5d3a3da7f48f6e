// `tarn __self_upgrade`: one unattended upgrade of this machine, described entirely by
// TARN_UPGRADE_* variables (server, target, binary, control socket, state directory, the build it
// starts from, the version it was approved for, whether a downgrade is deliberate). Started
// detached by `upgradeConnector` and the update task, so nobody watches its terminal: every phase
// and the outcome go to `upgrade-status.json`, and a release that can never install here becomes
// an incident. After a live outcome the hosted plane is brought up to the new binary.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "update/upgrade/pipeline.hpp"

namespace tarn::cli {

// The context the TARN_UPGRADE_* variables describe (unset reads as empty).
update::UpgradeContext unattended_context_from_env();

// "Live { commit: …, stubborn: [..] }", "Aborted { reason: … }", …
std::string swap_outcome_debug(const update::SwapOutcome& outcome);

boost::asio::awaitable<Result<void>> self_upgrade_command(std::vector<std::string> words);

}  // namespace tarn::cli
