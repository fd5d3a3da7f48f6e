// `tarn machine attach` (alias `join`) and `tarn machine detach` (alias `leave`): adding a workspace
// this computer serves, by redeeming a key minted there or by deriving a credential from this
// computer's own rotating login, and removing one together with its live connection. After a
// change the daemon is cycled so that it serves what is recorded, unless `--no-restart` is given.
// Also the credential derivation the login hand-over reuses and the swap's progress line.
// The commands print to standard output. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::account {

// The key redemption body: code, machine_id, node_name, hostname, platform "linux", agents.
Json key_redeem_request(std::string_view code, bool agents);

// A credential for `workspace` derived from the stored login (which must carry a refresh token)
// through the server's workspace enrolment endpoint.
boost::asio::awaitable<Result<Credentials>> derive_workspace_credential(std::string workspace, Credentials login);

// `positionals` are the words after the verb; `command` names the command in usage texts.
boost::asio::awaitable<Result<void>> machine_attach(std::vector<std::string> positionals, std::string command,
                                                    FlagMap flags);
boost::asio::awaitable<Result<void>> machine_detach(std::vector<std::string> positionals, std::string command,
                                                    FlagMap flags);

// Reports a detach whose live connection is still open and, with `restart`, cycles the daemon.
// Never fails: the record is already gone.
boost::asio::awaitable<void> leave_finish(std::string workspace, std::string reason, bool restart);

// "[swap] <message>[ <detail>]" on standard error.
void swap_note(std::string_view message, std::optional<std::string_view> detail);

}  // namespace tarn::account
