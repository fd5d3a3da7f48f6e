/*
 * Turns a token and a channel into a verdict by asking the server over HTTP, with a short-lived
 * cache in front. mesh_token_scope reads the clock once, builds the cache key, and on a miss posts
 * the question and lets verdict_of check a 2xx answer. Verdicts reach the cache at the end of that
 * path; errors return before it. The cache reads no clock: its callers pass the instants in, so a
 * replaced clock governs expiry too. The clock hook and the cache table each have their own mutex.
 */
#include "mesh/meshscope.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"

namespace tarn::mesh {

namespace {

std::mutex g_clock_mu;
std::function<MonotonicInstant()> g_clock;

// The hook runs with g_clock_mu held, so a clock function that calls token_scope_clock_set would
// lock the same mutex twice.
MonotonicInstant monotonic_now() {
    std::lock_guard lk(g_clock_mu);
    return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

bool fresh(MonotonicInstant asked_at, MonotonicInstant now) {
    // The cast drops the fraction: an age of 29.9 s counts as 29 and is fresh, 30.0 s is not.
    return std::chrono::duration_cast<std::chrono::seconds>(now - asked_at) < TokenScopeCache::kFresh;
}

// The verdict an answer of 2xx carries, or why it carries none.
Result<TokenScope> verdict_of(const std::string& body, const std::string& asked_id) {
    auto answer = json_parse(body);
    if (!answer) return failf("the mesh's answer was not JSON: {}", answer.error().message);
    // A missing id becomes "", which can't equal the asked id, since channel_service_id always
    // puts a prefix before the channel.
    const std::string answered_id = json_str(*answer, "service_id").value_or("");
    if (answered_id != asked_id) return failf("the mesh answered about {} when asked about {}", answered_id, asked_id);
    const auto allowed = json_bool(*answer, "allowed");
    const auto confined = json_bool(*answer, "confined");
    // Both members are required even when `allowed` is false and `confined` would not be used.
    if (!allowed || !confined) return fail("the mesh's answer carried no `allowed`/`confined` verdict");
    // Returned before the identity is read, so a NotScoped answer needs no user_id or workspace.
    if (!*allowed) return TokenScope{TokenScope::Kind::NotScoped, {}, {}};
    const std::string user_id(trim_unicode(json_str(*answer, "user_id").value_or("unknown")));
    const std::string workspace(trim_unicode(json_str(*answer, "workspace").value_or("")));
    // A missing user_id was defaulted to "unknown" above, so absence and the literal word end here
    // alike, as does a name of white space alone.
    if (user_id.empty() || user_id == "unknown" || workspace.empty())
        return fail("the mesh accepted the token but named no user_id/workspace, so there is nobody to admit it as");
    return TokenScope{*confined ? TokenScope::Kind::Confined : TokenScope::Kind::Unconfined, user_id, workspace};
}

}  // namespace

std::string token_scope_text(const TokenScope& scope) {
    switch (scope.kind) {
        case TokenScope::Kind::Confined: return fmt::format("Confined({}, {})", scope.user_id, scope.workspace);
        case TokenScope::Kind::NotScoped: return "NotScoped";
        case TokenScope::Kind::Unconfined: return fmt::format("Unconfined({}, {})", scope.user_id, scope.workspace);
        case TokenScope::Kind::Refused: break;
    }
    return "Refused";
}

std::string channel_service_id(std::string_view channel) { return fmt::format("tarnkit-channel-{}", channel); }

TokenScopeKey token_scope_key(std::string_view server_url, std::string_view channel, std::string_view token) {
    return {std::string(without_trailing_slashes(trim_unicode(server_url))), std::string(channel),
            sha256_lower_hex(token)};
}

std::optional<TokenScope> TokenScopeCache::lookup(const TokenScopeKey& key, MonotonicInstant now) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    // A stale entry counts as a miss but stays in the map until a store replaces or trims it, so
    // size() may count expired verdicts.
    if (it == entries_.end() || !fresh(it->second.asked_at, now)) return std::nullopt;
    return it->second.verdict;
}

void TokenScopeCache::store(TokenScopeKey key, MonotonicInstant asked_at, TokenScope verdict) {
    std::lock_guard lk(mu_);
    if (entries_.size() >= kTrimAt)
        std::erase_if(entries_, [&](const auto& kv) { return !fresh(kv.second.asked_at, asked_at); });
    entries_.insert_or_assign(std::move(key), Entry{asked_at, std::move(verdict)});
}

size_t TokenScopeCache::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void TokenScopeCache::clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
}

TokenScopeCache& token_scope_cache() {
    static TokenScopeCache cache;
    return cache;
}

void token_scope_clock_set(std::function<MonotonicInstant()> clock) {
    std::lock_guard lk(g_clock_mu);
    g_clock = std::move(clock);
}

boost::asio::awaitable<Result<TokenScope>> mesh_token_scope(std::string server_url, std::string channel,
                                                            std::string token) {
    // Taken before the request, so a verdict that took 5 s to arrive serves for about 25 s more.
    const MonotonicInstant now = monotonic_now();
    TokenScopeKey key = token_scope_key(server_url, channel, token);
    if (auto cached = token_scope_cache().lookup(key, now)) co_return *cached;

    const std::string service_id = channel_service_id(channel);
    const std::string url = fmt::format("{}/auth/token/service-access", without_trailing_slashes(server_url));
    Json body = Json::object();
    body["service_id"] = service_id;
    // The token is moved away here, so the cache key has to be computed before this point.
    auto answer = co_await http_exchange("POST", url, std::move(token), json_compact(body), "application/json");
    if (!answer) co_return fail(answer.error());

    Result<TokenScope> verdict;
    if (answer->status == 401 || answer->status == 403) {
        verdict = TokenScope{TokenScope::Kind::Refused, {}, {}};
    } else if (answer->status == 404) {
        co_return failf(
            "the mesh at {} does not serve /auth/token/service-access, so this daemon cannot establish what a "
            "presented token is scoped to. Upgrade the mesh; granting on a liveness check alone would accept any "
            "workspace token (provider-contract.md §9.4 P3)",
            server_url);
    } else if (answer->status < 200 || answer->status > 299) {
        co_return failf("the mesh answered {} while checking the token", answer->status);
    } else {
        verdict = verdict_of(answer->body, service_id);
        if (!verdict) co_return verdict;
    }
    token_scope_cache().store(std::move(key), now, *verdict);
    co_return verdict;
}

}  // namespace tarn::mesh
