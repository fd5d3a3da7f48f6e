/*
 * Decides what an imported session takes along and builds the JSON it becomes, without opening a
 * file or connection itself. In the local phase import_prepare runs metadata_partition, sets the
 * machine id, maps the path and then calls import_validate, so the checks see the final values. In
 * the remote phase session_state_doc_build yields the state document, from which
 * registry_summary_row and registry_entry_build derive the registry entry. url_moves_observe
 * collects the moved URLs a transcript mentions; migration_preface joins them with the dropped
 * fields into a note, and migration_report_line wraps that note for the chat log.
 */
#include "skills/bundles/bundleio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/federation/guardian.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/sealedkey.hpp"
#include "session/life/links.hpp"

// ---- What an import carries: the fields, the checks, the rows and the migration report ---------

namespace tarn::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportUnknownReason = "not a field Tarnkit reads; it would be dropped on load anyway";
constexpr std::string_view kImportSecurityReason =
    "not enforced anywhere in this codebase; carrying it would imply a restriction that is not applied";
constexpr std::string_view kImportAccessReason =
    "access settings from another workspace are not carried; pass --keep-security-context to keep them";

struct ImportDroppedKey {
    std::string_view key;
    std::string_view reason;
};
// Consulted before kImportCarriedKeys, so a key in both lists is dropped: `unread` does not come
// along, and `securityContext` does so only when the caller asks for it.
constexpr ImportDroppedKey kImportDroppedKeys[] = {
    {"isOrphaned", "client-derived view flag; persisting it is the #0133 stuck-disconnected defect"},
    {"securityContext", kImportSecurityReason},
    {"securityContextConfig", kImportSecurityReason},
    {"unread", "read-state from the source product, not conversation content; a migrated session is history, not new "
               "activity"},
};

constexpr std::string_view kImportCarriedKeys[] = {
    "accountId", "archived", "channelsServiceId", "channelsTarget", "claudeChrome", "claudeSessionId",
    "contextWindow", "currentModelCode", "currentOperatingModeCode", "currentThoughtLevelCode", "customTitle",
    "dangerouslySkipPermissions", "e2eKeys", "encryptionError", "flavor", "hibernated", "homeDir", "host", "hostPid",
    "inbox", "injectPlatformGuidance", "isolationMethod", "isolation", "isolationAttested", "lifecycleState",
    "machineId", "messageQueue", "models", "name", "operatingModes", "os", "ownerWorkspace", "parentSessionId", "path",
    "projectDescription", "projectName", "projectRoot", "sandbox", "securityContext", "llmRoute", "servedModels",
    "sessionLink", "sessionLinkCount", "sessionLinks", "sharing", "slashCommands", "summary", "quarnHomeDir", "tags",
    "thoughtLevels", "tools", "unread", "version", "qiroSummary", "worktreeName", "claudeResumeId", "codexThreadId",
    "friendlyName", "lastActivityAt", "sharedOrigin", "startedBy", "stopped",
};
// Adjacent string literals join in C++, so a forgotten comma would fuse two keys into one; the
// count then comes to 61 and the build stops. Adding or removing a key means changing this number
// too.
static_assert(std::size(kImportCarriedKeys) == 62);

// Who may reach a session and whether it skips permission prompts: settings of the workspace the
// bundle came from, which an importer must choose to take over.
constexpr std::string_view kImportAccessKeys[] = {"dangerouslySkipPermissions", "sharing"};

constexpr std::string_view kImportRegistryKeys[] = {
    "archived", "createdAt", "customTitle", "displayName", "embedId", "flavor", "isolationAttested",
    "isolationMethod", "hibernated", "homeDir", "host", "isShared", "isSharedMachine", "lastActivityAt",
    "lifecycleState", "machineId", "parentSessionId", "path", "projectName", "projectRoot", "worktreeName",
    "sharedReaped", "summary", "tags", "unread",
};

bool import_listed(std::span<const std::string_view> list, std::string_view key) {
    return std::ranges::find(list, key) != list.end();
}

