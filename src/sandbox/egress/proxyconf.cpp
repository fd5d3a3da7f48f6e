/*
 * Works out which model endpoint and credential a sandbox uses, renders the nginx text for the
 * sidecar and the relay, and derives the sidecar's names from them. The upstream that
 * sandbox_model_upstream returns goes into both the configuration text and the identity, and the
 * identity then keys the container name, the configuration folder and the socket folder. The
 * formatters paste values in unescaped, so sandbox_proxy_value_safe must be asked about the
 * upstream and the credential before sandbox_proxy_config_text is called.
 */
#include "sandbox/egress/proxyconf.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/project.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// The lines before the `http` block, the same for the sidecar and the relay.
constexpr std::string_view kProxyConfTop =
    "worker_processes 1;\n"
    "error_log /dev/stderr warn;\n"
    "pid /tmp/nginx.pid;\n"
    "events { worker_connections 256; }\n";

// Changes A to Z only, so the result does not depend on the locale and the bytes of non-ASCII text
// stay as they are.
std::string proxyconf_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool proxyconf_blank(const std::optional<std::string>& v) { return !v || trim(*v).empty(); }

bool proxyconf_v4_private(const in_addr& a) {
    // The address arrives in network byte order; ntohl puts its first octet in the top eight bits
    // on any machine.
    const uint32_t h = ntohl(a.s_addr);
    const uint8_t b0 = uint8_t(h >> 24), b1 = uint8_t(h >> 16);
    return h == 0 || b0 == 10 || b0 == 127 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) ||
           (b0 == 169 && b1 == 254);
}

bool proxyconf_v6_private(const in6_addr& a) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (std::memcmp(&a, &loopback, sizeof a) == 0 || std::memcmp(&a, &any, sizeof a) == 0) return true;
    const uint8_t b0 = a.s6_addr[0], b1 = a.s6_addr[1];
    // The masks compare prefixes that do not end on a byte. fc00::/7 ignores the lowest bit of the
    // first byte, so 0xfd matches; fe80::/10 looks at the top two bits of the second, so febf::
    // matches and fec0:: does not.
    return (b0 & 0xfe) == 0xfc || (b0 == 0xfe && (b1 & 0xc0) == 0x80);
}

}  // namespace

