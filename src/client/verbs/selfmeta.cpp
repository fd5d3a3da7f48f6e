#include "client/verbs/selfmeta.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "session/life/links.hpp"
#include "sessionrpc/btw.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkUsage =
    "Usage: tarn session link <add <url> [--label L] [--icon I] | list | update <id> [...] | remove <id>>";

std::string positional(const SessionWords& w, size_t i) { return i < w.positionals.size() ? w.positionals[i] : ""; }

// The session the command runs inside and its config file. An id that cannot name a folder of
// its own is refused: it would put the file somewhere else (".", "..", a path).
struct OwnSession {
    std::string id;
    fs::path config;
};

Result<OwnSession> own_session() {
    auto id = current_session_id();
    if (!id) return fail(id.error());
    if (!session::session_config_id_ok(*id))
        return failf("TARNKIT_SESSION_ID '{}' cannot name a session folder — this command must be run inside a "
                     "Tarnkit session.",
                     *id);
    return OwnSession{*id, session::session_config_path(current_session_dir(), *id)};
}

Json object_of(const std::optional<std::string>& text) {
    if (!text) return Json::object();
    auto parsed = json_parse(*text);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// One read-change-write of the config under the file's lock. `change` edits the object or refuses;
// a refusal writes nothing and is the result.
Result<void> config_change(const fs::path& path, const std::function<Result<void>(Json&)>& change) {
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made)
        return fail(made.error().context(path.parent_path().string()));
    Result<void> outcome;
    auto r = plat::shared_file_update(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        Json config = object_of(current);
        outcome = change(config);
        if (!outcome) return std::nullopt;
        return json_pretty(config);
    });
    if (!r) return fail(r.error().context(path.string()));
    return outcome;
}

void store_links(Json& config, Json links) {
    erase_moving_last(config, "session_link");
    config["session_links"] = std::move(links);
}

std::string text_member(const Json& obj, std::string_view key) { return json_str(obj, key).value_or(std::string("")); }

}  // namespace

fs::path current_session_dir() {
    if (const char* dir = std::getenv("TARNKIT_SESSION_DIR"); dir && *dir) return dir;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec || cwd.empty() ? fs::path(".") : cwd;
}

std::optional<std::string> url_host_label(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view host = url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::string link_label(std::string_view url, std::optional<std::string_view> label) {
    if (label && !trim(*label).empty()) return std::string(trim(*label));
    if (auto host = url_host_label(trim(url))) {
        std::string_view h = *host;
        if (h.starts_with("www.")) h.remove_prefix(4);
        if (!h.empty()) return std::string(h);
    }
    return "Link";
}

std::string link_url_key(std::string_view url_in) {
    std::string url(trim(url_in));
    auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }
    const size_t auth_start = scheme + 3;
    size_t auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = url.size();
    size_t host_start = auth_start;
    if (auto at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1); at != std::string::npos && at >= auth_start)
        host_start = at + 1;
    size_t host_end = url.find(':', host_start);
    if (host_end == std::string::npos || host_end > auth_end) host_end = auth_end;
    for (size_t i = host_start; i < host_end; ++i)
        if (url[i] >= 'A' && url[i] <= 'Z') url[i] = char(url[i] - 'A' + 'a');
    const std::string_view rest = std::string_view(url).substr(auth_end);
    if (rest.find_first_of("?#") == std::string_view::npos && url.size() > auth_start && url.back() == '/')
        url.pop_back();
    return url;
}

std::string project_name_of(const fs::path& root) {
    std::string name = fs::path(root).filename().string();
    if (name.empty()) name = root.parent_path().filename().string();
    return name.empty() ? std::string("project") : name;
}

std::pair<Json, bool> session_links_normalize(Json links, std::string_view url_in, std::optional<std::string> label,
                                              std::optional<std::string> icon, std::optional<Json> owns) {
    if (!links.is_array()) links = Json::array();
    const std::string url(trim(url_in));
    const std::string key = link_url_key(url);
    std::optional<std::string> given_icon;
    if (icon && !trim(*icon).empty()) given_icon = std::string(trim(*icon));
    const std::string shown = link_label(url, label ? std::optional<std::string_view>(*label) : std::nullopt);
    for (Json& link : links) {
        auto link_url = json_str(link, "url");
        if (!link_url || link_url_key(*link_url) != key) continue;
        Json own_icon = link.is_object() && link.contains("icon") && link["icon"].is_string() ? link["icon"] : Json();
        if (!link.is_object()) link = Json::object();
        link["id"] = text_member(link, "id");
        link["label"] = shown;
        link["url"] = url;
        if (given_icon) link["icon"] = *given_icon;
        else if (own_icon.is_string()) link["icon"] = own_icon;
        else link.erase("icon");
        if (owns) link["owns"] = *owns;
        return {std::move(links), true};
    }
    Json fresh = Json::object();
    fresh["id"] = session::short_random_id();
    fresh["label"] = shown;
    fresh["url"] = url;
    if (given_icon) fresh["icon"] = *given_icon;
    if (owns) fresh["owns"] = *owns;
    links.push_back(std::move(fresh));
    return {std::move(links), false};
}

