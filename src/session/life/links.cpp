/*
 * Keeps a session's config file and the metadata shown for that session in line. Writers go
 * through json_file_update, which re-reads the file inside the shared update, so a change is
 * applied to the current content rather than to an earlier copy. session_project_sync runs the
 * other way: it reads the config and the repository's project file off the calling thread, has
 * session_self_config_patch work out the differences against the live row, and hands over a patch
 * only when there is one. The link id counter and the repository root cache are shared by the
 * whole process.
 */
#include "session/life/links.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/statewriter.hpp"
#include "session/livetable.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// Odd, so multiplying by it modulo 2^64 is one-to-one: different counter values give different
// products.
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

std::atomic<uint64_t> g_link_counter{0};

bool nonempty_text(const Json& obj, std::string_view key) {
    auto v = json_str(obj, key);
    return v && !v->empty();
}

// The object member, or null when absent.
Json member_or_null(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json() : *it;
}

}  // namespace

// Takes six base-36 digits, lowest first: seed 37 gives 1, 1, 0, 0, 0, 0, which is "bbaaaa". Only
// the seed modulo 36^6 (2,176,782,336) affects the id.
std::string short_id_from_seed(uint64_t seed) {
    std::string id;
    for (int i = 0; i < 6; ++i) {
        id.push_back(kIdAlphabet[seed % kIdAlphabet.size()]);
        seed /= kIdAlphabet.size();
    }
    return id;
}

std::string short_random_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const uint64_t clock = ns > 0 ? uint64_t(ns) : 0;
    // fetch_add hands each caller its own number without a lock. The first is 0, so the first id
    // comes from the clock alone.
    const uint64_t previous = g_link_counter.fetch_add(1);
    return short_id_from_seed(clock ^ (previous * kGoldenRatio));
}

std::optional<Json> session_link_record(const Json& entry) {
    auto url = json_str(entry, "url");
    // An empty url passes here, although config_links_to_metadata later leaves such a link out.
    if (!url) return std::nullopt;
    Json rec = entry.is_object() ? entry : Json::object();
    auto id = json_str(entry, "id");
    auto label = json_str(entry, "label");
    // An entry without an id gets a different one on each call, so the record has to be stored for
    // its id to last.
    rec["id"] = id && !id->empty() ? *id : short_random_id();
    rec["label"] = label ? *label : std::string();
    rec["url"] = *url;
    if (!nonempty_text(entry, "icon")) rec.erase("icon");
    return rec;
}

Json session_links_of(const Json& obj) {
    Json out = Json::array();
    const Json* links = json_arr(obj, "session_links");
    if (!links) return out;
    for (const Json& entry : *links)
        if (auto rec = session_link_record(entry)) out.push_back(std::move(*rec));
    return out;
}

Json config_links_to_metadata(const Json& links) {
    Json out = Json::array();
    if (!links.is_array()) return out;
    for (const Json& link : links) {
        if (!nonempty_text(link, "url")) continue;
        Json shown = link;
        auto label = json_str(link, "label");
        // A missing id becomes "" rather than a generated one: a fresh id on each sync would make
        // the links differ from the metadata every time, and the patch would never be empty.
        shown["id"] = json_str(link, "id").value_or("");
        shown["label"] = label && !label->empty() ? *label : std::string("View");
        shown["url"] = *json_str(link, "url");
        if (!nonempty_text(link, "icon")) shown.erase("icon");
        out.push_back(std::move(shown));
    }
    return out;
}

bool session_config_id_ok(std::string_view session_id) {
    // An id that safe_name would alter is refused, not rewritten, so two ids cannot end up sharing
    // one folder. "." and ".." are refused by name because they would resolve to `.tarnkit` itself
    // or its parent.
    return !session_id.empty() && session_id != "." && session_id != ".." && safe_name(session_id) == session_id;
}

fs::path session_config_path(const fs::path& dir, std::string_view session_id) {
    return dir / ".tarnkit" / std::string(session_id) / "config.json";
}

fs::path project_json_path(const fs::path& dir) { return dir / ".tarnkit" / "project.json"; }

namespace {

Json object_of_text(const std::optional<std::string>& text) {
    if (!text) return Json::object();
    auto parsed = json_parse(*text);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

}  // namespace

Json read_json_file(const fs::path& path) {
    auto text = plat::read_private_file(path);
    return text ? object_of_text(*text) : Json::object();
}

Result<void> write_json_pretty_atomic(const fs::path& path, const Json& value) {
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made)
        return fail(made.error().context(path.parent_path().string()));
    if (auto w = plat::write_private_file_atomic(path, json_pretty(value)); !w)
        return fail(w.error().context(path.string()));
    return {};
}

Result<Json> json_file_update(const fs::path& path, const std::function<void(Json&)>& change) {
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made)
        return fail(made.error().context(path.parent_path().string()));
    Json written;
    auto r = plat::shared_file_update(path, [&](const std::optional<std::string>& current) {
        // Kept outside the callback so that the caller gets back the same object that was
        // serialised.
        written = object_of_text(current);
        change(written);
        return std::optional<std::string>(json_pretty(written));
    });
    if (!r) return fail(r.error().context(path.string()));
    return written;
}

