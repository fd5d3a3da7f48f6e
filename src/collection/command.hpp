// `tarn collection <verb> …` and `tarn creations <verb> …`: the verb table, the help, and the
// front door of the creations noun, which takes only the verbs that act on one creation. The
// argument list is parsed once and handed to the verb; a verb prints its own results and returns
// an error whose message the front end prints behind "error: ". Runs as one task; its requests
// are awaited one after another.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::collection {

// The whole argument list after `collection` (also what `tarn creations <verb>` forwards, and
// what the organisation command sends to open a collection: `visibility <name> org`).
boost::asio::awaitable<Result<void>> collection_command(std::vector<std::string> words);

// The words after `creations` (or `creation`): no verb, `list` or `ls` list creations; `help`,
// `-h`, `--help` print the help; the verbs on one creation and `search`/`find` go to
// `collection_command`; any other verb is refused with the `tarn collection` form to use.
boost::asio::awaitable<Result<void>> creations_command(std::vector<std::string> rest);

}  // namespace tarn::collection
