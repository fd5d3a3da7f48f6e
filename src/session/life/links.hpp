// A session's local config file (`<dir>/.tarnkit/<id>/config.json`), its links, the project
// settings file of its repository and the sync that copies both into the session's metadata.
// The config file is written by the daemon and by the agent's own `tarn session` verbs at the same
// time, so every change of it is one read-change-write under the file's lock, written through a
// temporary name of its own and renamed into place.
// Thread-safe: the only shared state is the repository-root cache, behind its own mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// A new 6-character link id over [a-z0-9]: the clock in nanoseconds mixed with a process-wide
// counter, so two ids made in one nanosecond still differ.
std::string short_random_id();
// The id characters for a given seed, least significant digit first (short_random_id's last step).
std::string short_id_from_seed(uint64_t seed);

// One link record from an entry: the entry's members in their order, `id` (kept when a non-empty
// text, else new), `label` (kept when a text, else ""), `url`; `icon` only when a non-empty text.
// None when the entry has no text `url`.
std::optional<Json> session_link_record(const Json& entry);
// The records of `obj.session_links`, in order; an empty array when it is missing or not an array.
Json session_links_of(const Json& obj);
// The links as the metadata shows them: those with a non-empty `url`, with `id` ("" when none),
// `label` ("View" when missing or empty) and `url`; `icon` only when non-empty.
Json config_links_to_metadata(const Json& links);

// Whether the id may name a folder under `.tarnkit` (its own file-name-safe form, not "." or "..").
bool session_config_id_ok(std::string_view session_id);
std::filesystem::path session_config_path(const std::filesystem::path& dir, std::string_view session_id);
std::filesystem::path project_json_path(const std::filesystem::path& dir);

// The file's JSON object; an empty object when it is missing, unreadable, not JSON or no object.
Json read_json_file(const std::filesystem::path& path);
// Writes the value pretty-printed (two spaces) through a temporary of this writer's own beside the
// file and a rename, making the folder when it is missing.
Result<void> write_json_pretty_atomic(const std::filesystem::path& path, const Json& value);
// One read-change-write of a JSON object file under the file's lock: `change` gets the current
// object (empty when the file is missing or not an object) and edits it. The written object.
Result<Json> json_file_update(const std::filesystem::path& path, const std::function<void(Json&)>& change);

// Sets `published` = `value` on the first link of the config whose `id` is `link_id`, in one
// read-change-write under the file's lock, every other member and link left as it is. A config in
// which no link carries that id is not touched at all, not even created.
Result<void> session_link_mark_published(const std::filesystem::path& config_path, std::string_view link_id,
                                         std::string_view value);

// Replaces the config's links with `records` (dropping the older single `session_link`), keeping
// every other member of the file as it is when the lock is taken.
Result<void> session_links_store(const std::filesystem::path& config_path, const Json& records);

// The repository root of `dir` (`git rev-parse --show-toplevel`, trimmed), else `dir` without
// trailing separators; cached per directory for the life of the process. Blocks: runs git.
std::string repo_toplevel(const std::filesystem::path& dir);

// The metadata patch that brings `metadata` in line with the config object and the project object
// (title, custom title, links, project name and description); empty when nothing differs.
Json session_self_config_patch(const Json& config, const Json& project, const Json& metadata, uint64_t now);

// Copies a live session's config and project files into its state document and live row; nothing
// for a session that is not live. The error text when the document could not be patched.
asio::awaitable<std::optional<std::string>> session_project_sync(ManagerHandle m, std::string session_id);

}  // namespace tarn::session
