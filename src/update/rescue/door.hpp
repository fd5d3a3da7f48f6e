// The rescue door: a second way into this machine that does not depend on the daemon. The
// companion `keplard` registers on the workspace's mesh as its own node `<machine id>-rescue` and
// runs commands sent to it, so `tarn ssh` still reaches the box while its daemon is stopped,
// swapped or broken. A door is stood up around risky moments (a swap, `tarn rescue start`) and
// is only called present once the mesh lists it and it has answered an echo. One home holds one
// door: every earlier door this program can identify is evicted before a new one starts, and a
// pid is only ever signalled after its command line proved it is a door (pids are reused).
// Diagnostics are single lines on standard error beginning "[rescue] ".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "mesh/link/nodes.hpp"
#include "update/rescue/keplard.hpp"

namespace tarn::update {

struct RescueOutcome {
    enum class Kind { Present, NotNeeded, NoSecondConnection };
    Kind kind = Kind::NoSecondConnection;
    std::string text;  // the node's name (Present) or why (the others)
};

// This machine's id, as the machine service names it (the id file of `home`, or this host's name).
std::string rescue_machine_id(const std::filesystem::path& home);
// "<machine id>-rescue".
std::string rescue_node_name(std::string_view machine_id);

std::filesystem::path rescue_dir(const std::filesystem::path& home);
std::filesystem::path rescue_pid_path(const std::filesystem::path& home);
std::filesystem::path rescue_expires_path(const std::filesystem::path& home);
std::filesystem::path rescue_persistent_path(const std::filesystem::path& home);
std::filesystem::path rescue_ledger_path(const std::filesystem::path& home);
std::filesystem::path rescue_log_path(const std::filesystem::path& home);
std::filesystem::path rescue_keplard_path(const std::filesystem::path& home);
bool rescue_always_on(const std::filesystem::path& home);
// Writes or clears the always-on marker (clearing an absent one is no error).
Result<void> rescue_always_on_set(const std::filesystem::path& home, bool on);

// True when `command_line` holds one of `words` as a whole word (bounded by the text's ends or
// white space). A word may itself hold blanks (a path).
bool rescue_holds_word(std::string_view command_line, const std::vector<std::string>& words);

// Runs "echo <nonce>" on `node` and checks the nonce came back; the failure's text otherwise.
boost::asio::awaitable<Result<void>> rescue_echo_check(Credentials creds, std::string workspace, mesh::Node node);

// Stands a door up for `home` and proves it, or says why there is none. `limit` bounds the wait
// for the door to register.
boost::asio::awaitable<RescueOutcome> rescue_command(std::filesystem::path home);
boost::asio::awaitable<RescueOutcome> rescue_command_within(std::filesystem::path home, std::chrono::seconds limit);
// Stops the recorded door (only when its command line proves it is one) and removes the rescue
// directory; an always-on door is left up.
boost::asio::awaitable<void> rescue_stand_down(std::filesystem::path home);
// Stands the door down and removes its row from the workspace.
boost::asio::awaitable<void> rescue_stop(std::filesystem::path home);
// "rescue: … is PRESENT in the mesh — …", "rescue: not needed — …", "rescue: NO second connection — …".
std::string rescue_status_line(const RescueOutcome& outcome);

}  // namespace tarn::update
