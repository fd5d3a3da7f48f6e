/*
 * Works out what a publish's target word stands for and marks the matching session link
 * afterwards. feed_publish_target matches the word against the session's links,
 * publish_target_resolve adds what the daemon knows about served mounts, and
 * publish_target_classify makes the final choice from plain text and directory values. Failed
 * look-ups narrow the result instead of raising an error. The installed control call is the one
 * piece of shared state; until publish_set_control has run, mount look-ups find nothing.
 */
#include "collection/publish/target.hpp"

#include <system_error>

#include "base/slot.hpp"
#include "base/text.hpp"
#include "channel/verbs/cli.hpp"
#include "session/life/links.hpp"

namespace tarn::collection {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Slot<PublishControl> g_control;

// Hands out a copy, so replacing the control call does not disturb a request already under way.
PublishControl control_of() { return g_control.get(); }

// Matches lower-case schemes only; any other text is tried as a directory path.
bool is_web_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace

void publish_set_control(PublishControl control) {
    g_control.set(std::move(control));
}

LinkMatch link_match_in(const Json& links, std::string_view word) {
    if (links.is_array()) {
        for (const Json& link : links) {
            if (!link.is_object()) continue;
            const std::optional<std::string> id = json_str(link, "id");
            const std::string label = json_str(link, "label").value_or("");
            // A missing id is unequal to any word, so the label then decides. With id "a1" and
            // label "demo", both "a1" and "demo" match. The empty-label test keeps an empty word
            // from matching an unlabelled link.
            if (id != word && (label.empty() || label != word)) continue;
            LinkMatch m{json_str(link, "url").value_or(""), label, id, std::nullopt};
            if (const Json* owns = json_obj(link, "owns"); owns && json_str(*owns, "kind") == "serve")
                m.serve_name = json_str(*owns, "name").value_or("");
            return m;
        }
    }
    return LinkMatch{std::string(word), std::nullopt, std::nullopt, std::nullopt};
}

// The id is checked before it becomes part of a path, so an id that cannot name a folder gives no
// config.
std::optional<fs::path> own_session_config() {
    const channel::ChannelContext where = channel::chancli_context_from_env();
    if (!where.session_id || !session::session_config_id_ok(*where.session_id)) return std::nullopt;
    return session::session_config_path(where.folder, *where.session_id);
}

LinkMatch feed_publish_target(std::string_view word) {
    const std::optional<fs::path> config = own_session_config();
    // An empty list lets link_match_in build its usual no-match answer, with the word as the URL.
    if (!config) return link_match_in(Json::array(), word);
    return link_match_in(session::session_links_of(session::read_json_file(*config)), word);
}

std::optional<std::string> member_text_trimmed(const Json& obj, std::string_view name) {
    auto text = json_str(obj, name);
    if (!text) return std::nullopt;
    // Text of white space alone gives an empty string, not nothing, so callers test for emptiness
    // as well.
    return std::string(trim(*text));
}

std::optional<MountHit> serve_mount_pick(const Json& reply, std::string_view name) {
    const Json* mounts = json_arr(reply, "mounts");
    if (!mounts) return std::nullopt;
    for (const Json& mount : *mounts) {
        if (!mount.is_object() || json_str(mount, "name") != name) continue;
        MountHit hit{member_text_trimmed(mount, "directory"), member_text_trimmed(mount, "url")};
        // Dropping "/" keeps a mount of the file system's root from being uploaded as a bundle.
        if (hit.directory == "/") hit.directory.reset();
        return hit;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<MountHit>> serve_mounts_lookup(std::string name) {
    // The local copy keeps the callable, and whatever it captured, alive while the coroutine it
    // returned is suspended.
    PublishControl control = control_of();
    if (!control) co_return std::nullopt;
    auto reply = co_await control("serve_list", Json::object());
    if (!reply) co_return std::nullopt;
    co_return serve_mount_pick(*reply, name);
}

// An explicit `dir` beats the mount's directory. A web text with `dir` empty and `mount_dir`
// "./out" gives a bundle of "./out" live at that text; with both empty it gives the URL alone.
PublishTarget publish_target_classify(std::string_view text, std::string_view dir, std::string_view mount_dir) {
    using Kind = PublishTarget::Kind;
    if (is_web_url(text)) {
        if (!dir.empty()) return {Kind::bundle, std::string(dir), std::string(text)};
        if (!mount_dir.empty()) return {Kind::bundle, std::string(mount_dir), std::string(text)};
        return {Kind::url_only, "", std::string(text)};
    }
    if (!dir.empty()) return {Kind::bundle, std::string(dir), std::nullopt};
    // The overload with an error code makes a path that cannot be examined count as no directory
    // instead of throwing.
    std::error_code ec;
    // The check follows links: a link to a directory publishes that directory.
    if (!text.empty() && fs::is_directory(fs::path(text), ec)) return {Kind::bundle, std::string(text), std::nullopt};
    return {};
}

std::string_view snapshot_word(const PublishTarget& target) {
    switch (target.kind) {
    case PublishTarget::Kind::bundle: return "full";
    case PublishTarget::Kind::url_only: return "cover-only";
    case PublishTarget::Kind::nothing: break;
    }
    return "none";
}

asio::awaitable<PublishTarget> publish_target_resolve(LinkMatch link, std::string dir) {
    std::string text = link.url;
    std::string mount_dir;
    if (link.serve_name) {
        // The link's own URL stays what is classified; only the mount's directory is taken.
        if (auto hit = co_await serve_mounts_lookup(*link.serve_name)) mount_dir = hit->directory.value_or("");
    } else if (auto hit = co_await serve_mounts_lookup(text)) {
        mount_dir = hit->directory.value_or("");
        // For the word "demo" and a mount "demo" serving "./out" with a URL, the URL replaces
        // "demo" here, and the result is a bundle of "./out" with that live URL.
        if (hit->url && !hit->url->empty()) text = *hit->url;
    }
    co_return publish_target_classify(text, dir, mount_dir);
}

Result<void> publish_link_mark(std::string_view link_id, std::string_view creation_id) {
    const std::optional<fs::path> config = own_session_config();
    if (!config) return fail("TARNKIT_SESSION_ID not set. This command must be run inside a Tarnkit session.");
    return session::session_link_mark_published(*config, link_id, creation_id);
}

}  // namespace tarn::collection
