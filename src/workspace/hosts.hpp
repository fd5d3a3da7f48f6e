// The hosts `tarn ssh` can reach: the workspace's nodes that carry the exec plane and picking one
// by the word typed (remote/exec.hpp runs commands there). The hosts of workspaces shared with the
// user are not listed yet: only the workspace in use. No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/remotews.hpp"
#include "mesh/nodes.hpp"

namespace tarn::workspace {

// A reachable host: its node and the workspace it was listed in.
struct HostRow {
    mesh::Node node;
    std::string workspace;
};

// The nodes of the workspace with the exec plane, by name then service id.
boost::asio::awaitable<Result<std::vector<HostRow>>> hosts_list(const RemoteWorkspace& place);

// "user@host" gives "host", after the note on standard error that the user is ignored; any other
// word is returned as it is.
std::string strip_user_prefix_note(std::string_view word);

// The row the word names (exact name, else a unique partial match).
Result<HostRow> resolve_host(const std::vector<HostRow>& hosts, std::string_view name);

}  // namespace tarn::workspace
