#include "foundation/envstore.hpp"

#include "base/json.hpp"
#include "foundation/credentials.hpp"

namespace tarn {

std::filesystem::path envstore_path(const std::filesystem::path& state_dir) { return state_dir / "env.json"; }

namespace {

std::optional<EnvScope> scope_parse(const Json& j) {
    EnvScope s;
    if (!j.is_object()) return std::nullopt;
    if (auto it = j.find("vars"); it != j.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [k, v] : it->items()) {
            if (!v.is_string()) return std::nullopt;
            s.vars[k] = v.get<std::string>();
        }
    }
    if (auto it = j.find("removed"); it != j.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& v : *it) {
            if (!v.is_string()) return std::nullopt;
            s.removed.insert(v.get<std::string>());
        }
    }
    return s;
}

void scope_pairs(const EnvScope& s, std::vector<EnvPair>& out) {
    for (const auto& [k, v] : s.vars) out.emplace_back(k, v);
    for (const auto& k : s.removed) out.emplace_back(k, std::nullopt);
}

}  // namespace

std::optional<EnvStore> envstore_parse(std::string_view text) {
    auto j = json_parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    EnvStore st;
    auto ver = j->find("version");
    if (ver == j->end() || !ver->is_number_unsigned() || ver->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    st.version = static_cast<uint32_t>(ver->get<uint64_t>());
    if (auto it = j->find("revision"); it != j->end()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        st.revision = it->get<uint64_t>();
    }
    if (auto it = j->find("machine"); it != j->end()) {
        auto s = scope_parse(*it);
        if (!s) return std::nullopt;
        st.machine = std::move(*s);
    }
    if (auto it = j->find("sessions"); it != j->end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [k, v] : it->items()) {
            auto s = scope_parse(v);
            if (!s) return std::nullopt;
            st.sessions[k] = std::move(*s);
        }
    }
    return st;
}

EnvStore envstore_load(const std::filesystem::path& state_dir) {
    auto text = credential_file_read(envstore_path(state_dir));
    if (!text) return {};
    return envstore_parse(*text).value_or(EnvStore{});
}

std::vector<EnvPair> envstore_pairs(const EnvStore& store, const std::optional<std::string>& session_id) {
    std::vector<EnvPair> out;
    scope_pairs(store.machine, out);
    if (session_id) {
        if (auto it = store.sessions.find(*session_id); it != store.sessions.end()) scope_pairs(it->second, out);
    }
    return out;
}

std::vector<EnvPair> envstore_effective(const std::filesystem::path& state_dir,
                                        const std::optional<std::string>& session_id) {
    return envstore_pairs(envstore_load(state_dir), session_id);
}

}  // namespace tarn
