// `tarn machine codex-auth` (and `tarn daemon codex-auth`): shows the provider a Codex agent would
// be started with, resolved as a start resolves it, and writes or clears the custom provider in the
// state directory's `.env`. The daemon is not contacted. Prints to standard output.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarn::account {

// The words after `codex-auth`.
Result<void> codex_auth_command(const std::vector<std::string>& args);

}  // namespace tarn::account
