// `tarn fleet ensure --from <binary>`: a locally built connector shipped to the selected machines
// with the verified upload, installed behind a self-heal (a restarted daemon that does not come back
// is started again from the previous binary by the machine itself), waited for, and followed by a
// skill sync and the fleet's end state. No state between calls; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

// The host command that makes the private folder a binary of digest `sha` is shipped into:
// `/tmp/tarn-ensure-{short}.<random>`, printed on standard output.
std::string ensure_ship_dir_command(std::string_view sha);
// The phase-1 command: install the shipped binary `tarn` from a folder of ours made by that command
// whose digest is still `sha` (and Claude Code at `claude_version` when given), then a detached
// restart guarded by the self-heal; it prints "armed-with-self-heal" once that is scheduled.
std::string ensure_phase1_command(std::string_view sha, const std::optional<std::string>& claude_version);

// The verb; `from` is the local binary (the word after the first "--from").
boost::asio::awaitable<Result<uint32_t>> fleet_ensure_from(std::string from, std::optional<std::string> version,
                                                           std::optional<std::string> machine);

// The verb without a local binary: every selected machine is asked to install the signed published
// release (`upgradeConnector`, forced), Claude Code follows when `version` is given.
boost::asio::awaitable<Result<uint32_t>> fleet_ensure_published(std::optional<std::string> version,
                                                                std::optional<std::string> machine);

}  // namespace tarn::cli
