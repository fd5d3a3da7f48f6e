// How the machine commands and their neighbours name things consistently: which workspace a
// stored token belongs to, what this host is called, how an attachment records who made it, and
// how an environment variable counts as set. Workspace ids usable as file names and the
// attachment record's path are `is_usable_workspace_id` and `attached_workspace_path`
// (foundation/attachment.hpp). No state; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/attachment.hpp"

namespace tarn::account {

// Whether `<state dir>/credentials.json` holds a login whose token's workspace claim is `ws`.
bool login_workspace_is(const std::filesystem::path& state_dir, std::string_view ws);

// The variable's value trimmed, when it is set, valid text and not blank.
std::optional<std::string> env_nonblank(const char* name);
// Whether the variable is set and not blank.
bool env_var_present(const char* name);

// The output of the `hostname` command, trimmed; "machine" when it cannot be run, prints
// something that is not UTF-8, or prints only blanks.
std::string computer_hostname();

// Who attaches a workspace now: the time, `via` (the command that attaches), USER,
// TARNKIT_SESSION_ID and the device it came from.
AttachmentProvenance attachment_provenance(std::string_view via, std::optional<std::string_view> from_device);

}  // namespace tarn::account
