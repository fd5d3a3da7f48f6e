// The verbs an agent runs about its own session: `set-title`, `set-link`, `link …` (the Launch
// Pad) and `set-project`. They change local files only — the session's config in its directory and
// the repository's project file — and make no network call; the daemon copies both into the
// session's metadata. The config is shared with the daemon and with other verbs running at the
// same time, so every change of it is one read-change-write under the file's lock.
// Thread-safe: no state of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// TARNKIT_SESSION_DIR when set and not empty, else the working directory, else ".".
std::filesystem::path current_session_dir();

// The host of a URL: after the first "://", cut at "/", "?" or "#", after the last "@", before
// the first ":"; nothing when there is no "://" or the host is empty.
std::optional<std::string> url_host_label(std::string_view url);

// The label a link shows: the trimmed label, else the URL's host without one leading "www.", else
// "Link".
std::string link_label(std::string_view url, std::optional<std::string_view> label);

// The text under which two link URLs are the same link: trimmed, the host lower-cased, one
// trailing "/" dropped when no query or fragment follows the authority (every trailing "/" for a
// text that is not a URL).
std::string link_url_key(std::string_view url);

// The last component of a repository root, else "project".
std::string project_name_of(const std::filesystem::path& root);

// The links with the one for `url` updated in place (same link_url_key) or appended; true when
// it was updated.
std::pair<Json, bool> session_links_normalize(Json links, std::string_view url, std::optional<std::string> label,
                                              std::optional<std::string> icon, std::optional<Json> owns);

// {"kind": kind, "name": name}: what a link a command created stands for.
Json kind_name_json(std::string_view kind, std::string_view name);

// From inside a session, adds the URL to its Launch Pad (or updates the link already there for the
// same address) with `owns` recorded on it. Never fails: false outside a session, for a blank URL
// or when the config could not be written, so a command that offers its link goes on either way.
bool session_self_apply(std::string_view url, std::string_view label, std::string_view icon, const Json& owns);

// Sets the trimmed title in the session's config, under the file's lock.
Result<void> session_set_title(const std::filesystem::path& dir, std::string_view session_id, std::string_view title);

boost::asio::awaitable<Result<void>> session_set_title_verb(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_set_link(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_link(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_set_project(const SessionWords& w);

}  // namespace tarn::client