// The text between "://" and the first "/", "?" or "#"; none without "://".
std::optional<std::string_view> import_url_authority(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The legacy single share link joined to the config's list, unless the list already has its URL.
Json import_config_links(const Json& config) {
    Json links = Json::array();
    if (auto it = config.find("session_links"); it != config.end() && it->is_array()) links = *it;
    const Json* link = json_obj(config, "session_link");
    if (!link) return links;
    // Both sides of the comparison below are trimmed, so a URL that differs only in outer blanks
    // is not added twice.
    const std::string url(trim(json_str(*link, "url").value_or("")));
    if (url.empty()) return links;
    for (const Json& existing : links)
        if (existing.is_object() && trim(json_str(existing, "url").value_or("")) == url) return links;
    std::string label(trim(json_str(*link, "label").value_or("")));
    Json added = Json::object();
    // The id comes from the URL's hash, so importing the same link again gives the same id rather
    // than a new one.
    added["id"] = "link-" + sha256_lower_hex(url).substr(0, 8);
    added["label"] = label.empty() ? std::string("View") : label;
    added["url"] = url;
    if (auto icon = json_str(*link, "icon"); icon && !icon->empty()) added["icon"] = *icon;
    links.push_back(std::move(added));
    return links;
}

}  // namespace

// Puts each metadata key in the carried object or, with a reason, in the dropped list, so no key
// vanishes unreported. Metadata that is not an object yields two empty results. foreign_source
// matters for the access keys alone: `sharing` is carried when it is false, dropped when it is
// true, and carried again if keep_security_context is set as well.
std::pair<Json, std::vector<NotCarriedField>> metadata_partition(const Json& metadata, bool keep_security_context,
                                                                 bool foreign_source) {
    Json carried = Json::object();
    std::vector<NotCarriedField> dropped;
    if (!metadata.is_object()) return {carried, dropped};
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const std::string& key = it.key();
        auto reasoned = std::ranges::find(kImportDroppedKeys, std::string_view(key), &ImportDroppedKey::key);
        // `securityContextConfig` is not in kImportCarriedKeys, so this test is what carries it
        // once the flag has let it past the first branch.
        const bool security = key == "securityContext" || key == "securityContextConfig";
        if (reasoned != std::end(kImportDroppedKeys) && !(security && keep_security_context)) {
            dropped.push_back({key, std::string(reasoned->reason)});
        } else if (foreign_source && !keep_security_context && import_listed(kImportAccessKeys, key)) {
            dropped.push_back({key, std::string(kImportAccessReason)});
        } else if (security || import_listed(kImportCarriedKeys, key)) {
            carried[key] = it.value();
        } else {
            dropped.push_back({key, std::string(kImportUnknownReason)});
        }
    }
    std::ranges::stable_sort(dropped, {}, &NotCarriedField::key);
    return {carried, dropped};
}

// A mapping for this exact id wins over the machine given for the whole import, and that over the
// fallback. With a mapped to b and the machine set to c, a session from a goes to b and one from d
// goes to c.
std::string machine_id_target(std::string_view old_id, const ImportOptions& opts, std::string_view fallback) {
    for (const auto& [from, to] : opts.machine_map)
        if (from == old_id) return to;
    if (opts.machine) return *opts.machine;
    return std::string(fallback);
}

// The id lives in the record and in the metadata that becomes the state document, so both are set
// together. Metadata that is not an object is left as it is.
void session_set_machine_id(SessionRecord& session, const std::string& id) {
    session.machine_id = id;
    if (session.metadata.is_object()) session.metadata["machineId"] = id;
}

// Rewrites the directory by its longest matching prefix: with /a mapped to /x and /a/b to /y,
// /a/b/c becomes /y/c and not /x/b/c. Without a match nothing changes. The `path` metadata has to
// follow, since import_validate and the registry row read it from there.
void session_map_path(SessionRecord& session, const std::vector<std::pair<std::string, std::string>>& path_map) {
    const std::pair<std::string, std::string>* best = nullptr;
    // The >= lets the later of two pairs with the same prefix win.
    for (const auto& pair : path_map)
        if (session.directory.starts_with(pair.first) && (!best || pair.first.size() >= best->first.size()))
            best = &pair;
    if (!best) return;
    session.directory = best->second + session.directory.substr(best->first.size());
    if (session.metadata.is_object()) session.metadata["path"] = session.directory;
}

