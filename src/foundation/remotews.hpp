// Which workspace a client command acts in, and the stored credential for it: the `--workspace`
// (`-w`) flag of the command line, then TARNKIT_WORKSPACE, then the default login's own workspace.
// The flag scan runs once per process and is kept; everything else is read on each call.
// Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "foundation/credentials.hpp"

namespace tarn {

// The value of `--workspace <ws>`, `--workspace=<ws>`, `-w <ws>` or `-w=<ws>` among `words` (the
// program's arguments after its own name). The scan stops at `--` and at the third word that does
// not begin with `-`; a flag word with no value after it gives nothing.
std::optional<std::string> workspace_flag_in(std::span<const std::string> words);

// workspace_flag_in of this process's own arguments, computed on the first call and kept.
std::optional<std::string> workspace_flag();

// The credential (refreshed when due) and the workspace chosen by `flag`, else TARNKIT_WORKSPACE,
// else the default login's workspace (VEXIL_WORKSPACE, else its token's workspace claim). A
// workspace other than the default login's is read from its attachment record. Errors: "no
// workspace (set VEXIL_WORKSPACE or re-login)", "not logged in — run `tarn login` first", and the
// attachment's own.
// Which rung of that ladder decided, so a command can say why it acts where it does. The
// selection rung is produced only where a stored selection is read.
enum class WorkspaceSource { Flag, Environment, Selection, Default };
struct RemoteWorkspace {
    Credentials creds;
    std::string workspace;
    WorkspaceSource source = WorkspaceSource::Default;
};
asio::awaitable<Result<RemoteWorkspace>> remote_creds_and_ws(std::optional<std::string> flag);

// The workspace this process's command line names (else the environment's, else the login's) and
// a fresh credential for it.
asio::awaitable<Result<RemoteWorkspace>> cli_workspace_context();

}  // namespace tarn
