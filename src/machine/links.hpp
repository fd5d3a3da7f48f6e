// The process-wide registries of the daemon's mesh links: the live link of each served workspace
// (which `credential_reload` recycles) and the state of each workspace's link (which the status
// reply shows). The machine mesh service fills both. Thread-safe: each registry sits behind its
// own lock, held only while one entry changes or the whole registry is copied or emptied.
#pragma once

#include <map>
#include <string>

#include "mesh/link/link.hpp"
#include "mesh/mesh.hpp"

namespace tarn::machine {

// The live link registry: a name (the workspace's) to the link the daemon holds under it.
void live_link_register(const std::string& name, mesh::MeshClientPtr link);
// Removes the name's entry when it still holds `link` (a newer link under the name stays).
void live_link_remove(const std::string& name, const mesh::MeshClientPtr& link);
// Takes every entry out at once; the registry is left empty.
std::map<std::string, mesh::MeshClientPtr> live_links_take_all();

// The link state registry, in workspace-name order.
void link_state_set(const std::string& workspace, mesh::LinkState state);
void link_state_remove(const std::string& workspace);
mesh::LinkStates link_states_snapshot();

}  // namespace tarn::machine
