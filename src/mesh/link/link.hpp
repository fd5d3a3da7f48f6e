// The vocabulary in which the daemon reports the state of each served workspace's mesh link, the
// one-line summary of login and mesh health that `status` prints, and the test of whether a mesh
// connection is still alive. Pure functions apart from `mesh_link_closed`; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

enum class LinkKind : int { Connecting = 0, Connected = 1, Rejected = 2, Unreachable = 3, Abandoned = 4 };

// One workspace's link: a kind and, for REJECTED, unreachable and ABANDONED, a detail text.
struct LinkState {
    LinkKind kind = LinkKind::Connecting;
    std::string detail;

    bool operator==(const LinkState&) const = default;
};

// Workspace name to link state, walked in byte order of the names.
using LinkStates = std::map<std::string, LinkState>;

// "connecting", "connected", "REJECTED", "unreachable" or "ABANDONED".
std::string link_state_word(LinkKind kind);
// The detail of REJECTED, unreachable and ABANDONED; nothing for the other two.
std::optional<std::string> link_state_detail(const LinkState& state);
// The status line (it may hold a line break); `login` is the stored credential's server.
std::string mesh_login_line(const std::optional<std::string>& login, const LinkStates& links);
// True once the connection has been torn down or its reader has ended.
bool mesh_link_closed(const MeshClient& client);

// The status reply's "mesh_links" array, and its reading back (anything but an array: nothing).
Json link_states_to_json(const LinkStates& links);
std::optional<LinkStates> link_states_from_json(const Json& member);

}  // namespace tarn::mesh
