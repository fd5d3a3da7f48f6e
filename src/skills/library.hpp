// Where the app-wide skill library lives: its server, its workspace, its collection alias and the
// artifact service base built from them, each read from the environment (and the stored login) on
// every call. Also the entry point that publishes a skill into it. No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::skills {

// The workspace the library lives in when VEXIL_SKILLS_WORKSPACE does not say.
inline constexpr std::string_view kDefaultLibraryWorkspace = "ws-tarnkit-library";

// VEXIL_SKILLS_SERVER when not blank, else the stored login's server, else VEXIL_SERVER_URL, with
// trailing "/" removed; an error when none gives one.
Result<std::string> skills_server_url();

// VEXIL_SKILLS_WORKSPACE (trimmed) when not blank, else the default; refused unless it begins
// "ws-". A blank value counts as unset, so a stray `VEXIL_SKILLS_WORKSPACE=" "` does not break
// every library command.
Result<std::string> skills_workspace();

// Whether VEXIL_SKILLS_WORKSPACE names the workspace (set and not blank).
bool skills_workspace_from_env();

// VEXIL_SKILLS_COLLECTION when not blank, else "library".
std::string skills_collection();

// The library workspace's service URL on the library server, followed by "/artifacts".
Result<std::string> library_artifacts_base();

// Publishes the skill directory at `path` (with an optional version tag) into the library.
boost::asio::awaitable<Result<void>> library_command(std::string path, std::optional<std::string> version);

}  // namespace tarn::skills