std::string sandbox_model_upstream(const std::optional<std::string>& base_url) {
    std::string base = base_url ? std::string(trim(*base_url)) : std::string();
    if (base.empty()) {
        auto setting = env_var("TARN_MODEL_API_BASE");
        base = setting && !trim(*setting).empty() ? std::string(trim(*setting)) : std::string(kModelApiBaseDefault);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string scheme = "https", rest = base;
    if (auto at = base.find("://"); at != std::string::npos) {
        scheme = proxyconf_lower(base.substr(0, at));
        rest = base.substr(at + 3);
    }
    const auto slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    // Tested apart from the host: substr(0, npos) simply gives the whole text, but substr(npos)
    // would throw.
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    while (!host.empty() && host.back() == '.') host.pop_back();
    return scheme + "://" + proxyconf_lower(host) + path;
}

std::optional<ModelCredential> sandbox_model_credential(const SandboxEnv& env) {
    using K = ModelCredential::Kind;
    // The array order is the precedence: when a token and a key are both set, the token wins.
    static constexpr std::array<std::pair<const char*, K>, 3> order{{{"ANTHROPIC_AUTH_TOKEN", K::bearer},
                                                                     {"CLAUDE_CODE_OAUTH_TOKEN", K::bearer},
                                                                     {"ANTHROPIC_API_KEY", K::api_key}}};
    for (const auto& [name, kind] : order) {
        auto it = env.find(name);
        // Trimming serves the blank test only; the value is handed on exactly as the environment
        // holds it.
        if (it != env.end() && !proxyconf_blank(it->second)) return ModelCredential{kind, *it->second};
    }
    return std::nullopt;
}

std::string url_authority(std::string_view url) {
    auto at = url.find("://");
    std::string_view rest = at == std::string_view::npos ? url : url.substr(at + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

std::string url_host(std::string_view url) {
    const std::string auth = url_authority(url);
    if (auth.starts_with('[')) {
        // Drops the brackets, leaving the form inet_pton reads: in "[::1]:8080" the bracket closes
        // at index 4, so three characters from index 1 give "::1".
        if (auto close = auth.find(']'); close != std::string::npos) return auth.substr(1, close - 1);
    }
    const auto colon = auth.rfind(':');
    if (colon == std::string::npos) return auth;
    const std::string_view after = std::string_view(auth).substr(colon + 1);
    // Only digits after the last colon count as a port; "host:x" comes back whole.
    for (char c : after)
        if (c < '0' || c > '9') return auth;
    return auth.substr(0, colon);
}

std::vector<std::string> resolved_addresses(const std::vector<sockaddr_storage>& addrs) {
    std::vector<std::string> out;
    for (const auto& sa : addrs) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (sa.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
            if (inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
        } else if (sa.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
            if (inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
        }
    }
    return out;
}

// One private address among public ones is enough, and it is returned so the caller can name it.
// Entries must be numeric addresses: text that neither family parses is passed over, and an empty
// list gives nothing.
std::optional<std::string> first_private_address(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
        in_addr v4{};
        in6_addr v6{};
        if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
            if (proxyconf_v4_private(v4)) return a;
        } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
            if (proxyconf_v6_private(v6)) return a;
        }
    }
    return std::nullopt;
}

bool sandbox_proxy_value_safe(std::string_view text) {
    // Read as unsigned, since a signed char would make bytes from 0x80 up negative and the first
    // test would refuse them.
    for (unsigned char c : text) {
        if (c < 0x21 || c == 0x7f) return false;  // white space and control characters
        if (c == '"' || c == '\'' || c == ';' || c == '{' || c == '}' || c == '$' || c == '\\') return false;
    }
    return true;
}

std::string sandbox_proxy_config_text(std::string_view upstream, const std::optional<ModelCredential>& credential) {
    std::string creds;
    if (credential) {
        // The header not in use is set to "", which makes nginx leave it out, so a value the agent
        // sent there does not travel beside the sidecar's credential. With no credential neither
        // line is written.
        if (credential->kind == ModelCredential::Kind::bearer)
            creds = fmt::format("      proxy_set_header Authorization \"Bearer {}\";\n"
                                "      proxy_set_header x-api-key \"\";\n",
                                credential->value);
        else
            creds = fmt::format("      proxy_set_header x-api-key \"{}\";\n"
                                "      proxy_set_header Authorization \"\";\n",
                                credential->value);
    }
    // Literal nginx braces must be doubled here, and the arguments must keep the order of the
    // placeholders.
    return fmt::format(
        "{}"
        "http {{\n"
        "  # §3 row 12 — this sidecar terminates TLS and therefore sees plaintext bodies.\n"
        "  # It must never write them anywhere.\n"
        "  access_log off;\n"
        "  server {{\n"
        "    listen unix:{}/{};\n"
        "    # §3 row 5 — the default server for ANY inbound Host. Routing never consults it;\n"
        "    # the upstream below is fixed at configuration time.\n"
        "    server_name _;\n"
        "    client_max_body_size 64m;\n"
        "    # §3 row 4 — a reverse proxy has no tunnel verb. Refused rather than left to the\n"
        "    # default handling, so the refusal is visible in this file.\n"
        "    if ($request_method = CONNECT) {{ return 405; }}\n"
        "    location / {{\n"
        "      # §2 — ONE fixed upstream, written by the daemon. There is no field in which the\n"
        "      # container can name a destination, so there is nothing to filter.\n"
        "      proxy_pass {};\n"
        "{}"
        "      proxy_http_version 1.1;\n"
        "      # §3 row 5 — overwrite, never forward, the inbound Host. TLS SNI and the\n"
        "      # provider's own routing both read it.\n"
        "      proxy_set_header Host {};\n"
        "      proxy_ssl_server_name on;\n"
        "      # §3 row 3 — do not follow or rewrite a redirect. It is returned to the client,\n"
        "      # which cannot reach the target anyway.\n"
        "      proxy_redirect off;\n"
        "      # NOT tidiness: Claude's responses are SSE, and a buffering proxy turns a\n"
        "      # streaming turn into one long silence.\n"
        "      proxy_buffering off;\n"
        "      proxy_read_timeout 600s;\n"
        "      proxy_send_timeout 600s;\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        kProxyConfTop, kSandboxProxySocketMount, kSandboxProxySocketName, upstream, creds, url_authority(upstream));
}

// The body limit and timeouts equal the sidecar's; each request passes both proxies, so the lower
// value would decide. Request buffering is off so that bodies stream on instead of being spooled
// to /tmp.
std::string sandbox_relay_config_text() {
    // The temporary paths move to /tmp (a tmpfs): the relay's root file system is read-only.
    return fmt::format(
        "{}"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path /tmp/client_body;\n"
        "  proxy_temp_path /tmp/proxy;\n"
        "  fastcgi_temp_path /tmp/fastcgi;\n"
        "  uwsgi_temp_path /tmp/uwsgi;\n"
        "  scgi_temp_path /tmp/scgi;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{};\n"
        "    server_name _;\n"
        "    client_max_body_size 64m;\n"
        "    location / {{\n"
        "      proxy_pass http://unix:{}/{};\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n"
        "      proxy_read_timeout 600s;\n"
        "      proxy_send_timeout 600s;\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        kProxyConfTop, kSandboxProxyPort, kSandboxProxySocketMount, kSandboxProxySocketName);
}

// Only builds a name. It lies in the target folder so that a rename stays within one file system;
// the process id keeps two processes apart.
fs::path sandbox_proxy_config_temp_name(const fs::path& dir) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return dir / fmt::format("nginx.conf.{}.{}.tmp", ::getpid(), ns);
}

// Zero padding fixes the length: a hash of 0x2a gives "000000000000002a".
std::string sandbox_proxy_fnv_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

// Carries the credential's hash, not its text. "none" cannot be mistaken for a hash, which has 16
// digits.
std::string sandbox_proxy_identity(std::string_view upstream, const std::optional<ModelCredential>& credential) {
    return fmt::format("{}#{}", upstream, credential ? sandbox_proxy_fnv_hex(credential->value) : std::string("none"));
}

// The identity is hashed again because an upstream holds ":" and "/", which a container name may
// not.
std::string sandbox_proxy_container(std::string_view identity) {
    return fmt::format("{}-{}", kSandboxProxyContainerBase, sandbox_proxy_fnv_hex(identity));
}

fs::path sandbox_proxy_config_dir(std::string_view identity) {
    return home_dir() / "sandboxes" / "_proxy" / sandbox_proxy_fnv_hex(identity);
}

// A folder of its own, so a relay can be given the socket without the configuration that holds the
// credential.
fs::path sandbox_proxy_socket_dir(std::string_view identity) { return sandbox_proxy_config_dir(identity) / "sock"; }

// Uses the same port constant as the relay's listen line; the two must agree.
std::string sandbox_proxy_url() { return fmt::format("http://127.0.0.1:{}", kSandboxProxyPort); }

}  // namespace tarn::hosting
