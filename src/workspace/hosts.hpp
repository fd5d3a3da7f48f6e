// The hosts `tarn ssh` can reach and the machine calls made to one: the workspace's nodes that
// carry the exec plane, picking one by the word typed, the credential that reaches it, a machine
// method bounded by a client deadline, and the smallest form of running a command there (one `run`
// call whose reply carries the exit code). The hosts of workspaces shared with the user are not
// listed yet: only the workspace in use. No state; thread-safe.
#pragma once

#include <chrono>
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

// The credential that reaches a host: the workspace's own.
Result<Credentials> host_credential(const RemoteWorkspace& place, const HostRow& host);

// The machine method `method` of the host with positional `args`; when no answer arrives within
// `deadline` the error reads "{host}: no reply within {n}s (client deadline)".
boost::asio::awaitable<Result<Json>> machine_call_deadline(std::chrono::seconds deadline, Credentials creds,
                                                           HostRow host, std::string method, Json args);

// Runs `command` on the host with one `run` call (a host-side limit of `max_secs`, a fresh
// idempotency key) and gives the exit code its reply carries, or none.
boost::asio::awaitable<Result<std::optional<int64_t>>> remote_exec_run(Credentials creds, HostRow host,
                                                                       std::string command, uint64_t max_secs);

}  // namespace tarn::workspace
