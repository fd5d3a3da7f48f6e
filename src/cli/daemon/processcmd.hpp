// `tarn process` (alias `proc`): applies process specs from a YAML file or standard input and
// lists, reads, stops, restarts and deletes the processes the daemon supervises. Every verb is one
// or more control requests to this computer's daemon; the spec itself is checked there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::cli {

boost::asio::awaitable<Result<void>> cli_process(std::vector<std::string> words);

// The specs of a YAML stream, empty documents dropped; each mapping without a non-empty
// `sessionId` gets `session_id` when one is given. Fails with "parse YAML: …" before anything is
// sent, or with "no process specs found in input".
Result<std::vector<Json>> process_specs_from_text(std::string_view text, const std::string& session_id);

}  // namespace tarn::cli
