// `tarn machine key` (alias `keys`): contribution keys that let somebody lend a computer to a
// workspace without an account there, minted, listed and revoked over the server's link endpoints
// with this computer's stored login. The key value is printed only at mint. Nothing is stored
// locally. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::account {

// The mint request body: workspace_id, access "contribute", then label, max_uses and agents false
// when the flags ask for them.
Json key_mint_request(const std::string& workspace, const FlagMap& flags);
// The listing's text for the reply's contribution keys (the no-keys line when there are none).
std::string key_list_text(const std::string& workspace, const Json& reply);
// What mint prints for the reply.
std::string key_mint_text(const std::string& server, const std::string& workspace, const Json& reply);

// The `key` verb: the positionals (the verb first) and the flag map; the sub-command is the
// second positional, "list" when absent.
boost::asio::awaitable<Result<void>> machine_key(std::vector<std::string> positionals, FlagMap flags);

}  // namespace tarn::account