Json kind_name_json(std::string_view kind, std::string_view name) {
    Json owns = Json::object();
    owns["kind"] = kind;
    owns["name"] = name;
    return owns;
}

bool session_self_apply(std::string_view url, std::string_view label, std::string_view icon, const Json& owns) {
    if (trim(url).empty()) return false;
    auto own = own_session();
    if (!own) return false;
    auto given = [](std::string_view text) -> std::optional<std::string> {
        if (trim(text).empty()) return std::nullopt;
        return std::string(text);
    };
    auto stored = config_change(own->config, [&](Json& config) -> Result<void> {
        auto links = session_links_normalize(session::session_links_of(config), url, given(label), given(icon), owns);
        store_links(config, std::move(links.first));
        return {};
    });
    return stored.has_value();
}

Result<void> session_set_title(const fs::path& dir, std::string_view session_id, std::string_view title) {
    const std::string trimmed(trim(title));
    return config_change(session::session_config_path(dir, session_id), [&](Json& config) -> Result<void> {
        config["title"] = trimmed;
        return {};
    });
}

asio::awaitable<Result<void>> session_set_title_verb(const SessionWords& w) {
    const std::string title = positional(w, 1);
    if (title.empty()) co_return fail("Usage: tarn session set-title <title>");
    auto own = own_session();
    if (!own) co_return fail(own.error());
    if (auto set = session_set_title(current_session_dir(), own->id, title); !set) co_return fail(set.error());
    co_return print_out(fmt::format("Session title set: \"{}\"\n", trim(title)));
}

asio::awaitable<Result<void>> session_set_link(const SessionWords& w) {
    const std::string raw_url = positional(w, 1);
    if (raw_url.empty()) co_return fail("Usage: tarn session set-link <url> [label]");
    auto own = own_session();
    if (!own) co_return fail(own.error());
    const std::string url(trim(raw_url));
    std::string label(trim(positional(w, 2)));
    if (label.empty()) label = url_host_label(url).value_or(std::string("View"));
    Json link = Json::object();
    link["id"] = session::short_random_id();
    link["label"] = label;
    link["url"] = url;
    auto stored = config_change(own->config, [&](Json& config) -> Result<void> {
        store_links(config, Json::array({link}));
        return {};
    });
    if (!stored) co_return fail(stored.error());
    co_return print_out(fmt::format("Session link set: \"{}\" → {}\n", label, url));
}

