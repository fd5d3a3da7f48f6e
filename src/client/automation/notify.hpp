// `tarn session notify` and `tarn session broadcast`: one event about the session this command
// runs in, published on the workspace mesh for the app, refused when no machine lists that session
// (the app could have no receiver for it). No state; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// The label of a canvas for a URL: its host (no user, no port), else "View".
std::string canvas_label(std::string_view url);

// Whether a machine lists the session: visible, not visible, or cannot tell (with the reason).
struct Visibility {
    enum Kind { visible, not_visible, cannot_tell } kind = cannot_tell;
    std::string reason;
};
boost::asio::awaitable<Visibility> session_visible_in_mesh(std::string session_id);

boost::asio::awaitable<Result<void>> session_notify(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_broadcast(const SessionWords& w);

}  // namespace tarn::client
