#include "foundation/claudeauth.hpp"

#include "base/text.hpp"
#include "foundation/credentials.hpp"

namespace tarn {

EnvFileMap env_text_parse(std::string_view text) {
    EnvFileMap out;
    for (const auto& raw : split(text, '\n')) {
        auto line = trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return out;
}

EnvFileMap env_file_read(const std::filesystem::path& path) {
    auto text = credential_file_read(path);
    return text ? env_text_parse(*text) : EnvFileMap{};
}

std::optional<std::string> env_map_get(const EnvFileMap& map, std::string_view name) {
    auto it = map.find(std::string(name));
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::string claude_auth_mode(const EnvFileMap& map) {
    auto it = map.find("TARNKIT_CLAUDE_PROXY");
    if (it == map.end()) return "login";
    auto v = to_lower_ascii(trim(it->second));
    if (v == "vexil" || v == "vexil-proxy") return "vexil";
    if (v == "custom") return "custom";
    return "login";
}

Result<std::string> proxy_url_normalize(std::string_view url) {
    auto s = trim(url);
    while (s.ends_with('/')) s.remove_suffix(1);
    if (s.ends_with("/v1"))
        return fail("proxy URL must not end in /v1 — the SDK appends it, producing double /v1/v1/messages");
    return std::string(s);
}

}  // namespace tarn