namespace {

Result<void> link_add(const SessionWords& w, const OwnSession& own) {
    const std::string raw_url = positional(w, 2);
    if (raw_url.empty() || raw_url.starts_with("--"))
        return fail("Usage: tarn session link add <url> [--label \"Name\"] [--icon \"🔗|emoji\"]");
    const std::string url(trim(raw_url));
    const std::string key = link_url_key(url);
    bool updated = false;
    Json stored = Json::object();
    auto changed = config_change(own.config, [&](Json& config) -> Result<void> {
        auto [links, was_there] = session_links_normalize(session::session_links_of(config), url,
                                                          args_value_of(w.flags, "label"),
                                                          args_value_of(w.flags, "icon"), std::nullopt);
        updated = was_there;
        for (const Json& link : links) {
            auto u = json_str(link, "url");
            if (u && link_url_key(*u) == key) {
                stored = link;
                break;
            }
        }
        store_links(config, std::move(links));
        return {};
    });
    if (!changed) return fail(changed.error());
    return print_out(fmt::format("Launch Pad: {} \"{}\" → {}  [{}]\n", updated ? "updated" : "added",
                                 text_member(stored, "label"), text_member(stored, "url"),
                                 text_member(stored, "id")));
}

Result<void> link_list(const OwnSession& own) {
    Json links = session::session_links_of(session::read_json_file(own.config));
    if (links.empty())
        return print_out("No session links. Add one: tarn session link add <url> --label \"Name\"\n");
    std::string out;
    for (const Json& link : links) {
        std::string icon = text_member(link, "icon");
        out += fmt::format("  {}{}  {}  [{}]\n", icon.empty() ? "" : icon + " ", text_member(link, "label"),
                           text_member(link, "url"), text_member(link, "id"));
    }
    return print_out(out);
}

Result<void> link_update(const SessionWords& w, const OwnSession& own) {
    const std::string id = positional(w, 2);
    if (id.empty() || id.starts_with("--"))
        return fail("Usage: tarn session link update <id> [--url U] [--label L] [--icon I]");
    Json shown = Json::object();
    auto changed = config_change(own.config, [&](Json& config) -> Result<void> {
        Json links = session::session_links_of(config);
        auto it = std::find_if(links.begin(), links.end(), [&](const Json& l) { return json_str(l, "id") == id; });
        if (it == links.end()) return failf("No link with id \"{}\". Run: tarn session link list", id);
        Json& link = *it;
        if (auto url = args_value_of(w.flags, "url"); url && !trim(*url).empty()) link["url"] = std::string(trim(*url));
        if (auto label = args_value_of(w.flags, "label"))
            link["label"] = link_label(text_member(link, "url"), std::string_view(*label));
        if (auto icon = args_value_of(w.flags, "icon")) {
            if (trim(*icon).empty()) link.erase("icon");
            else link["icon"] = std::string(trim(*icon));
        }
        shown = link;
        store_links(config, std::move(links));
        return {};
    });
    if (!changed) return fail(changed.error());
    return print_out(fmt::format("Launch Pad: updated [{}] → \"{}\" {}\n", id, text_member(shown, "label"),
                                 text_member(shown, "url")));
}

Result<void> link_remove(const SessionWords& w, const OwnSession& own) {
    const std::string id = positional(w, 2);
    if (id.empty()) return fail("Usage: tarn session link remove <id>");
    bool now_empty = false;
    auto changed = config_change(own.config, [&](Json& config) -> Result<void> {
        Json links = session::session_links_of(config);
        Json kept = Json::array();
        for (Json& link : links)
            if (json_str(link, "id") != id) kept.push_back(std::move(link));
        if (kept.size() == links.size()) return failf("No link with id \"{}\". Run: tarn session link list", id);
        now_empty = kept.empty();
        store_links(config, std::move(kept));
        return {};
    });
    if (!changed) return fail(changed.error());
    return print_out(fmt::format("Launch Pad: removed [{}]{}\n", id, now_empty ? " (Launch Pad now empty)" : ""));
}

}  // namespace

asio::awaitable<Result<void>> session_link(const SessionWords& w) {
    auto own = own_session();
    if (!own) co_return fail(own.error());
    const std::string sub = w.positionals.size() > 1 ? w.positionals[1] : "list";
    if (sub == "add") co_return link_add(w, *own);
    if (sub == "list" || sub == "ls") co_return link_list(*own);
    if (sub == "update") co_return link_update(w, *own);
    if (sub == "remove" || sub == "rm") co_return link_remove(w, *own);
    co_return fail(std::string(kLinkUsage));
}

asio::awaitable<Result<void>> session_set_project(const SessionWords& w) {
    std::string text;
    for (size_t i = 1; i < w.positionals.size(); ++i) {
        if (i > 1) text += ' ';
        text += w.positionals[i];
    }
    if (trim(text).empty()) co_return fail("Usage: tarn session set-project-description <text>");
    const fs::path dir = current_session_dir();
    auto description = sessionrpc::one_line_preview(text, 240);
    if (!description) co_return fail("Project description is empty.");
    const fs::path root = session::repo_toplevel(dir);
    const fs::path path = session::project_json_path(root);
    Json project = Json::object();
    project["name"] = project_name_of(root);
    project["description"] = *description;
    project["source"] = "manual";
    project["updatedAt"] = now_ms();
    if (auto written = session::write_json_pretty_atomic(path, project); !written) co_return fail(written.error());
    co_return print_out(fmt::format("Project description set for \"{}\": \"{}\"\nShared across all sessions in this "
                                    "project ({}).\n",
                                    json_str(project, "name").value_or(std::string("")), *description, path.string()));
}

}  // namespace tarn::client