Result<void> session_link_mark_published(const fs::path& config_path, std::string_view link_id,
                                         std::string_view value) {
    // An entry without a text id never matches, not even an empty link_id.
    auto carries = [&](const Json& link) { return link.is_object() && json_str(link, "id") == link_id; };
    auto first_of = [&](Json& config) -> Json* {
        // The contains test comes first because operator[] on a mutable object would insert a null
        // `session_links`.
        Json* links = config.is_object() && config.contains("session_links") ? &config["session_links"] : nullptr;
        if (!links || !links->is_array()) return nullptr;
        for (Json& link : *links)
            if (carries(link)) return &link;
        return nullptr;
    };
    Json current = read_json_file(config_path);
    // Checked before the update because json_file_update writes the file, and makes its folder,
    // whatever the callback does.
    if (!first_of(current)) return {};
    auto r = json_file_update(config_path, [&](Json& config) {
        // Searched again, as the link may have moved or gone since the first read. If it has gone,
        // nothing is marked and the call still succeeds.
        if (Json* link = first_of(config)) (*link)["published"] = std::string(value);
    });
    if (!r) return fail(r.error());
    return {};
}

Result<void> session_links_store(const fs::path& config_path, const Json& records) {
    auto r = json_file_update(config_path, [&](Json& config) {
        config.erase("session_link");
        config["session_links"] = records;
    });
    if (!r) return fail(r.error());
    return {};
}

std::string repo_toplevel(const fs::path& dir) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::string> cache;
    const std::string key = dir.string();
    {
        std::lock_guard lock(mu);
        // The lock is not held while git runs, so two threads may both ask about a new directory.
        // emplace keeps the first answer and both return it.
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    std::string root;
    plat::SpawnOptions o;
    o.argv = {"git", "rev-parse", "--show-toplevel"};
    o.cwd = dir;
    o.in = plat::Stdio::null;
    plat::CaptureOptions c;
    c.timeout = std::chrono::seconds(10);
    if (auto ran = plat::run_capture(o, c); ran && ran->status.success()) root = std::string(trim(ran->out));
    // Covers git failing to run, timing out or finding no repository. The fallback is cached too,
    // so a directory that becomes a repository later keeps this answer until the process ends.
    // "/srv/app//" becomes "/srv/app", while "/" stays.
    if (root.empty()) {
        root = key;
        while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    }
    std::lock_guard lock(mu);
    return cache.emplace(key, root).first->second;
}

Json session_self_config_patch(const Json& config, const Json& project, const Json& metadata, uint64_t now) {
    Json patch = Json::object();
    const Json meta = metadata.is_object() ? metadata : Json::object();

    auto title = json_str(config, "title");
    if (title && !title->empty()) {
        const Json* summary = json_obj(meta, "summary");
        auto shown = summary ? json_str(*summary, "text") : std::nullopt;
        // Only the text is compared; comparing `updatedAt` as well would produce a patch on every
        // sync. An absent summary counts as different.
        if (shown != *title) {
            Json fresh = Json::object();
            fresh["text"] = *title;
            fresh["updatedAt"] = now;
            patch["summary"] = std::move(fresh);
        }
    }

    // An absent `custom_title` leaves the metadata alone, while null or blank text clears it. For
    // example, " Docs " sets "Docs", "" sets null if a title is there, and the number 5 changes
    // nothing.
    if (config.is_object() && config.contains("custom_title")) {
        const Json& raw = config["custom_title"];
        std::string custom = raw.is_string() ? std::string(trim(raw.get<std::string>())) : std::string();
        const Json current = member_or_null(meta, "customTitle");
        if (!custom.empty()) {
            if (current != Json(custom)) patch["customTitle"] = custom;
        } else if ((raw.is_null() || raw.is_string()) && !current.is_null()) {
            patch["customTitle"] = nullptr;
        }
    }

    // Unlike the titles, missing links count as an empty list, so a config without `session_links`
    // clears the links shown.
    Json links = config_links_to_metadata(member_or_null(config, "session_links"));
    Json current_links = member_or_null(meta, "sessionLinks");
    // Absent metadata links equal an empty list; otherwise a session without links would be
    // patched each time.
    if (current_links.is_null()) current_links = Json::array();
    if (links != current_links) patch["sessionLinks"] = std::move(links);

    // An empty or missing project value never clears what the metadata already shows.
    for (auto [from, to] : {std::pair{"name", "projectName"}, std::pair{"description", "projectDescription"}}) {
        auto value = json_str(project, from);
        if (value && !value->empty() && member_or_null(meta, to) != Json(*value)) patch[to] = *value;
    }
    return patch;
}

asio::awaitable<std::optional<std::string>> session_project_sync(ManagerHandle m, std::string session_id) {
    auto row = session_registry_get(*m->live, session_id);
    // The id is checked before it becomes part of a path, since session_config_path does no
    // checking itself.
    if (!row || row->directory.empty() || !session_config_id_ok(session_id)) co_return std::nullopt;
    // A copy, because `row` is replaced after the read.
    const fs::path dir = row->directory;
    // Capturing by reference works because the coroutine awaits the read, which keeps both locals
    // alive until it ends.
    auto read = [&dir, &session_id] {
        Json config = read_json_file(session_config_path(dir, session_id));
        Json project = read_json_file(project_json_path(repo_toplevel(dir)));
        return std::pair{std::move(config), std::move(project)};
    };
    auto [config, project] = co_await run_blocking(read);
    // The row again: the files were read off this thread, and the metadata may have moved on.
    row = session_registry_get(*m->live, session_id);
    // The session may have stopped being live during the read.
    if (!row) co_return std::nullopt;
    Json patch = session_self_config_patch(config, project, row->metadata, now_ms());
    if (patch.empty()) co_return std::nullopt;
    if (auto r = co_await session_state_patch(m, session_id, std::move(patch)); !r) co_return r.error().message;
    co_return std::nullopt;
}

}  // namespace tarn::session
