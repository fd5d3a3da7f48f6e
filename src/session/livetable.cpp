/*
 * Keeps the session rows and the reserved ids behind one mutex, and shapes rows for listings,
 * workspace checks and file paths. A creation reserves its id, puts the row and then releases the
 * reservation, so the id is covered throughout. The free functions take no lock themselves: they
 * work on values handed to them or go through the table's methods. safe_name links the two halves,
 * since reserve compares the same folder names that mailbox_path builds on.
 */
#include "session/livetable.hpp"

#include "base/text.hpp"
#include "session/activity.hpp"

namespace tarn::session {

std::optional<SessionRow> LiveSessions::get(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    // The copy is complete before the lock is let go, so another thread cannot change the row
    // halfway through.
    return it->second;
}

std::optional<Json> LiveSessions::metadata_member(const std::string& id, std::string_view key) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end() || !it->second.metadata.is_object()) return std::nullopt;
    const Json& metadata = it->second.metadata;
    auto member = metadata.find(std::string(key));
    if (member == metadata.end() || member->is_null()) return std::nullopt;
    return *member;
}

std::optional<std::string> LiveSessions::directory(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second.directory;
}

std::optional<std::optional<std::string>> LiveSessions::workspace(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    // The return wraps the member: a row without a workspace gives a filled outer optional holding
    // an empty one, which callers can tell from the empty outer one of a missing row.
    return it->second.workspace;
}

bool LiveSessions::has(const std::string& id) const {
    std::lock_guard lk(mu_);
    return rows_.contains(id);
}

void LiveSessions::put(SessionRow row) {
    // The key is copied out first because the row that holds it is moved into the map.
    std::string key = row.sessionId;
    std::lock_guard lk(mu_);
    rows_.insert_or_assign(std::move(key), std::move(row));
}

std::optional<SessionRow> LiveSessions::remove(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the stored row.
    SessionRow row = std::move(it->second);
    rows_.erase(it);
    return row;
}

std::vector<std::string> LiveSessions::ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(rows_.size());
    // The map is unordered, so callers cannot rely on any order of the ids.
    for (const auto& [id, row] : rows_) out.push_back(id);
    return out;
}

std::vector<std::string> LiveSessions::directories() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Duplicates stay: two sessions in one directory list it twice.
    for (const auto& [id, row] : rows_)
        if (!row.directory.empty()) out.push_back(row.directory);
    return out;
}

void LiveSessions::patch_metadata(const std::string& id, const Json& patch) {
    if (!patch.is_object()) return;
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    // In place: the row's metadata is the whole state document, and each message's patches touch a
    // member or two of it.
    metadata_merge_into(it->second.metadata, patch);
}

// Example: with "a/b" in the table, "a_b" is refused and `folder_sharer` becomes "a/b", as both
// map to the folder "a_b". When the very same id is taken, `folder_sharer` is left untouched, so a
// caller can tell the two refusals apart if it passed in an empty string.
bool LiveSessions::reserve(const std::string& id, std::string* folder_sharer) {
    const std::string folder = safe_name(id);
    std::lock_guard lk(mu_);
    if (rows_.contains(id) || reserved_.contains(id)) return false;
    auto shares = [&](const std::string& other) {
        if (safe_name(other) != folder) return false;
        if (folder_sharer) *folder_sharer = other;
        return true;
    };
    // Rows and reservations are both scanned, since a session under creation may not have its row
    // yet.
    for (const auto& [other, row] : rows_)
        if (shares(other)) return false;
    for (const auto& other : reserved_)
        if (shares(other)) return false;
    // Recorded under the same lock as the checks above; with a gap between them, two creations
    // could both pass.
    reserved_.insert(id);
    return true;
}

// Call it after put: released earlier, the id would be free for another creation while no row
// holds it. An id that is not reserved is ignored.
void LiveSessions::release(const std::string& id) {
    std::lock_guard lk(mu_);
    reserved_.erase(id);
}