// Gathers the refusals instead of stopping at the first, so the user sees them together; an empty
// list lets the import go on. Call it after the partition and the path mapping, because it reads
// the metadata that would be written.
std::vector<std::string> import_validate(const SessionRecord& session, const TranscriptScan& scan,
                                         bool allow_incomplete) {
    std::vector<std::string> refusals;
    if (session.session_id.empty()) {
        refusals.emplace_back("session id is empty");
    } else if (!session::session_config_id_ok(session.session_id)) {
        // The id names the session's documents and logs in URLs and its folder on disk: it must
        // not be able to change what those name.
        refusals.push_back(fmt::format("session id `{}` cannot name a workspace session — only letters, digits, "
                                       "'.', '_' and '-' are accepted",
                                       session.session_id));
    }
    // The mere presence of `omitted` marks the transcript as incomplete, whatever its JSON type. A
    // boolean `deliberate` of true excuses it; the string "true" does not.
    if (session.omitted && !allow_incomplete) {
        bool on_purpose = false;
        if (session.omitted->is_object())
            if (auto d = session.omitted->find("deliberate"); d != session.omitted->end() && d->is_boolean())
                on_purpose = d->get<bool>();
        if (!on_purpose) {
            std::string amount;
            if (session.omitted->is_object())
                if (auto bytes = json_u64(*session.omitted, "bytes")) amount = fmt::format(" ({} byte(s) omitted)", *bytes);
            refusals.push_back(fmt::format(
                "the producer declares this transcript INCOMPLETE{} — refusing, because an incomplete import verifies "
                "green: the digest, the message count and the manifest would all agree with each other while the "
                "history is missing. Import from a complete copy of this session if one exists, or pass "
                "--allow-incomplete to accept a knowingly partial history.",
                amount));
        }
    }
    for (std::string_view key : {"path", "host"}) {
        auto value = json_str(session.metadata, key);
        if (!value || trim(*value).empty())
            refusals.push_back(fmt::format("metadata.{} is missing or empty — it is required, and a schema miss drops "
                                           "ALL metadata rather than just this field",
                                           key));
    }
    if (scan.duplicates > 0)
        refusals.push_back(fmt::format("{} duplicate message id(s) — ids are the append idempotency key, so duplicates "
                                       "would silently collapse into one message",
                                       scan.duplicates));
    return refusals;
}

std::string size_human(uint64_t bytes) {
    static constexpr std::string_view units[] = {"KB", "MB", "GB"};
    double value = double(bytes);
    int divisions = 0;
    // The limit of 3 matches the three units and keeps the index below in bounds. So 1023 prints
    // as `1023 B`, 1536 as `1.5 KB`, and 2048 GB stays `2048.0 GB`.
    while (value >= 1024 && divisions < 3) {
        value /= 1024;
        ++divisions;
    }
    if (divisions == 0) return fmt::format("{} B", bytes);
    return fmt::format("{:.1f} {}", value, units[divisions - 1]);
}

// Builds the state document in layers, later steps overwriting earlier ones: metadata, resume id,
// activity time, the idle and hibernated state, then the patch made from the session's config.
// import_remote adds its mark to the result, writes it and derives the registry row from the same
// value.
Json session_state_doc_build(const SessionRecord& session, const TranscriptScan& scan) {
    Json value = session.metadata.is_object() ? session.metadata : Json::object();
    if (session.claude_resume_id) value["claudeResumeId"] = *session.claude_resume_id;
    // The recorded activity wins, then the last message, then the creation time. Created at 100
    // with a last message at 250 and no recorded activity gives 250.
    uint64_t last = session.created_at;
    if (session.last_activity_at) last = *session.last_activity_at;
    else if (scan.has_messages) last = scan.last_created_at;
    value["lastActivityAt"] = last;
    value["lifecycleState"] = "idle";
    value["hibernated"] = true;
    if (session.config && session.config->is_object()) {
        // Works on a copy, so the merged links and the trimmed title reach the patch while the
        // record keeps its config as read.
        Json config = *session.config;
        config["session_links"] = import_config_links(config);
        if (auto title = json_str(config, "title")) config["title"] = std::string(trim(*title));
        const Json patch = session::session_self_config_patch(config, Json::object(), value, last);
        for (auto it = patch.begin(); it != patch.end(); ++it) value[it.key()] = it.value();
    }
    return value;
}

// The listed keys are present in the row whatever the document holds, null where it lacks them, so
// the row's shape does not depend on the session. A value that is not an object gives nulls and a
// link count of 0.
Json registry_summary_row(const Json& value, uint64_t version) {
    Json row = Json::object();
    row["v"] = version;
    for (std::string_view key : kImportRegistryKeys) {
        auto it = value.is_object() ? value.find(key) : value.end();
        row[std::string(key)] = value.is_object() && it != value.end() ? *it : Json(nullptr);
    }
    const Json* links = nullptr;
    if (value.is_object())
        if (auto it = value.find("sessionLinks"); it != value.end() && it->is_array()) links = &*it;
    // Counted from the `sessionLinks` array and not copied from a `sessionLinkCount` the metadata
    // may carry: three links give 3, a missing array gives 0.
    row["sessionLinkCount"] = links ? links->size() : 0;
    return row;
}

