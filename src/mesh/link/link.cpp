#include "mesh/link/link.hpp"

namespace tarn::mesh {

std::string link_state_word(LinkKind kind) {
    switch (kind) {
    case LinkKind::Connecting: return "connecting";
    case LinkKind::Connected: return "connected";
    case LinkKind::Rejected: return "REJECTED";
    case LinkKind::Unreachable: return "unreachable";
    case LinkKind::Abandoned: return "ABANDONED";
    }
    return "connecting";
}

std::optional<std::string> link_state_detail(const LinkState& state) {
    if (state.kind == LinkKind::Connecting || state.kind == LinkKind::Connected) return std::nullopt;
    return state.detail;
}

namespace {

// The first workspace of that kind with its detail, and how many others share the kind.
struct FirstOf {
    std::string workspace;
    std::string detail;
    size_t others = 0;
};

std::optional<FirstOf> first_of(const LinkStates& links, LinkKind kind) {
    std::optional<FirstOf> out;
    for (const auto& [ws, st] : links) {
        if (st.kind != kind) continue;
        if (!out) out = FirstOf{ws, st.detail, 0};
        else ++out->others;
    }
    return out;
}

std::string others_suffix(size_t others) {
    return others == 0 ? std::string() : fmt::format(" (and {} other workspace(s))", others);
}

}  // namespace

std::string mesh_login_line(const std::optional<std::string>& login, const LinkStates& links) {
    if (!login) return "login: no";
    if (links.empty()) return fmt::format("login: credential present ({}) — mesh: connecting", *login);
    if (auto r = first_of(links, LinkKind::Rejected))
        return fmt::format("login: REJECTED by {} — {}: {}{}\n→ this machine is OFF THE MESH. Run `tarn login`; "
                           "restarting will not help.",
                           *login, r->workspace, r->detail, others_suffix(r->others));
    if (auto a = first_of(links, LinkKind::Abandoned))
        return fmt::format("login: yes ({}) — mesh: ABANDONED for {}: {}{}\n→ this machine's service is OFF THE "
                           "MESH and this daemon has STOPPED retrying.",
                           *login, a->workspace, a->detail, others_suffix(a->others));
    size_t connected = 0;
    const std::pair<const std::string, LinkState>* first_down = nullptr;
    for (const auto& entry : links) {
        if (entry.second.kind == LinkKind::Connected) ++connected;
        else if (!first_down) first_down = &entry;
    }
    if (!first_down) return fmt::format("login: yes ({}) — mesh: connected", *login);
    return fmt::format("login: yes ({}) — mesh: {}/{} connected, {}: {}", *login, connected, links.size(),
                       first_down->first, link_state_word(first_down->second.kind));
}

bool mesh_link_closed(const MeshClient& client) {
    std::lock_guard lk(client.reader_mu);
    return !client.reader_slot || client.reader_slot->reader_finished->load();
}

Json link_states_to_json(const LinkStates& links) {
    Json arr = Json::array();
    for (const auto& [ws, st] : links) {
        Json e = Json::object();
        e["workspace"] = ws;
        e["state"] = link_state_word(st.kind);
        auto d = link_state_detail(st);
        e["detail"] = d ? Json(*d) : Json(nullptr);
        arr.push_back(std::move(e));
    }
    return arr;
}

std::optional<LinkStates> link_states_from_json(const Json& member) {
    if (!member.is_array()) return std::nullopt;
    LinkStates out;
    for (const auto& e : member) {
        auto ws = json_str(e, "workspace");
        auto state_word = json_str(e, "state");
        // An entry that names no state says nothing about the link, so it is not read as connecting.
        if (!ws || !state_word) continue;
        const std::string& word = *state_word;
        LinkState st;
        if (word == "connected") st.kind = LinkKind::Connected;
        else if (word == "REJECTED") st.kind = LinkKind::Rejected;
        else if (word == "unreachable") st.kind = LinkKind::Unreachable;
        else if (word == "ABANDONED") st.kind = LinkKind::Abandoned;
        if (link_state_detail(st)) st.detail = json_str(e, "detail").value_or("");
        out[*ws] = std::move(st);
    }
    return out;
}

}  // namespace tarn::mesh
