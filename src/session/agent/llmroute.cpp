/*
 * Builds a JSON description of the route to a session's model and writes it to the session's state
 * only when it changed. The description doubles as the comparison key, so a new field in it makes
 * routes already stored count as changed.
 */
#include "session/agent/llmroute.hpp"

#include "base/text.hpp"
#include "mesh/sockets/docwire.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

Json llm_route_describe(std::string_view endpoint) {
    auto url = trim(endpoint);
    Json out = Json::object();
    if (url.empty()) {
        out["kind"] = "direct";
        return out;
    }
    out["kind"] = "proxy";
    out["endpoint"] = std::string(url);
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    std::string_view authority = rest, path;
    if (auto p = rest.find('/'); p != std::string_view::npos) {
        authority = rest.substr(0, p);
        path = rest.substr(p + 1);
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty()) out["provider"] = std::string(authority);
    auto seg = split(path, '/');
    // "host:81/llm/openai/team/v1" gives the account "team"; in "host:81/llm/openai/v1" the third
    // segment is the API version, so no account is set.
    if (seg.size() >= 3 && seg[0] == "llm" && (seg[1] == "anthropic" || seg[1] == "openai") && seg[2] != "v1")
        out["account"] = seg[2];
    return out;
}

asio::awaitable<void> llm_route_update(ManagerHandle m, std::string session_id, std::optional<std::string> endpoint,
                                       std::string label) {
    Json route = llm_route_describe(endpoint.value_or(""));
    std::optional<Json> previous = m->tables.llm_routes.get(session_id);
    if (!previous) {
        auto conn = co_await doc_conn(m->docs, "session-" + session_id);
        if (conn) {
            auto got = co_await mesh::doc_get(*conn);
            if (got && got->first.is_object()) {
                auto it = got->first.find("llmRoute");
                if (it != got->first.end() && !it->is_null()) previous = *it;
            }
        }
    }
    // A match found in the document is not copied to the table, so the next call reads the
    // document again.
    if (previous && *previous == route) co_return;
    Json patch = Json::object();
    patch["llmRoute"] = route;
    // With no earlier route known, the served-model list stays untouched.
    if (previous) {
        m->tables.served_models.remove(session_id);
        patch["servedModels"] = Json::array();
    }
    // Stored before the write suspends, so a call arriving meanwhile compares with the new route.
    m->tables.llm_routes.put(session_id, route);
    co_await session_doc_write_state(m, session_id, std::move(patch), std::move(label));
}

}  // namespace tarn::session
