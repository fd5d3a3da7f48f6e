// Who may reach a workspace and how a person is found: the roster (`tarn workspace members`), the
// answer to an invitation (`tarn invitation`), everything shared with a person (`tarn shared`) and
// their public @handle and display name (`tarn profile`). Clients of the server's `/auth/` surface;
// changing anything needs a person's login, which is checked before a request is made. Pure
// functions apart from the commands; thread-safe.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The roster verbs; `words` are the parsed words after `members` (the verb first).
asio::awaitable<Result<void>> members_list(ParsedWords words);
asio::awaitable<Result<void>> members_add(ParsedWords words);
asio::awaitable<Result<void>> members_role(ParsedWords words);
asio::awaitable<Result<void>> members_remove(ParsedWords words);
// Chooses among them by the verb; none, "help" or "-h" prints the members help.
asio::awaitable<Result<void>> members_command(ParsedWords words);

// The YOU CAN cell of a host shared with the person: what its `role` and
// `capabilities.canCreateMachine` allow.
std::string host_allowance(const Json& host);
// The report of `tarn shared` for the server's answer.
std::string shared_text(const Json& answer);
// The report of `tarn profile` for the server's answer (the profile, bare or in `profile`).
std::string profile_text(const Json& answer);

// `tarn invitation`, `tarn shared` and `tarn profile`, each taking the words after its family word.
asio::awaitable<Result<void>> invitation_command(std::vector<std::string> rest);
asio::awaitable<Result<void>> shared_command(std::vector<std::string> rest);
asio::awaitable<Result<void>> profile_command(std::vector<std::string> rest);

}  // namespace tarn::account
