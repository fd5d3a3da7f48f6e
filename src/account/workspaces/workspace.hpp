// `tarn workspace` (alias `ws`) keeps three questions apart. What the ACCOUNT can reach: `create`,
// `list`, `info`, `archive`, `unarchive` and `delete` over the server. Which served workspace the
// COMMANDS on this computer act on: `select` (the file `active-workspace`) and `current`. Which
// workspace this MACHINE belongs to: `use` re-enrols it, `attach`/`detach` are the machine verbs.
// The roster (`members`) and the system prompt (`prompt`) are handed to their own commands.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/attachment.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The THIS COMPUTER cell of `list`: "default" for `own` (the computer's own workspace, even when
// it is attached as well), "attached" for a served one, else "-".
std::string_view this_computer_cell(std::string_view id, const std::optional<std::string>& own,
                                    const std::vector<ServedWorkspace>& served);

// Replaces `active-workspace` with "<ws>\n" (temporary file, flush, rename), creating the state
// directory when missing.
Result<void> workspace_selection_write(std::string_view ws);
// Removes it; true when there was one.
Result<bool> workspace_selection_clear();

// The words after `workspace`; none, "help" or "-h" prints the workspace help.
asio::awaitable<Result<void>> workspace_command(std::vector<std::string> rest);

}  // namespace tarn::account
