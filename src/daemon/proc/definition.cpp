#include "daemon/proc/definition.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tarn::daemon {

namespace {

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A member that is present and not null.
const Json* declared(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    return m && !m->is_null() ? m : nullptr;
}

Result<TunnelExpose> tunnel_of(const Json& t, const std::string& id) {
    auto port = port_value(t, "expose.tunnel.port");
    if (!port) return fail(port.error());
    return TunnelExpose{json_str(t, "name").value_or(id), json_str(t, "tunnel_url"), json_str(t, "token"),
                        json_str(t, "tunnel_host"), *port};
}

Result<ServiceExpose> service_of(const Json& s, const std::string& id) {
    auto port = port_value(s, "expose.service.port");
    if (!port) return fail(port.error());
    ServiceExpose out;
    out.id = json_str(s, "id").value_or(id);
    out.name = json_str(s, "name").value_or(out.id);
    out.workspace = json_str(s, "workspace").value_or("default");
    if (const Json* methods = json_arr(s, "methods"))
        for (const Json& m : *methods)
            if (m.is_string()) out.methods.push_back(m.get<std::string>());
    out.server = json_str(s, "server").value_or("");
    out.token = json_str(s, "token");
    out.port = *port;
    return out;
}

}  // namespace

RestartPolicy restart_policy_parse(std::string_view word) {
    std::string w = to_lower_ascii(trim_unicode(word));
    if (w == "on-failure" || w == "onfailure" || w == "on_failure") return RestartPolicy::on_failure;
    if (w == "never" || w == "no") return RestartPolicy::never;
    return RestartPolicy::always;
}

std::string_view restart_policy_name(RestartPolicy p) {
    switch (p) {
        case RestartPolicy::on_failure: return "on-failure";
        case RestartPolicy::never: return "never";
        case RestartPolicy::always: break;
    }
    return "always";
}

Result<uint16_t> port_value(const Json& obj, std::string_view label) {
    std::string_view key = label.substr(label.rfind('.') + 1);
    const Json* v = member(obj, key);
    if (!v) return failf("{} is required", label);
    std::optional<uint64_t> n;
    if (v->is_number_unsigned()) n = v->get<uint64_t>();
    else if (v->is_number_integer() && v->get<int64_t>() >= 0) n = uint64_t(v->get<int64_t>());
    else if (v->is_string()) n = parse_u64_decimal(v->get_ref<const std::string&>());
    if (!n) return failf("{} must be a port number", label);
    if (*n == 0 || *n > 65535) return failf("{} '{}' out of range", label, *n);
    return uint16_t(*n);
}

Result<ProcessSpec> process_spec_parse(const Json& spec) {
    auto raw_id = json_str(spec, "id");
    std::string id(raw_id ? trim_unicode(*raw_id) : std::string_view());
    if (id.empty()) return fail("process spec missing 'id'");
    if (!std::all_of(id.begin(), id.end(), is_id_char))
        return failf("process id '{}' must be alphanumeric/-/_", id);

    auto command = json_str(spec, "command");
    if (!command || trim_unicode(*command).empty()) return fail("process spec missing 'command'");

    const Json* expose = member(spec, "expose");
    if (!expose) return fail("process spec missing 'expose' (tunnel or service)");
    const Json* tunnel = declared(*expose, "tunnel");
    const Json* service = declared(*expose, "service");
    if (tunnel && service) return fail("expose must declare EXACTLY ONE of tunnel/service, not both");
    if (!tunnel && !service) return fail("expose must declare a tunnel or a service");

    ProcessSpec out;
    out.id = id;
    if (tunnel) {
        auto t = tunnel_of(*tunnel, id);
        if (!t) return fail(t.error());
        out.expose = std::move(*t);
    } else {
        auto s = service_of(*service, id);
        if (!s) return fail(s.error());
        out.expose = std::move(*s);
    }
    auto restart = json_str(spec, "restart");
    out.restart = restart ? restart_policy_parse(*restart) : RestartPolicy::always;
    return out;
}

}  // namespace tarn::daemon
