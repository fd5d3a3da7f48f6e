// The pieces of a sandbox's way out: the one model endpoint its sidecar forwards to (normalised
// from the agent's ANTHROPIC_BASE_URL), the credential the sidecar adds on the way, the test that
// refuses an endpoint on a private network, the nginx configuration that pins both, and the name,
// identity and address of the sidecar, and the relay that carries a session's model traffic to it.
//
// The sidecar listens on a unix socket only (`<config dir>/sock/proxy.sock`), never on a network:
// nothing on its bridge network can use the credential it adds. A session's container has no
// network of its own; it joins the network namespace of its relay, a container with no network at
// all whose nginx listens on loopback (127.0.0.1:8080, the address the agent is given) and
// forwards to the sidecar's socket, mounted into it read-only. Inside the sandbox there is then
// nothing but loopback: no resolver, no gateway, no other container.
//
// One sidecar per identity (upstream and credential hash): a session under another account, or the
// doctor's credential-less run, gets a sidecar of its own instead of replacing the one that running
// sessions use, so no running session's model traffic ever moves to another credential.
//
// The upstream and the credential are written into nginx directives, so a value that could end a
// directive or open another (a quote, ";", a brace, "$", a backslash, white space, a control
// character) is refused before anything is written (`sandbox_proxy_value_safe`).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "sandbox/run/runline.hpp"

namespace tarn::hosting {

inline constexpr std::string_view kSandboxProxyContainerBase = "tarnkit-sandbox-proxy";
inline constexpr uint16_t kSandboxProxyPort = 8080;
// Where the sidecar's socket folder is mounted, in the sidecar and in every relay of it.
inline constexpr std::string_view kSandboxProxySocketMount = "/run/tarn-proxy";
inline constexpr std::string_view kSandboxProxySocketName = "proxy.sock";
// The relay runs as this unprivileged uid:gid: its nginx then needs no capability at all.
inline constexpr std::string_view kSandboxRelayUser = "65534:65534";
inline constexpr std::string_view kSandboxProxyImage = "nginx:alpine";
// Used when the agent names no endpoint; TARN_MODEL_API_BASE (not blank) replaces it.
inline constexpr std::string_view kModelApiBaseDefault = "https://api.anthropic.com";

struct ModelCredential {
    enum class Kind { bearer, api_key } kind = Kind::bearer;
    std::string value;
};

std::string sandbox_model_upstream(const std::optional<std::string>& base_url);
// ANTHROPIC_AUTH_TOKEN, CLAUDE_CODE_OAUTH_TOKEN (bearer), ANTHROPIC_API_KEY (key): the first not blank.
std::optional<ModelCredential> sandbox_model_credential(const SandboxEnv& env);

std::string url_authority(std::string_view url);
std::string url_host(std::string_view url);
// The IP addresses of resolved socket addresses, in order; other families are skipped.
std::vector<std::string> resolved_addresses(const std::vector<sockaddr_storage>& addrs);
std::optional<std::string> first_private_address(const std::vector<std::string>& addresses);

// False when the text holds anything that could change an nginx directive it is quoted into.
bool sandbox_proxy_value_safe(std::string_view text);

std::string sandbox_proxy_config_text(std::string_view upstream, const std::optional<ModelCredential>& credential);
// The relay's nginx configuration: loopback port 8080 forwarded to the sidecar's socket. It holds
// no secret and is the same for every relay.
std::string sandbox_relay_config_text();
std::filesystem::path sandbox_proxy_config_temp_name(const std::filesystem::path& dir);
// "<upstream>#none" or "<upstream>#<FNV-1a of the credential, 16 hex digits>".
std::string sandbox_proxy_identity(std::string_view upstream, const std::optional<ModelCredential>& credential);
// 64-bit FNV-1a of the bytes, 16 lower-case hex digits.
std::string sandbox_proxy_fnv_hex(std::string_view bytes);

// The sidecar of one identity: "tarnkit-sandbox-proxy-<16 hex digits of the identity's hash>".
std::string sandbox_proxy_container(std::string_view identity);
// `<state dir>/sandboxes/_proxy/<same digits>`.
std::filesystem::path sandbox_proxy_config_dir(std::string_view identity);
// `<config dir>/sock`: the folder of the sidecar's socket.
std::filesystem::path sandbox_proxy_socket_dir(std::string_view identity);
// "http://127.0.0.1:8080": the relay's listener, inside the session's own network namespace.
std::string sandbox_proxy_url();

}  // namespace tarn::hosting
