#include "machine/links.hpp"

#include <mutex>

namespace tarn::machine {

namespace {

struct Registries {
    std::mutex live_mu;
    std::map<std::string, mesh::MeshClientPtr> live;
    std::mutex states_mu;
    mesh::LinkStates states;
};

Registries& registries() {
    static Registries r;
    return r;
}

}  // namespace

void live_link_register(const std::string& name, mesh::MeshClientPtr link) {
    auto& r = registries();
    std::lock_guard lock(r.live_mu);
    r.live[name] = std::move(link);
}

void live_link_remove(const std::string& name, const mesh::MeshClientPtr& link) {
    auto& r = registries();
    std::lock_guard lock(r.live_mu);
    auto it = r.live.find(name);
    if (it != r.live.end() && it->second == link) r.live.erase(it);
}

std::map<std::string, mesh::MeshClientPtr> live_links_take_all() {
    auto& r = registries();
    std::lock_guard lock(r.live_mu);
    return std::exchange(r.live, {});
}

void link_state_set(const std::string& workspace, mesh::LinkState state) {
    auto& r = registries();
    std::lock_guard lock(r.states_mu);
    r.states[workspace] = std::move(state);
}

void link_state_remove(const std::string& workspace) {
    auto& r = registries();
    std::lock_guard lock(r.states_mu);
    r.states.erase(workspace);
}

mesh::LinkStates link_states_snapshot() {
    auto& r = registries();
    std::lock_guard lock(r.states_mu);
    return r.states;
}

}  // namespace tarn::machine
