// Where the app-wide skill library lives: its server, its workspace, its collection alias and the
// artifact service base built from them, each read from the environment (and the stored login) on
// every call; reading it (listing, search, installing a skill into the skills directory) and
// publishing a skill into it. No state; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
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

// The library's rows matching `query` (trimmed, any case, looked for in "<alias> <description>"),
// in the service's order; a collection that does not exist yet is an empty library.
boost::asio::awaitable<Result<std::vector<Json>>> skills_library_list(std::string query);

// The row of one listed item (alias, name, description, author, version, tags, git_url), or
// nothing when it is not an object or does not match the (trimmed, lower-cased) query.
std::optional<Json> skill_library_item(const Json& item, std::string_view query);

// Whether a listed file path stays inside the skill's directory: relative, no ".." component.
// On this platform a backslash is an ordinary character of a name, not a separator.
bool skill_path_inside(std::string_view path);

struct SkillInstalled {
    std::filesystem::path path;
    size_t files = 0;
};
using SkillProgress = std::function<void(std::string_view)>;

// Installs the library skill `name` into the skills directory, all or nothing: the files are
// downloaded into a temporary directory beside the skills directory (never one an agent would
// load) and swapped in only when every one arrived, so a failed attempt leaves any earlier copy as
// it was. Progress lines go to `progress`; the error is the message the caller prints.
boost::asio::awaitable<Result<SkillInstalled>> skill_install(std::string name, bool force, SkillProgress progress);

// Leftovers in `home` of installs whose process is gone (`.tarn-skill-tmp-<name>-<pid>` and
// `.tarn-skill-old-<name>-<pid>`): a copy moved aside whose skill name is free goes back under it;
// the rest is removed. Those of live processes are left alone.
void install_leftovers_sweep(const std::filesystem::path& home, const std::filesystem::path& skills_dir);

// Publishes the skill directory at `path` (with an optional version tag) into the library.
boost::asio::awaitable<Result<void>> library_command(std::string path, std::optional<std::string> version);

}  // namespace tarn::skills
