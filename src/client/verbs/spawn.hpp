// `tarn session spawn <agent>`: one options record built and checked whole before the chosen
// machine is asked to create anything, so a refused spawn leaves nothing behind; then the new
// session's id and, when asked, its first message. Also which working directory to send to a
// machine. No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// The directory to send: the option when given and not empty; else this computer's working
// directory when the target is this machine (with a warning when that cannot be told); else none.
std::optional<std::string> resolve_spawn_directory(std::optional<std::string> option, std::string_view target);

// The spawn record from the flags alone (everything but the parent); the refusal when a flag
// cannot be honoured. `directory` is what resolve_spawn_directory gave.
Result<Json> spawn_options_build(const SessionWords& w, std::optional<std::string> directory);

boost::asio::awaitable<Result<void>> session_spawn(const SessionWords& w);

}  // namespace tarn::client
