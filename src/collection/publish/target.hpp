// What a publish names with its one target word, resolved against what this computer knows: the
// calling session's links (a link id or label), the daemon's served mounts (a mount name), a URL,
// or a directory path. The outcome is a bundle directory (with or without a live URL), a URL alone,
// or nothing at all — never an error: a missing session, daemon or config only narrows it.
//
// The daemon is reached through a control call that the floor running the command installs at
// start-up (the command line's control client, or the daemon answering itself), so this area
// never opens the control endpoint on its own. Thread-safe: the installed call is copied under a
// lock; everything else is pure or reads the session's own files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// One control request to this computer's daemon: the command and its members in order; the reply
// when its `ok` is true, else the daemon's error or the transport's.
using PublishControl = std::function<boost::asio::awaitable<Result<Json>>(std::string cmd, Json members)>;
void publish_set_control(PublishControl control);

// The word looked up among the session's links. Without a match only `url` is set, to the word.
struct LinkMatch {
    std::string url;                        // the link's `url` ("" when it has none), else the word
    std::optional<std::string> label;       // the link's `label` ("" when it has none)
    std::optional<std::string> id;          // the link's `id`
    std::optional<std::string> serve_name;  // `owns.name` of a link whose `owns.kind` is "serve"

    bool operator==(const LinkMatch&) const = default;
};

// The first link (in stored order) whose `id` equals the word or whose non-empty `label` does.
LinkMatch link_match_in(const Json& links, std::string_view word);

// The calling session's config, when this process runs inside a session whose id can name a
// folder: TARNKIT_SESSION_ID under TARNKIT_SESSION_DIR (else the working directory).
std::optional<std::filesystem::path> own_session_config();

// link_match_in over the calling session's links; outside a session, or when its config cannot
// be read, no link matches.
LinkMatch feed_publish_target(std::string_view word);

// The member's text trimmed of white space, or nothing when it is absent or not text.
std::optional<std::string> member_text_trimmed(const Json& obj, std::string_view name);

// A served mount as far as publishing uses it: its directory (none when missing or exactly "/",
// after trimming) and its URL (none when missing).
struct MountHit {
    std::optional<std::string> directory;
    std::optional<std::string> url;

    bool operator==(const MountHit&) const = default;
};

// The first entry of a `serve_list` reply's `mounts` whose `name` is exactly `name`.
std::optional<MountHit> serve_mount_pick(const Json& reply, std::string_view name);

// Asks the daemon for its mounts and picks `name`; any failure (no control call installed, no
// daemon, an error reply, no `mounts`) is no mount.
boost::asio::awaitable<std::optional<MountHit>> serve_mounts_lookup(std::string name);

// What is published: a directory's files (with the address it is live at, when known), a URL
// alone, or nothing (a note).
struct PublishTarget {
    enum class Kind { bundle, url_only, nothing };
    Kind kind = Kind::nothing;
    std::string directory;                // a bundle's directory, as given
    std::optional<std::string> live_url;  // a bundle's live URL, or the URL of a URL-only target

    bool operator==(const PublishTarget&) const = default;
};

// An http(s) text is the live URL of a bundle of `dir` (when not empty), else of `mount_dir` (when
// not empty), else of nothing (URL only). Any other text gives a bundle of `dir` (the text unused),
// else of the text itself when it names a directory (a link to one counts), else nothing.
PublishTarget publish_target_classify(std::string_view text, std::string_view dir, std::string_view mount_dir);

// "full", "cover-only" or "none".
std::string_view snapshot_word(const PublishTarget& target);

// The target a looked-up word names: the mount first (the link's own mount, of which only the
// directory counts; else the mount named by the text, whose URL replaces the text when it has
// one), then the classification with the --dir value.
boost::asio::awaitable<PublishTarget> publish_target_resolve(LinkMatch link, std::string dir);

// Records the creation's id on the matched link of the calling session's config. An error outside
// a session; a session whose config has no such link is left untouched.
Result<void> publish_link_mark(std::string_view link_id, std::string_view creation_id);

}  // namespace tarn::collection
