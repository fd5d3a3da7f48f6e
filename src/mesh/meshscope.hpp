// What a token presented to one of this machine's channels may reach, and on whose behalf. The
// token itself says nothing the daemon can trust, so the vexil server is asked (POST
// {server}/auth/token/service-access) and its verdict kept for 30 seconds in a process-wide cache.
// The cache is keyed by the token's SHA-256, never the token: neither the cache nor anything
// this module writes or prints holds it.
// Thread-safe: the cache lock is held only for one lookup or one trim-and-store, never across the
// request, so two callers with the same key may both ask and the later store wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::mesh {

// The server's verdict on a token for one channel's service.
struct TokenScope {
    enum class Kind : uint8_t {
        Confined,    // allowed for the service and confined to it: the only verdict that admits
        NotScoped,   // valid, but not allowed for the service
        Unconfined,  // allowed, but it reaches every service of its workspace
        Refused,     // the server refused the token itself (401, 403)
    };
    Kind kind = Kind::Refused;
    std::string user_id;    // Confined and Unconfined
    std::string workspace;  // Confined and Unconfined

    bool operator==(const TokenScope&) const = default;
};

// "Confined(u1, w)", "NotScoped", "Unconfined(u1, w)", "Refused".
std::string token_scope_text(const TokenScope& scope);

// The service id a channel is reached under: "tarnkit-channel-<channel>".
std::string channel_service_id(std::string_view channel);

// The verdict on `token` for `channel`, from the cache while the cached verdict is under 30 s old,
// else from the server at `server_url` (trailing "/" dropped). A 401 or 403 answer is the verdict
// Refused and is cached like the others. Every other failure is an error that is not cached, so
// the next call asks again: the transport's error; the 404 of a server too old to answer; "the
// mesh answered <status> while checking the token"; "the mesh's answer was not JSON: <why>"; "the
// mesh answered about <id> when asked about <id>"; "the mesh's answer carried no
// `allowed`/`confined` verdict"; "the mesh accepted the token but named no user_id/workspace, so
// there is nobody to admit it as". An error says only that the caller's identity is not
// established, not that the token is bad.
boost::asio::awaitable<Result<TokenScope>> mesh_token_scope(std::string server_url, std::string channel,
                                                            std::string token);

using MonotonicInstant = std::chrono::steady_clock::time_point;

// What a cached verdict is filed under: the server URL without surrounding white space and
// trailing "/", the channel, and the token's SHA-256 in lower-case hex.
struct TokenScopeKey {
    std::string server;
    std::string channel;
    std::string token_sha256;

    auto operator<=>(const TokenScopeKey&) const = default;
};
TokenScopeKey token_scope_key(std::string_view server_url, std::string_view channel, std::string_view token);

// Verdicts by key with the instant their question was started. A verdict serves while its age,
// in whole seconds, is under 30. Storing into a cache of 4,097 entries or more first drops every
// entry 30 s old or older (and only those), so the table is bounded by the verdicts of the last
// 30 seconds. Thread-safe.
class TokenScopeCache {
public:
    static constexpr size_t kTrimAt = 4097;
    static constexpr std::chrono::seconds kFresh{30};

    std::optional<TokenScope> lookup(const TokenScopeKey& key, MonotonicInstant now) const;
    void store(TokenScopeKey key, MonotonicInstant asked_at, TokenScope verdict);
    size_t size() const;
    void clear();

private:
    struct Entry {
        MonotonicInstant asked_at;
        TokenScope verdict;
    };
    mutable std::mutex mu_;
    std::map<TokenScopeKey, Entry> entries_;
};

// The process-wide cache mesh_token_scope uses.
TokenScopeCache& token_scope_cache();

// Test hook: the monotonic clock mesh_token_scope reads (nullptr: the steady clock).
void token_scope_clock_set(std::function<MonotonicInstant()> clock);

}  // namespace tarn::mesh