void metadata_merge_into(Json& base, const Json& patch) {
    if (!patch.is_object()) return;
    // Any base that is not an object is dropped, even for an empty patch, which then leaves an
    // empty object.
    if (!base.is_object()) base = Json::object();
    // Example: {a:1, b:2} patched with {a:null, c:3} becomes {b:2, c:3}. Nested objects are
    // replaced whole, not merged.
    for (const auto& [key, value] : patch.items()) {
        if (value.is_null()) base.erase(key);
        else base[key] = value;
    }
}

Json metadata_merge(const Json& base, const Json& patch) {
    if (!patch.is_object()) return base;
    Json out = base;
    metadata_merge_into(out, patch);
    return out;
}

bool session_in_workspace(const SessionRow& row, const std::optional<std::string>& workspace, bool home) {
    return session_in_workspace(row.workspace, workspace, home);
}

bool session_in_workspace(const std::optional<std::string>& row_workspace, const std::optional<std::string>& workspace,
                          bool home) {
    // `home` has no say once the row records a workspace, and a connection that names no workspace
    // never matches such a row.
    if (row_workspace) return workspace && *row_workspace == *workspace;
    return home;
}

Result<std::string> session_directory(const LiveSessions& t, const std::string& id) {
    auto directory = t.directory(id);
    if (!directory || directory->empty()) return failf("no such session '{}'", id);
    return std::move(*directory);
}

uint64_t session_link_count(const Json& metadata) {
    const Json* links = json_arr(metadata, "sessionLinks");
    return links ? links->size() : 0;
}

Json session_list_row(const SessionRow& row, bool active) {
    Json out = Json::object();
    out["sessionId"] = row.sessionId;
    out["startedBy"] = row.startedBy;
    if (!row.directory.empty()) out["directory"] = row.directory;
    out["active"] = active;
    if (row.metadata.is_null()) return out;
    if (!row.metadata.is_object()) {
        out["metadata"] = row.metadata;
        return out;
    }
    Json meta = Json::object();
    for (std::string_view name : kListedMetadata) {
        // An absent member is left out, while one that is present but null is copied as null.
        auto it = row.metadata.find(std::string(name));
        if (it != row.metadata.end()) meta[std::string(name)] = *it;
    }
    // Counted from the full metadata, because sessionLinks is not among the listed names and so
    // never reaches `meta`.
    meta["sessionLinkCount"] = session_link_count(row.metadata);
    out["metadata"] = std::move(meta);
    return out;
}

// A missing or null `archived` counts as not archived.
bool metadata_not_archived(const Json& metadata) { return json_bool(metadata, "archived") != true; }

bool session_live_unarchived(const LiveSessions* t, std::string_view id) {
    if (!t) return activity_has(std::string(id));
    std::string key(trim(id));
    if (key.empty()) return false;
    auto row = t->get(key);
    return row && metadata_not_archived(row->metadata);
}

std::optional<Json> session_meta_value(const LiveSessions& t, const std::string& id, std::string_view key) {
    return t.metadata_member(id, key);
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Different ids can give
// the same name, which is why reserve compares names and not just ids. Example: ".a/b." becomes
// ".a_b." and then "a_b".
std::string safe_name(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (char c : id) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        out.push_back(keep ? c : '_');
    }
    size_t first = out.find_first_not_of('.');
    // Reached for an empty id or one made only of dots; with the trimming below, the result can
    // never be "." or "..", which would point outside the session's own folder.
    if (first == std::string::npos) return "_";
    size_t last = out.find_last_not_of('.');
    return out.substr(first, last - first + 1);
}

std::filesystem::path path_below(const std::filesystem::path& base, std::initializer_list<std::string_view> names) {
    // One text, split into its parts once: each `/` of a path splits the whole of it again, and a
    // send asks for its session's paths several times.
    std::string out = base.native();
    for (std::string_view name : names) {
        // The separator is added only where it is missing, so "/s" and "/s/" lead to the same
        // path; an empty base yields a relative one.
        if (!out.empty() && out.back() != '/') out += '/';
        out += name;
    }
    return std::filesystem::path(std::move(out));
}

std::filesystem::path mailbox_path(const std::filesystem::path& sessions_folder, std::string_view id) {
    return path_below(sessions_folder, {safe_name(id), "mail"});
}

}  // namespace tarn::session
