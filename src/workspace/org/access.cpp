#include "workspace/org/access.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

// The process's argument vector as the kernel laid it out. The C library hands it to every
// initialiser in .init_array before main runs, which lets the command reach the original memory
// without the entry point passing it down.
int g_argc = 0;
char** g_argv = nullptr;

void capture_arguments(int argc, char** argv, char**) {
    g_argc = argc;
    g_argv = argv;
}

[[gnu::section(".init_array"), gnu::used]] void (*capture_arguments_entry)(int, char**, char**) =
    capture_arguments;

// An environment variable that is set, non-empty and UTF-8; anything else counts as absent.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !is_valid_utf8(v)) return {};
    return v;
}

void blank(char* word) {
    for (; *word; ++word) *word = 'x';
}

bool is_boolean_flag(std::string_view name) {
    auto names = boolean_flag_names();
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

std::string org_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : lower_chars(utf8_chars(s))) append_utf8(out, static_cast<uint32_t>(c));
    return out;
}

std::string org_flag(const FlagMap& flags, std::string_view name) {
    return args_value_of(flags, name).value_or("");
}

bool org_has_flag(const FlagMap& flags, std::string_view name) { return args_value_of(flags, name).has_value(); }

void org_print_compact(const Json& value) { plat::print_out(json_compact(value) + "\n"); }

asio::awaitable<Result<Json>> org_auth_post(std::string path, Json body) {
    auto creds = credentials_load();
    if (!creds) co_return fail("not logged in — run `tarn login` first");
    std::string server = creds->server;
    while (server.ends_with('/')) server.pop_back();
    auto reply = co_await json_request("POST", server + "/auth/" + path, creds->token, json_compact(body));
    if (!reply) co_return failf("`{}` failed: {}", path, terminal_safe(reply.error().message));
    co_return std::move(*reply);
}

asio::awaitable<Result<Json>> org_console_admin(std::string method, std::string path, std::optional<Json> body,
                                                const FlagMap& flags) {
    std::string base = org_flag(flags, "console");
    if (base.empty()) base = env_text("TARN_CONSOLE_URL");
    if (base.empty()) base = console_default_endpoint();
    while (base.ends_with('/')) base.pop_back();
    std::string token = org_flag(flags, "admin-token");
    if (token.empty()) token = env_text("CONSOLE_ADMIN_TOKEN");
    if (token.empty()) {
        co_return fail(
            "no console admin credential: set CONSOLE_ADMIN_TOKEN (or pass --admin-token). This is the console's own "
            "ADMIN_TOKEN, not your mesh login — `/llm-mounts` is an operator surface and answers 403 to anything else.");
    }
    std::string url = base + path;
    std::optional<std::string> text;
    if (body) text = json_compact(*body);
    auto reply = co_await json_request(method, url, token, std::move(text));
    if (!reply) co_return failf("{} {} failed: {}", method, terminal_safe(url), terminal_safe(reply.error().message));
    co_return std::move(*reply);
}

std::string org_slug_optional(const FlagMap& flags) { return org_lower(trim_unicode(org_flag(flags, "org"))); }

Result<std::string> org_slug_flag(const FlagMap& flags) {
    std::string slug = org_slug_optional(flags);
    if (slug.empty()) return fail("which organization? pass --org <slug> (`tarn org list` shows yours)");
    return slug;
}

std::string org_query_escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Walks the arguments the way the flag parser splits them, so the word blanked is exactly the one
// the parser took as the token, and no other.
void org_blank_admin_token_arguments() {
    for (int i = 1; i < g_argc && g_argv; ++i) {
        std::string_view w = g_argv[i];
        if (!w.starts_with("--")) {
            if (w == "-w" && i + 1 < g_argc && !std::string_view(g_argv[i + 1]).starts_with("-")) ++i;
            continue;
        }
        std::string_view name = w.substr(2);
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            if (name.substr(0, eq) == "admin-token") blank(g_argv[i] + 2 + eq + 1);
            continue;
        }
        if (is_boolean_flag(name) || i + 1 == g_argc || std::string_view(g_argv[i + 1]).starts_with("--")) continue;
        if (name == "admin-token") blank(g_argv[i + 1]);
        ++i;
    }
}

}  // namespace tarn::workspace
