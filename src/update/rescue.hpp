// The rescue door: a second way into this machine (a rescue node in the mesh) stood up before an
// upgrade stops the daemon, so a swap that goes wrong can still be reached and repaired. This
// build has no door yet: every request answers that there is no second connection, and standing
// it down does nothing. The upgrade weighs that answer against its preflight.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarn::update {

struct RescueOutcome {
    enum class Kind { Present, NotNeeded, NoSecondConnection };
    Kind kind = Kind::NoSecondConnection;
    std::string text;  // the node's name (Present) or why (the others)
};

// The door for the daemon of `home`.
boost::asio::awaitable<RescueOutcome> rescue_command(std::filesystem::path home);
// Takes the door of `home` down and out of the workspace.
boost::asio::awaitable<void> rescue_stop(std::filesystem::path home);
// "rescue: … is PRESENT in the mesh — …", "rescue: not needed — …", "rescue: NO second connection — …".
std::string rescue_status_line(const RescueOutcome& outcome);

}  // namespace tarn::update
