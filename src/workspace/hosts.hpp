// The hosts `tarn ssh`, `tarn scp` and `tarn proxy` can reach, and picking one by the word typed
// (remote/exec.hpp runs commands there). A host is a node that carries the exec plane, in the
// workspace in use or in any workspace shared with the user in which the user may create
// machines, so a computer lent by another organisation is listed beside the user's own. Also
// `tarn hosts`, the listing as a command. No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/remotews.hpp"
#include "mesh/link/nodes.hpp"

namespace tarn::workspace {

// The `-w` entry of the help of `tarn hosts`, `tarn ssh` and `tarn scp`: one text for all three.
inline constexpr std::string_view kWorkspaceFlagHelp =
    "  -w, --workspace <ws>    Which attached workspace to use (default: $TARNKIT_WORKSPACE, else\n"
    "                          `tarn workspace select`, else your default; `tarn workspace current` shows which).\n";

// A reachable host: its node and the workspace it was listed in.
struct HostRow {
    mesh::Node node;
    std::string workspace;
};

// Appends every node as a row of `workspace`, skipping a service id already present: the earlier
// row wins, so a host listed in the workspace in use and in a shared one shows once, as its own.
void append_host_rows(std::vector<HostRow>& rows, const std::string& workspace, std::vector<mesh::Node> nodes);
// By name, then service id (byte order), keeping the listing order of equal rows.
void sort_host_rows(std::vector<HostRow>& rows);

// The workspaces named by the reply of GET /auth/shared: the entries of `hosts`, then of
// `machines`, whose `capabilities.canCreateMachine` is true and whose `workspace` is non-empty
// text, without repeats, in that order.
std::vector<std::string> shared_host_workspaces(const Json& reply);

// The exec nodes of the context's workspace, then those of every shared workspace (each listed
// with the credential that reaches it), sorted. Only the workspace in use failing is an error: a
// shared listing, or the question which workspaces are shared, that fails adds nothing.
boost::asio::awaitable<Result<std::vector<HostRow>>> hosts_list(const RemoteContext& context);

// "(--session is no longer used: …)" on standard error for a present, non-empty value: nodes
// belong to the workspace, so the flag changes nothing.
void note_session_flag_unused(const std::optional<std::string>& session);

// "user@host" gives "host", after the note on standard error that the user is ignored; any other
// word (one ending in "@" included) is returned as it is.
std::string strip_user_prefix_note(std::string_view word);

// The row the word names (exact name, else a unique partial match).
Result<HostRow> resolve_host(const std::vector<HostRow>& hosts, std::string_view name);

// The host a remote command dials, and the credential of its workspace.
struct PickedHost {
    Credentials creds;
    std::string workspace;
    mesh::Node node;
};
// Resolves the workspace (`workspace_flag`), notes `--session`, lists the hosts, drops a user
// prefix, picks the row and, unless `force`, refuses a host that is not PRESENT:
// "{kind} '{name}' is {presence} — its tarn daemon is not connected. Use --force to dial anyway."
boost::asio::awaitable<Result<PickedHost>> remote_pick_host(std::optional<std::string> workspace_flag,
                                                            std::optional<std::string> session, std::string word,
                                                            bool force);

// "host:/path" as (host, path): split at the first ":" unless a "/" comes before it (the colon is
// part of a path) or the host part is one letter (a drive prefix); nothing for a word without ":".
std::optional<std::pair<std::string, std::string>> split_host_path(std::string_view word);

// The health part of a listing line: "  ·  ⚠ health stale", "  ·  ✗ not serving[ (reason)]" or
// nothing.
std::string host_health_note(const std::optional<Json>& health);

// `tarn hosts [-w <ws>] [--json] [--probe] [--session <sid>]`; succeeds whatever the probes found.
boost::asio::awaitable<Result<void>> hosts_command(std::vector<std::string> words);

}  // namespace tarn::workspace
