#include "mesh/federation/fedcli.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"

namespace tarn::mesh {

std::optional<std::string> fed_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> fed_env_list(const char* name) {
    std::vector<std::string> out;
    auto v = fed_env(name);
    if (!v) return out;
    for (const std::string& item : split(*v, ','))
        if (auto t = trim(item); !t.empty()) out.emplace_back(t);
    return out;
}

std::chrono::milliseconds fed_env_ms(const char* name, std::chrono::milliseconds fallback) {
    auto v = fed_env(name);
    if (!v) return fallback;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc{} || end != v->data() + v->size()) return fallback;
    // Beyond what a duration of milliseconds holds is no valid number either.
    if (n > uint64_t(std::chrono::milliseconds::max().count())) return fallback;
    return std::chrono::milliseconds(n);
}

std::string fed_env_or(const char* name, std::string fallback) { return fed_env(name).value_or(std::move(fallback)); }

std::pair<std::string, std::string> fed_replicate_pair(std::string_view item) {
    auto colon = item.find(':');
    if (colon == std::string_view::npos) return {std::string(item), std::string(item)};
    return {std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
}

Result<FedConfig> fed_config_read() {
    FedConfig c;
    auto cloud_url = fed_env("FED_CLOUD_URL");
    if (!cloud_url) return fail("FED_CLOUD_URL is required (cloud mesh WS base)");
    auto cloud_ws = fed_env("FED_CLOUD_WS");
    if (!cloud_ws) return fail("FED_CLOUD_WS is required (the cloud ws-inst-<id>)");
    c.cloud_url = *cloud_url;
    c.cloud_ws = *cloud_ws;
    c.expose = fed_env_list("FED_EXPOSE");
    for (const std::string& item : fed_env_list("FED_REPLICATE")) c.replicate.push_back(fed_replicate_pair(item));
    auto on = fed_env("FED_GUARDIAN");
    c.guardian.enabled = on && (*on == "1" || *on == "true" || *on == "yes");
    c.guardian.allow = fed_env_list("FED_GUARDIAN_ALLOW");
    c.guardian.rules = guardian_rules_parse(fed_env_or("FED_GUARDIAN_POLICY", ""));
    c.guardian.redact = fed_env_list("FED_GUARDIAN_REDACT");
    c.guardian.audit_target = fed_env("FED_GUARDIAN_AUDIT");
    c.guardian.contract_version = fed_env("FED_GUARDIAN_VERSION");
    c.local_url = fed_env_or("FED_LOCAL_URL", "ws://127.0.0.1:8787");
    c.local_ws = fed_env_or("FED_LOCAL_WS", "default");
    c.local_token = fed_env("FED_LOCAL_TOKEN");
    c.cloud_token = fed_env("FED_CLOUD_TOKEN");
    c.reconnect = fed_env_ms("RECONNECT_MS", c.reconnect);
    c.timeout = fed_env_ms("TIMEOUT_MS", c.timeout);
    return c;
}

std::string fed_link_url(std::string_view base, std::string_view label) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}/ws", base, label);
}

std::string fed_start_line(const FedConfig& c) {
    std::vector<std::string> pairs;
    for (const auto& [local, cloud] : c.replicate) pairs.push_back(local + ":" + cloud);
    return fmt::format("[federation] LOCAL {}/{} -> CLOUD {}/{} | expose=[{}] replicate=[{}] guardian={}", c.local_url,
                       c.local_ws, c.cloud_url, c.cloud_ws, fmt::join(c.expose, ", "), fmt::join(pairs, ", "),
                       c.guardian.enabled ? "on" : "off");
}

}  // namespace tarn::mesh
