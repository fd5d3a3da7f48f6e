// Which workspace a client command acts in, and the stored credential for it: the `--workspace`
// (`-w`) flag of the command line, then TARNKIT_WORKSPACE, then the workspace selected on this
// computer (`active-workspace`), then the default login's own workspace. Only a workspace this
// computer serves can be chosen. The flag scan runs once per process and is kept; everything else
// is read on each call. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn {

// The value of `--workspace <ws>`, `--workspace=<ws>`, `-w <ws>` or `-w=<ws>` among `words` (the
// program's arguments after its own name). The scan stops at `--` and at the third word that does
// not begin with `-`; a flag word with no value after it gives nothing.
std::optional<std::string> workspace_flag_in(std::span<const std::string> words);

// workspace_flag_in of this process's own arguments, computed on the first call and kept.
std::optional<std::string> workspace_flag();

// `<state dir>/active-workspace`: the selected workspace's id and a newline. Other shells and the
// daemon read it, so it is only ever replaced whole.
std::filesystem::path workspace_selection_path();
// The selection's first line, trimmed; nothing when the file is absent, unreadable or blank.
std::optional<std::string> workspace_selection();

// The workspace the default login is scoped to: VEXIL_WORKSPACE when not blank, else the stored
// token's workspace claim.
std::optional<std::string> login_workspace();

// The served workspace called `name`, or with none the primary one. Errors: "not attached to
// workspace '{}' — attached to: {}. Attach it with `tarn attach {0}`." and "not attached to any
// workspace — run `tarn login` first".
Result<ServedWorkspace> served_workspace_named(std::optional<std::string_view> name);
// Its credential, refreshed when due. An attachment is looked up again first, since it may have
// been detached since the list was read: "not attached to workspace '{}' — run `tarn attach {}`".
// An attachment's credential comes back as its server and fresh token only.
asio::awaitable<Result<Credentials>> remote_credential(ServedWorkspace served);

// A credential of only a server and a token: no refresh token, expiry or device id.
Credentials credentials_from_token(std::string server, std::string token);

// Follows the not-served error of a workspace that came from the selection, not the command.
inline constexpr std::string_view kSelectionNotServedHint =
    "\nThat workspace came from your selection, not from this command — clear it with `tarn workspace select "
    "--clear` or pick another with `tarn workspace select <ws>`.";

// Which rung of the ladder decided, so a command can say why it acts where it does.
enum class WorkspaceSource { Flag, Environment, Selection, Default };

// The workspace the ladder picks with `flag` as its first rung (blank counts as absent), where the
// choice came from, and the workspaces this computer serves; no credential is refreshed. Errors:
// "no workspace (set VEXIL_WORKSPACE or re-login)", "not logged in — run `tarn login` first" and
// served_workspace_named's (with the hint above for a selected workspace).
struct WorkspaceChoice {
    std::string workspace;
    WorkspaceSource source = WorkspaceSource::Default;
    std::vector<ServedWorkspace> served;
};
Result<WorkspaceChoice> remote_workspace_and_source(std::optional<std::string> flag);

// The workspace a remote command acts in: its live credential, the choice and where it came
// from, the served list and the chosen entry of it (none only when the list was read empty).
struct RemoteWorkspace {
    Credentials creds;
    std::string workspace;
    WorkspaceSource source = WorkspaceSource::Default;
    std::vector<ServedWorkspace> served;
    std::optional<ServedWorkspace> chosen;
};
using RemoteContext = RemoteWorkspace;

// The ladder's choice with its credential refreshed when due; remote_workspace_and_source's errors
// and the refresh's own.
asio::awaitable<Result<RemoteWorkspace>> remote_creds_and_ws(std::optional<std::string> flag);

// The credential that reaches a host listed in `workspace`: the context's own for its workspace
// and for a workspace this computer does not serve (a shared one), else that served entry's.
asio::awaitable<Result<Credentials>> host_workspace_credential(const RemoteContext& context,
                                                               std::string_view workspace);

// remote_creds_and_ws with this process's own `--workspace`/`-w` value.
asio::awaitable<Result<RemoteWorkspace>> cli_workspace_context();

}  // namespace tarn