// The id is stored inside the entry as well as being the key import_remote files it under. A later
// run takes the entry's presence as one sign of a finished import, which is why it has to be
// written last.
Json registry_entry_build(std::string_view session_id, uint64_t created_at, const Json& row) {
    Json entry = Json::object();
    entry["id"] = session_id;
    entry["s"] = row;
    // A creation time of 0 is left out rather than stored.
    if (created_at != 0) entry["createdAt"] = created_at;
    return entry;
}

// Called for message after message, adding to the same set. It looks for the host part alone, so a
// text that names another path on the moved host counts too; a move whose old URL lacks `://` is
// passed over.
void url_moves_observe(const std::vector<UrlMove>& moves, std::string_view text, std::set<std::string>& observed) {
    for (const UrlMove& move : moves) {
        auto authority = import_url_authority(move.old);
        if (authority && text.find(*authority) != std::string_view::npos) observed.insert(move.old);
    }
}

// Writes the note from up to four sections, each with a heading that appears only when it has
// entries. With nothing to tell it returns nullopt, and import_notes then leaves no note at all.
// The moves are borrowed for the call and must not be null.
std::optional<std::string> migration_preface(std::string_view session_id, const std::vector<NotCarriedField>& dropped,
                                             const std::vector<const UrlMove*>& moves,
                                             const std::vector<std::string>& notes) {
    if (dropped.empty() && moves.empty() && notes.empty()) return std::nullopt;
    // A missing replacement alone does not make a URL gone: unless its source is "observed" as
    // well, it is listed among the moved ones as not yet assigned.
    auto gone = [](const UrlMove* m) { return !m->replacement && m->source == "observed"; };
    std::string text =
        "# This session was migrated to Tarnkit\n\n"
        "Its history is unchanged — nothing above this point was edited. What follows is what\n"
        "changed *around* it, so you are not working from stale facts.\n";
    if (std::ranges::any_of(moves, [&](const UrlMove* m) { return !gone(m); })) {
        text += "\n## URLs that moved\n\n";
        for (const UrlMove* m : moves) {
            if (gone(m)) continue;
            if (!m->replacement)
                text += fmt::format("- `{}` → replacement not yet assigned (it is recreatable; re-check after the "
                                    "tunnels are rebuilt)\n",
                                    m->old);
            else
                text += fmt::format("- `{}` → `{}`\n", m->old, *m->replacement);
        }
    }
    if (std::ranges::any_of(moves, gone)) {
        text += "\n## URLs that are gone\n\n"
                "No configuration for these survives, so they cannot be recreated and have no\n"
                "replacement. Referencing them again will not work.\n\n";
        for (const UrlMove* m : moves) {
            if (!gone(m)) continue;
            if (m->name) text += fmt::format("- `{}` (was `{}`)\n", m->old, *m->name);
            else text += fmt::format("- `{}`\n", m->old);
        }
    }
    if (!dropped.empty()) {
        text += "\n## Session fields not carried over\n\n";
        for (const NotCarriedField& f : dropped) text += fmt::format("- `{}` — {}\n", f.key, f.reason);
    }
    if (!notes.empty()) {
        text += "\n## Notes from the migration\n\n";
        for (const std::string& note : notes) text += fmt::format("- {}\n", note);
    }
    text += fmt::format(
        "\n_Session `{}`. This note was added by the import; it is not part of the original conversation._\n",
        session_id);
    return text;
}

// Wraps the note as a chat log line of role `session`. Its id depends on the session id alone, so
// a repeated import yields the same one; import_notes checks for it among the ids present and
// passes it as the idempotency key, which keeps a second report out of the log.
Json migration_report_line(std::string_view session_id, const std::string& preface, uint64_t now) {
    const std::string id = fmt::format("{}{}", kMigrationReportPrefix, session_id);
    Json data = Json::object();
    data["id"] = id;
    data["time"] = now;
    data["ev"] = "migration-report";
    data["text"] = preface;
    Json inner = Json::object();
    inner["type"] = "session";
    inner["data"] = std::move(data);
    Json content = Json::object();
    content["role"] = "session";
    content["content"] = std::move(inner);
    Json line = Json::object();
    line["id"] = id;
    line["localId"] = nullptr;
    line["createdAt"] = now;
    line["content"] = std::move(content);
    return line;
}

}  // namespace tarn::skills
