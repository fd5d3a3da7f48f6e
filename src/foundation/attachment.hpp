// Workspaces this computer is attached to besides its default login: the records
// `workspaces/<ws>.json` in the state directory, and the list of served workspaces. Records are
// replaced atomically under a lock beside each record (temporary file, flush, rename, owner-only),
// so processes writing one record at once lose nothing. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/credentials/login.hpp"
#include "base/result.hpp"

namespace tarn {

// Who attached a workspace, when and from where (the record's `attached` object).
struct AttachmentProvenance {
    std::string at;
    std::string via;  // the command that attached it
    std::optional<std::string> os_user;
    std::optional<std::string> session;
    std::optional<std::string> from_device;

    bool operator==(const AttachmentProvenance&) const = default;
};

// The record `workspaces/<ws>.json`: the credential's members, then `agents` (only ever written as
// false) and `attached`.
struct WorkspaceAttachment {
    Credentials creds;
    bool agents = true;
    std::optional<AttachmentProvenance> attached;
};

// One workspace this machine serves.
struct ServedWorkspace {
    std::string name;
    Credentials creds;
    bool agents = true;
    std::optional<AttachmentProvenance> attached;
    bool primary = false;  // made from credentials.json
};

// 1 to 128 characters, not "." or "..", only ASCII letters, digits, '.', '_' and '-'.
bool is_usable_workspace_id(std::string_view ws);
// `<state dir>/workspaces/<ws>.json`, or the error naming an unusable id.
Result<std::filesystem::path> attached_workspace_path(const std::filesystem::path& state_dir, std::string_view ws);

// Deletes `workspaces/<ws>.json` under its record lock. True when there was a record to remove; an
// unusable id and a failed deletion are errors.
Result<bool> attachment_remove(const std::filesystem::path& state_dir, std::string_view ws);

std::optional<WorkspaceAttachment> workspace_attachment_parse(std::string_view text);
std::string workspace_attachment_to_json(const WorkspaceAttachment& a);

// With a hint and a usable credentials.json, that login first under the hint's name; then every
// usable `workspaces/<ws>.json` sorted by name.
std::vector<ServedWorkspace> served_workspaces_at(const std::filesystem::path& state_dir,
                                                  std::optional<std::string_view> hint);
// served_workspaces_at of the state directory.
std::vector<ServedWorkspace> served_workspaces(std::optional<std::string_view> hint);

// Writes `workspaces/<ws>.json` and returns its path.
Result<std::filesystem::path> attachment_record_write(const std::filesystem::path& state_dir, std::string_view ws,
                                                      const Credentials& creds, bool agents,
                                                      const std::optional<AttachmentProvenance>& attached);
// Rewrites a workspace's record with new credentials, keeping its agents flag and provenance.
Result<std::filesystem::path> attachment_rewrite(const std::filesystem::path& state_dir, std::string_view ws,
                                                 const Credentials& creds);

}  // namespace tarn
