// `tarn session prompt` (show the composed system prompt layer by layer, set or remove the
// session's own layer) and `tarn session parent` (show a session's place in the tree of sessions,
// move it under another or to the top level). Every refusal is decided before anything is written.
// No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// The layer report written to standard error before the prompt.
std::string prompt_layer_report(std::string_view session_id, std::string_view machine, const Json& answer);

// The chain that would close a loop if `target` were put under `parent`, given (id, row) pairs;
// nothing when there is none.
std::optional<std::vector<std::string>> parent_loop(const std::vector<std::pair<std::string, Json>>& rows,
                                                    std::string_view target, std::string_view parent);

boost::asio::awaitable<Result<void>> session_prompt(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_parent(const SessionWords& w);

}  // namespace tarn::client
