#include "foundation/credentials/claudeauth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "platform/files.hpp"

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

Result<void> env_file_set_vars(const std::vector<DotenvEntry>& updates) { return dotenv_set_entries(updates); }

std::string mask_api_key(std::string_view key) {
    if (key.size() < 13) return "***";
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80; };
    size_t head = 8;
    while (head > 0 && continuation(head)) --head;
    size_t tail = key.size() - 4;
    while (tail < key.size() && continuation(tail)) ++tail;
    return std::string(key.substr(0, head)) + "…" + std::string(key.substr(tail));
}

namespace {

constexpr std::string_view kClaudeAuthHelp =
    "tarn machine auth — Configure how agent subprocesses authenticate to Anthropic (claude and pi)\n\n"
    "Subcommands:\n"
    "tarn machine auth                      Show current mode + base URL + redacted API key\n"
    "tarn machine auth use-vexil-proxy <URL>\n"
    "Route Claude through the Vexil LLM proxy using VEXIL_TOKEN.\n"
    "URL is REQUIRED (no default). Persisted as TARNKIT_VEXIL_PROXY_URL.\n"
    "tarn machine auth use-login            Use ~/.claude credentials written by `claude login`.\n"
    "tarn machine auth set <URL> <KEY>      Use a custom Anthropic gateway. URL must NOT end in /v1.\n\n"
    "All mutations are persisted to <tarnkit-home>/.env. Run `tarn machine restart` afterwards to apply.\n";

Result<void> claude_auth_print(std::string_view text) {
    if (auto shown = plat::write_standard_output(text); !shown)
        return fail(shown.error().context("could not write to standard output"));
    return {};
}

std::string claude_auth_status_text(const EnvFileMap& map) {
    const std::string mode = claude_auth_mode(map);
    std::string out = fmt::format("Claude auth mode: {}\n", mode);
    if (mode == "vexil") {
        std::optional<std::string> url;
        if (auto raw = env_map_get(map, "TARNKIT_VEXIL_PROXY_URL")) {
            if (auto norm = proxy_url_normalize(*raw)) url = std::move(*norm);
        }
        const auto token = env_map_get(map, "VEXIL_TOKEN");
        if (url) out += fmt::format("  {}: {}\n", "ANTHROPIC_BASE_URL", *url);
        if (token) out += fmt::format("  {} : {}\n", "ANTHROPIC_API_KEY", mask_api_key(*token));
        if (!url)
            out += fmt::format("  WARNING: mode=vexil but no proxy URL configured — run \"tarn machine auth "
                               "use-vexil-proxy <URL>\" (e.g. {}).\n",
                               model_proxy_example_url());
        if (!token) out += "  WARNING: mode=vexil but VEXIL_TOKEN is not set — run \"tarn login\" first.\n";
    } else if (mode == "custom") {
        if (auto base = env_map_get(map, "ANTHROPIC_BASE_URL")) out += fmt::format("  {}: {}\n", "ANTHROPIC_BASE_URL", *base);
        if (auto key = env_map_get(map, "ANTHROPIC_API_KEY"))
            out += fmt::format("  {} : {}\n", "ANTHROPIC_API_KEY", mask_api_key(*key));
    } else {
        out += "  (Claude subprocesses will use credentials from ~/.claude — run \"claude login\" to set them.)\n";
    }
    return out;
}

}  // namespace

Result<void> machine_auth_command(const std::vector<std::string>& words) {
    if (std::ranges::any_of(words, [](const std::string& w) { return w == "--help" || w == "-h"; }))
        return claude_auth_print(kClaudeAuthHelp);
    const ParsedArgs args = parse_cli_words(words);
    const auto& pos = args.positionals;
    const std::string sub = pos.empty() ? "status" : to_lower_ascii(pos.front());

    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    const std::filesystem::path env_path = *dir / ".env";

    if (sub == "help") return claude_auth_print(kClaudeAuthHelp);
    if (sub == "status" || sub == "show") return claude_auth_print(claude_auth_status_text(env_file_read(env_path)));
    if (sub == "use-vexil-proxy") {
        if (pos.size() < 2 || pos[1].starts_with('-'))
            return failf("Usage: tarn machine auth use-vexil-proxy <URL>\n  A proxy URL is required (no default). "
                         "Example: tarn machine auth use-vexil-proxy {}",
                         model_proxy_example_url());
        auto url = proxy_url_normalize(pos[1]);
        if (!url) return fail(url.error());
        const std::vector<DotenvEntry> updates = {{"TARNKIT_CLAUDE_PROXY", "vexil"},
                                                  {"TARNKIT_VEXIL_PROXY_URL", *url},
                                                  {"ANTHROPIC_BASE_URL", std::nullopt},
                                                  {"ANTHROPIC_API_KEY", std::nullopt}};
        if (auto done = env_file_set_vars(updates); !done) return done;
        return claude_auth_print(
            fmt::format("Claude auth set to vexil-proxy ({}). Run \"tarn machine restart\" to apply.\n", *url));
    }
    if (sub == "use-login" || sub == "use-claude-login") {
        const std::vector<DotenvEntry> updates = {{"TARNKIT_CLAUDE_PROXY", std::nullopt},
                                                  {"TARNKIT_VEXIL_PROXY_URL", std::nullopt},
                                                  {"ANTHROPIC_BASE_URL", std::nullopt},
                                                  {"ANTHROPIC_API_KEY", std::nullopt}};
        if (auto done = env_file_set_vars(updates); !done) return done;
        return claude_auth_print(
            "Claude auth set to login (~/.claude credentials). Run \"tarn machine restart\" to apply.\n");
    }
    if (sub == "set") {
        if (pos.size() < 3) return fail("Usage: tarn machine auth set <base-url> <api-key>");
        auto url = proxy_url_normalize(pos[1]);
        if (!url) return fail(url.error());
        const std::vector<DotenvEntry> updates = {{"TARNKIT_CLAUDE_PROXY", "custom"},
                                                  {"TARNKIT_VEXIL_PROXY_URL", std::nullopt},
                                                  {"ANTHROPIC_BASE_URL", *url},
                                                  {"ANTHROPIC_API_KEY", pos[2]}};
        if (auto done = env_file_set_vars(updates); !done) return done;
        return claude_auth_print(
            fmt::format("Claude auth set to custom ({}). Run \"tarn machine restart\" to apply.\n", *url));
    }
    return failf("Unknown subcommand: tarn machine auth {}\nAvailable: status, use-vexil-proxy <URL>, use-login, set "
                 "<URL> <KEY>",
                 sub);
}

}  // namespace tarn
