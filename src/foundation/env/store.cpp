/*
 * Converts `env.json` to and from EnvStore and flattens a store into a list of environment
 * changes. An agent's read goes through envstore_load, envstore_parse and envstore_pairs; a change
 * goes through envstore_load_for_change, the callback and envstore_save, all inside
 * envstore_change. Both paths share one parser and differ in what they make of its failure: the
 * first falls back to an empty store, the second stops. envstore_save takes no lock itself.
 */
#include "foundation/env/store.hpp"

#include "base/json.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/store/write.hpp"
#include "platform/files.hpp"

namespace tarn {

std::filesystem::path envstore_path(const std::filesystem::path& state_dir) { return state_dir / "env.json"; }

namespace {

// A missing `vars` or `removed` leaves that part empty, but one value of the wrong type rejects
// the whole scope, and with it the whole store, so a half-read scope never reaches a caller.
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

// Removals follow the variables, so a name found in both ends up removed when the list is applied
// in order.
void scope_pairs(const EnvScope& s, std::vector<EnvPair>& out) {
    for (const auto& [k, v] : s.vars) out.emplace_back(k, v);
    for (const auto& k : s.removed) out.emplace_back(k, std::nullopt);
}

}  // namespace

// Members not read here are ignored, and a later save does not write them back, since it builds
// the text from EnvStore alone.
std::optional<EnvStore> envstore_parse(std::string_view text) {
    auto j = json_parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    EnvStore st;
    auto ver = j->find("version");
    // The range is checked before the cast to 32 bits, where 4294967296 would turn into 0.
    // Negative and fractional numbers are not unsigned and are refused too.
    if (ver == j->end() || !ver->is_number_unsigned() || ver->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    st.version = static_cast<uint32_t>(ver->get<uint64_t>());
    // `revision`, `machine` and `sessions` may be absent and then keep their defaults; `version`
    // alone is required.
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
        // The session's pairs come after the machine's so that they can override them: with A=1 on
        // the machine and A removed in the session, the list is (A, 1), (A, nothing), and applying
        // it in order leaves A unset.
        if (auto it = store.sessions.find(*session_id); it != store.sessions.end()) scope_pairs(it->second, out);
    }
    return out;
}

std::vector<EnvPair> envstore_effective(const std::filesystem::path& state_dir,
                                        const std::optional<std::string>& session_id) {
    return envstore_pairs(envstore_load(state_dir), session_id);
}

namespace {

// Both members are written even when empty, as `{}` and `[]`.
Json scope_json(const EnvScope& s) {
    Json out = Json::object();
    Json vars = Json::object();
    for (const auto& [k, v] : s.vars) vars[k] = v;
    Json removed = Json::array();
    for (const auto& k : s.removed) removed.push_back(k);
    out["vars"] = std::move(vars);
    out["removed"] = std::move(removed);
    return out;
}

}  // namespace

std::string envstore_serialize(const EnvStore& store) {
    Json j = Json::object();
    j["version"] = store.version;
    j["revision"] = store.revision;
    j["machine"] = scope_json(store.machine);
    Json sessions = Json::object();
    for (const auto& [id, scope] : store.sessions) sessions[id] = scope_json(scope);
    j["sessions"] = std::move(sessions);
    return json_pretty(j) + "\n";
}

Result<void> envstore_save(const EnvStore& store, const std::filesystem::path& state_dir) {
    if (auto made = plat::create_missing_dirs(state_dir); !made) return fail(made.error());
    return plat::write_private_file_atomic(envstore_path(state_dir), envstore_serialize(store));
}

Result<EnvStore> envstore_load_for_change(const std::filesystem::path& state_dir) {
    const auto path = envstore_path(state_dir);
    auto text = plat::read_private_file(path);
    // Two levels of result: the outer one fails when the read fails, the inner one is empty when
    // there is no file. Only the second may start a new store.
    if (!text) return failf("cannot read {}: {}", path.string(), text.error().message);
    if (!*text) return EnvStore{};
    auto store = envstore_parse(**text);
    if (!store)
        return failf("cannot parse {} — refusing to treat it as an empty store (repair or remove the file)",
                     path.string());
    return std::move(*store);
}

Result<EnvStore> envstore_change(const std::filesystem::path& state_dir, const EnvStoreChange& change) {
    // Held from the load to the save. Without it two writers could both load revision 4 and both
    // save revision 5, and one change would be lost.
    auto guard = store_write_lock(envstore_path(state_dir));
    if (!guard) return fail(guard.error());
    auto store = envstore_load_for_change(state_dir);
    if (!store) return fail(store.error());
    if (auto changed = change(*store); !changed) return fail(changed.error());
    // Version and revision are set after `change` has run, so the stored version is 1 whatever the
    // file or the callback held.
    store->version = 1;
    if (store->revision < UINT64_MAX) ++store->revision;
    if (auto saved = envstore_save(*store, state_dir); !saved) return fail(saved.error());
    return std::move(*store);
}

}  // namespace tarn
