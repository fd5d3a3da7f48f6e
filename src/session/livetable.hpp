// The live-session table: the one table of the daemon that holds every session living on this
// machine, shared by the session managers of all served workspaces (so a session id is unique on
// the machine), with the row that session listings return and the file names of a session.
// Thread-safe: one blocking mutex, held for a single map operation; every operation hands back
// copies, never a reference into the table.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {

struct SessionRow {
    std::string sessionId;  // also the table key
    std::string directory;  // may be empty for rows rebuilt from the workspace registry
    std::string startedBy;  // "daemon" for every row this program creates
    std::optional<std::string> workspace;  // the workspace of the manager that registered it
    Json metadata;                         // normally an object; null: no metadata

    bool operator==(const SessionRow&) const = default;
};

class LiveSessions {
public:
    std::optional<SessionRow> get(const std::string& id) const;
    bool has(const std::string& id) const;
    // Copies of one part of a row, for the many callers that need no more: a row's metadata can
    // be large, and copying all of it for one member is most of what such a lookup costs.
    // The row's metadata member `key`; nothing without a row, without the member or when it is null.
    std::optional<Json> metadata_member(const std::string& id, std::string_view key) const;
    // The row's directory; nothing without a row.
    std::optional<std::string> directory(const std::string& id) const;
    // The workspace the row was registered under (itself nothing for a row of no workspace);
    // nothing without a row.
    std::optional<std::optional<std::string>> workspace(const std::string& id) const;
    // What `read` makes of the row, made under the lock so the members it looks at are copied
    // and no more; nothing without a row. `read` must not block, await or touch this table.
    template <class Read>
    auto view(const std::string& id, Read&& read) const
        -> std::optional<decltype(read(std::declval<const SessionRow&>()))> {
        std::lock_guard lk(mu_);
        auto it = rows_.find(id);
        if (it == rows_.end()) return std::nullopt;
        return read(it->second);
    }
    // Inserts under the row's own id, replacing any row with that key.
    void put(SessionRow row);
    // Removes the row and answers it; nothing when there was none.
    std::optional<SessionRow> remove(const std::string& id);
    std::vector<std::string> ids() const;
    std::vector<std::string> directories() const;
    // Merges `patch` into the row's metadata (metadata_merge) in one step under the lock, so a
    // row put by another task meanwhile is never lost. Nothing happens without a row or when the
    // patch is not an object.
    void patch_metadata(const std::string& id, const Json& patch);
    // Holds an id for a session being created, so that a second creation asking for it at the
    // same moment mints another: false when a row or another reservation has it, or has another id
    // whose folder name (safe_name) is the same, since two sessions must never share a folder;
    // `folder_sharer`, when given, is then set to that other id. The holder puts its row, then
    // releases the id.
    bool reserve(const std::string& id, std::string* folder_sharer = nullptr);
    void release(const std::string& id);

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, SessionRow> rows_;
    std::unordered_set<std::string> reserved_;
};

inline std::optional<SessionRow> session_registry_get(const LiveSessions& t, const std::string& id) { return t.get(id); }
inline bool session_registry_has(const LiveSessions& t, const std::string& id) { return t.has(id); }
inline void session_registry_put(LiveSessions& t, SessionRow row) { t.put(std::move(row)); }
inline std::vector<std::string> session_registry_ids(const LiveSessions& t) { return t.ids(); }
inline std::vector<std::string> session_registry_directories(const LiveSessions& t) { return t.directories(); }
inline void session_registry_patch_metadata(LiveSessions& t, const std::string& id, const Json& patch) {
    t.patch_metadata(id, patch);
}

// The top-level merge of a metadata patch: start from `base` when it is an object (else from an
// empty object); a null member of the patch removes that member, any other replaces it whole or
// is appended. A patch that is not an object leaves `base` as it is.
Json metadata_merge(const Json& base, const Json& patch);
// The same merge made on `base` itself.
void metadata_merge_into(Json& base, const Json& patch);

// Whether a session belongs to the connection serving `workspace`: a row that records its
// workspace belongs to that workspace alone; a row that records none belongs only to the
// connection of the computer's own workspace (`home`). The live table is shared by every served
// workspace, so each connection asks this before it shows or touches a session.
bool session_in_workspace(const SessionRow& row, const std::optional<std::string>& workspace, bool home);
// The same for a row registered under `row_workspace`.
bool session_in_workspace(const std::optional<std::string>& row_workspace, const std::optional<std::string>& workspace,
                          bool home);

// The row's directory, or "no such session '<id>'" without a row or with an empty directory.
Result<std::string> session_directory(const LiveSessions& t, const std::string& id);

// The metadata members a listing shows, in order. The first 25 are also those of a registry
// summary.
inline constexpr std::string_view kListedMetadata[] = {
    "archived",      "createdAt",       "customTitle", "displayName", "embedId",     "flavor",
    "isolationAttested", "isolationMethod", "hibernated", "homeDir",   "host",        "isShared",
    "isSharedMachine", "lastActivityAt", "lifecycleState", "machineId", "parentSessionId", "path",
    "projectName",   "projectRoot",     "worktreeName", "sharedReaped", "summary",    "tags",
    "unread",        "friendlyName",    "crew",        "touching",
};
inline constexpr size_t kSummaryMetadataCount = 25;

// The number of entries of the metadata's `sessionLinks`; 0 when that is not an array.
uint64_t session_link_count(const Json& metadata);

// The JSON row a session listing returns: sessionId, startedBy, directory (when not empty),
// active, and the metadata: left out when null, unchanged when not an object, else only the
// listed members followed by sessionLinkCount.
Json session_list_row(const SessionRow& row, bool active);

// False exactly when the metadata's `archived` is true.
bool metadata_not_archived(const Json& metadata);

// True when the trimmed id is not empty, the table holds a row for it and the row is not
// archived. Without a table: whether the activity table holds an entry for the id.
bool session_live_unarchived(const LiveSessions* t, std::string_view id);

// A copy of the metadata member `key` of the session's row; nothing without a row, without the
// member or when it is null.
std::optional<Json> session_meta_value(const LiveSessions& t, const std::string& id, std::string_view key);

// A session id as a file name: every character but A-Z, a-z, 0-9, ".", "_" and "-" becomes "_",
// then "." is removed from both ends; "_" when nothing is left.
std::string safe_name(std::string_view id);
// `base` with each of `names` (single names, none of them absolute or empty) below the one before.
std::filesystem::path path_below(const std::filesystem::path& base, std::initializer_list<std::string_view> names);
// `<sessions folder>/<safe_name(id)>/mail`.
std::filesystem::path mailbox_path(const std::filesystem::path& sessions_folder, std::string_view id);

}  // namespace tarn::session
