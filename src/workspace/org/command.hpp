// `tarn org` (also `tarn orgs`): the organisations a user belongs to, read from the mesh with the
// user's own login, and what the console lets each of them use, changed with the console's own
// administrator token. Membership itself is never changed here: it needs a passkey step-up only a
// person in the app can give. Each invocation keeps no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::workspace {

// The words after `org` or `orgs`; prints on standard output, or fails with the message the front
// end prints whole.
boost::asio::awaitable<Result<void>> org_command(std::vector<std::string> words);

// The family's help page, its console endpoint filled in.
std::string_view org_help();

}  // namespace tarn::workspace
