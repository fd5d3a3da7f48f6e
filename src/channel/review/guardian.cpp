/*
 * A channel's contract is turned into a compiled policy here, and messages are judged against that
 * policy by a guardian service over HTTP. guardian_service_of picks the service and its token,
 * guardctl_exchange sends one request under a time limit, and guardian_compile and guardian_decide
 * add their own retry rules on top. The channel record carries the shared state: a policy is
 * stored with the hash of the contract it came from and is used only while the two agree. A
 * judgement that cannot be had becomes an unavailable decision, whereas lookup and compile
 * failures are returned as errors. Compiling changes the record in memory only, so
 * guardian_save_compiled has to follow if the policy is to be kept.
 */
#include "channel/review/guardian.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/secrets.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

// A variable taken only when set, valid UTF-8 and not blank; trimmed.
std::optional<std::string> env_text(const char* name) {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v) || trim(*v).empty()) return std::nullopt;
    return std::string(trim(*v));
}

// A missing value and a blank one both come back as an empty string, so callers need a single
// emptiness test.
std::string str_trimmed(const Json& j, std::string_view key) {
    return std::string(trim(json_str(j, key).value_or("")));
}

// The `guardian-token` secret, trimmed, when it reads and is not blank.
std::optional<std::string> default_secret_token() {
    // A failed read simply means no token here, unlike guardian_auth_resolve, where a secret named
    // on purpose must be readable.
    auto t = secret_read(home_dir(), "guardian-token");
    if (!t || trim(*t).empty()) return std::nullopt;
    return std::string(trim(*t));
}

// The url, time-out and credential of a pinned service or a provider entry.
Result<GuardianService> service_from(const Json& entry, std::string url, bool pinned) {
    GuardianService s;
    s.url = std::move(url);
    // The key is tested before it is indexed because the entry is const and cannot gain a missing
    // one. A null pointer selects the default time-out.
    s.timeout_ms = guardian_timeout_of(entry.is_object() && entry.contains("timeout_ms") ? &entry["timeout_ms"]
                                                                                         : nullptr);
    s.pinned = pinned;
    // Without `auth` the service is used with no token. An `auth` that is present but cannot be
    // resolved fails the whole lookup, so a request never goes out without a credential that was
    // asked for.
    if (std::string auth = str_trimmed(entry, "auth"); !auth.empty()) {
        auto token = guardian_auth_resolve(auth);
        if (!token) return fail(token.error());
        s.token = std::move(*token);
    }
    return s;
}

// An unset variable gives an empty string, which guardian_service_of reads as no platform
// guardian. Trailing slashes are dropped first so that exactly one separates the base from
// "guardian".
std::string platform_guardian_url() {
    std::string base = env_text("TARNKIT_CONSOLE_URL").value_or("");
    while (base.ends_with('/')) base.pop_back();
    return base.empty() ? std::string() : base + "/guardian";
}

// `path` must bring its own leading slash. A base ending in "/guardian/" joined with "/v1/decide"
// ends in "/guardian/v1/decide".
std::string joined_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

// Whether the decide rule would try a failed request again: anything but an HTTP status below 500.
bool retryable(const RequestError& e) { return !(e.http && e.http->status < 500); }

std::optional<double> finite_number(const Json& j, std::string_view key) {
    auto v = json_f64(j, key);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Waiting on a timer suspends this coroutine only; a sleep would hold up the thread that runs it.
asio::awaitable<void> pause_ms(uint64_t ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// Only an unsigned integer is taken as given. A missing, negative, fractional or text value gives
// the default, 0 is raised to 1, and anything above the maximum is lowered to it.
uint64_t guardian_timeout_of(const Json* value) {
    if (!value || !value->is_number_unsigned()) return kGuardianTimeoutDefaultMs;
    const uint64_t t = value->get<uint64_t>();
    if (t == 0) return 1;
    return std::min(t, kGuardianTimeoutMaxMs);
}

Result<std::string> guardian_auth_resolve(std::string_view reference) {
    if (reference.starts_with("env://")) {
        const std::string name(trim(reference.substr(6)));
        if (name.empty()) return fail("guardian.service.auth is 'env://' with no variable name");
        auto value = env_text(name.c_str());
        if (!value) return failf("guardian.service.auth names {}, which is unset in this environment", name);
        return *value;
    }
    if (reference.starts_with("secret://")) {
        const std::string name(trim(reference.substr(9)));
        // The name becomes a file name inside the secrets directory, so separators and ".." are
        // refused to keep the path there. This also refuses a harmless-looking name such as
        // "a..b".
        if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
            return failf("guardian.service.auth names an unusable secret '{}'", name);
        auto text = secret_read(home_dir(), name);
        if (!text)
            return failf("guardian.service.auth names secret '{}' ({}): {}", name,
                         (secrets_dir(home_dir()) / name).string(), text.error().message);
        if (trim(*text).empty()) return failf("secret '{}' is empty", name);
        return std::string(trim(*text));
    }
    return failf("guardian.service.auth must be secret://name or env://VAR, got '{}'", reference);
}

// The sources are tried in a fixed order: the channel's pinned service, the environment's URL, the
// first guardian in the provider list, then the platform guardian. A fault in the source that was
// chosen ends the lookup with an error; it does not move on to the next source.
Result<GuardianService> guardian_service_of(const ChannelRecord& record) {
    const auto env_url = env_text("TARNKIT_GUARDIAN_URL");

    // The provider list is checked before the channel's own service, so a broken list is never
    // silently bypassed by one channel and not another.
    const fs::path list_path = home_dir() / "providers.json";
    std::optional<Json> providers;
    {
        // The result has two layers: an error stops the lookup, while an empty optional leaves
        // `providers` unset and lets it go on.
        auto text = plat::read_private_file(list_path);
        if (!text) return failf("cannot read the provider list {} : {}", list_path.string(), text.error().message);
        if (*text) {
            auto parsed = json_parse(**text);
            if (!parsed)
                return failf("cannot parse the provider list {} ({}) — refusing to silently use the platform guardian "
                             "instead",
                             list_path.string(), parsed.error().message);
            providers = std::move(*parsed);
        }
    }
    // This token serves the environment's URL and the platform guardian. A pinned service or
    // provider entry uses only its own `auth`, so the shared token is not sent to it.
    const auto env_token = env_text("TARNKIT_GUARDIAN_TOKEN");

    if (const Json* pinned = chan_guardian_service(record)) {
        std::string url = str_trimmed(*pinned, "url");
        if (url.empty()) return fail("guardian.service is pinned on this channel but has no url");
        return service_from(*pinned, std::move(url), true);
    }

    if (env_url) {
        GuardianService s;
        s.url = *env_url;
        s.token = env_token ? env_token : default_secret_token();
        return s;
    }

    if (providers)
        if (const Json* list = json_arr(*providers, "providers"))
            for (const Json& p : *list) {
                // Entries are taken in list order, and one without a capability array is passed
                // over. Capabilities of ["chat", "guardian"] match, and the first match decides:
                // if it has no url that is an error, even when a later entry would do.
                const Json* caps = json_arr(p, "capabilities");
                if (!caps) continue;
                bool guardian = false;
                for (const Json& c : *caps) guardian = guardian || (c.is_string() && c == "guardian");
                if (!guardian) continue;
                std::string url = str_trimmed(p, "url");
                if (url.empty())
                    return failf("{} lists a guardian provider '{}' with no url", list_path.string(),
                                 json_str(p, "label").value_or("(unlabelled)"));
                return service_from(p, std::move(url), false);
            }

    GuardianService s;
    s.url = platform_guardian_url();
    if (s.url.empty())
        return fail("no guardian service is configured on this machine: pin one on the channel, set "
                    "TARNKIT_GUARDIAN_URL, list a guardian provider, or set TARNKIT_CONSOLE_URL for the platform "
                    "guardian");
    s.token = env_token ? env_token : default_secret_token();
    // The login credential is the last resort, after the environment's token and the
    // `guardian-token` secret. It is tried for the platform guardian alone, not for a service
    // named by TARNKIT_GUARDIAN_URL.
    if (!s.token)
        if (auto creds = credentials_load(); creds && !trim(creds->token).empty()) s.token = creds->token;
    return s;
}

// Builds the band that is sent: allow and escalate from the channel's record, block from the
// policy, each with its own fallback. A record with allow 0.9 and a policy with block 0.3 give
// 0.9, 0.55 and 0.3. The policy's own allow and escalate are replaced, and the input policy is
// left unchanged because a copy is edited. A policy that is not an object is returned as it is.
Json guardian_thresholds(const Json& policy, const ChannelRecord& record) {
    if (!policy.is_object()) return policy;
    const Json* g = json_obj(record, "guardian");
    const Json* t = g ? json_obj(*g, "thresholds") : nullptr;
    const Json* own = json_obj(policy, "thresholds");
    Json out = policy;
    Json th = Json::object();
    th["allow"] = (t ? json_f64(*t, "allow") : std::nullopt).value_or(0.8);
    th["escalate"] = (t ? json_f64(*t, "escalate") : std::nullopt).value_or(0.55);
    th["block"] = (own ? json_f64(*own, "block") : std::nullopt).value_or(0.2);
    out["thresholds"] = std::move(th);
    return out;
}

// chancli_band_report reads the band back out of this function's result, so a change to the
// thresholds sent here shows up in that report too.
Json guardian_pre_request(const ChannelRecord& record, const Json& policy, std::string_view message) {
    Json r = Json::object();
    r["phase"] = "pre";
    r["policy"] = guardian_thresholds(policy, record);
    r["message"] = std::string(message);
    return r;
}

// Rows without a body are skipped, so the result can be shorter than `rows` and its positions need
// not match theirs.
std::vector<std::string> released_bodies(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows)
        if (auto b = json_str(row, "body")) out.push_back(std::move(*b));
    return out;
}

namespace {

// One request to the service under its time-out; the HTTP client's own deadline runs inside it.
asio::awaitable<JsonResult> guardctl_exchange(GuardianService service, std::string method, std::string path,
                                              std::optional<std::string> body) {
    using namespace asio::experimental::awaitable_operators;
    const std::string url = joined_url(service.url, path);
    // The URL is checked only when a token would travel with it, and before anything is sent.
    if (service.token)
        if (auto allowed = token_url_check(url, "the guardian service"); !allowed)
            co_return std::unexpected(RequestError(allowed.error()));
    const uint64_t limit = service.timeout_ms;
    // The lambda captures nothing and takes its arguments by value, so the coroutine it starts
    // depends neither on the closure nor on this frame's locals.
    auto exchange = [](std::string method, std::string url, std::optional<std::string> token,
                       std::optional<std::string> body, uint64_t limit) -> asio::awaitable<JsonResult> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(limit));
        // The request races the timer and the loser is cancelled. Index 0 means the request
        // finished first, whether with an answer or an error; otherwise the time-out error below
        // is returned. That error carries no HTTP status, so retryable() accepts it.
        auto r = co_await (json_request(std::move(method), std::move(url), std::move(token), std::move(body)) ||
                           timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::unexpected(RequestError(Error(fmt::format("guardian did not answer within {}ms", limit))));
    };
    co_return co_await on_a_strand(exchange(std::move(method), url, std::move(service.token), std::move(body), limit));
}

}  // namespace

// Makes a single attempt. Retrying is left to the callers, because deciding and compiling follow
// different rules.
asio::awaitable<JsonResult> guardctl_post(GuardianService service, std::string path, Json body) {
    co_return co_await guardctl_exchange(std::move(service), "POST", std::move(path), json_compact(body));
}

asio::awaitable<JsonResult> guardctl_capabilities(GuardianService service) {
    co_return co_await guardctl_exchange(std::move(service), "GET", "/v1/capabilities", std::nullopt);
}

// The deny word also covers a value outside the enumeration, so an unexpected band reads as the
// strictest one.
std::string_view guardian_band_word(GuardianDecision::Band band) {
    switch (band) {
        case GuardianDecision::Band::allow: return "allow";
        case GuardianDecision::Band::escalate: return "escalate";
        case GuardianDecision::Band::deny: break;
    }
    return "deny";
}

// The `unavailable` flag is what tells this decision from one the service made; the band is left
// at its initial value.
GuardianDecision guardian_unavailable(std::string reason, std::string phase) {
    GuardianDecision d;
    d.reason = std::move(reason);
    d.phase = std::move(phase);
    d.unavailable = true;
    return d;
}

// Only the three known band words are accepted. Any other word, or none, becomes an unavailable
// decision, so a newer service cannot be misread as allowing a call.
GuardianDecision guardian_decision_parse(const Json& answer, std::string_view phase) {
    const auto band = json_str(answer, "band");
    GuardianDecision d;
    if (band == "allow") d.band = GuardianDecision::Band::allow;
    else if (band == "escalate") d.band = GuardianDecision::Band::escalate;
    else if (band == "deny") d.band = GuardianDecision::Band::deny;
    else
        return guardian_unavailable(
            fmt::format("guardian returned a band this connector does not understand ({})", band.value_or("absent")),
            std::string(phase));
    // Missing or non-finite scores take the least favourable values and do not alter the band. An
    // answer of just {"band":"allow"} gives allow with p_allow 0.0, p_block 1.0 and "no reason
    // given".
    d.p_allow = finite_number(answer, "p_allow").value_or(0.0);
    d.p_block = finite_number(answer, "p_block").value_or(1.0);
    if (const Json* f = json_arr(answer, "firing"))
        for (const Json& item : *f)
            if (item.is_string()) d.firing.push_back(item.get<std::string>());
    d.reason = json_str(answer, "reason").value_or("no reason given");
    d.policy_hash = json_str(answer, "policy_hash").value_or("");
    d.model = json_str(answer, "model").value_or("");
    d.phase = std::string(phase);
    d.latency_ms = json_u64(answer, "latency_ms").value_or(0);
    return d;
}

// Writes more than guardian_decision_parse reads: `vouched_firing` and `unavailable` are worked
// out on this side and are not taken from a service's answer.
Json guardian_decision_to_json(const GuardianDecision& d) {
    Json j = Json::object();
    j["band"] = std::string(guardian_band_word(d.band));
    j["p_allow"] = d.p_allow;
    j["p_block"] = d.p_block;
    j["firing"] = d.firing;
    j["vouched_firing"] = d.vouched_firing;
    j["reason"] = d.reason;
    j["policy_hash"] = d.policy_hash;
    j["model"] = d.model;
    j["phase"] = d.phase;
    j["latency_ms"] = d.latency_ms;
    j["unavailable"] = d.unavailable;
    return j;
}

asio::awaitable<GuardianDecision> guardian_decide(Json request, GuardianService service, std::string phase) {
    auto answer = co_await guardctl_post(service, "/v1/decide", request);
    // A 503 or a time-out is tried once more after 250 ms, while a 400 is final. Two attempts that
    // both run out of time therefore take about twice the service's time-out plus the pause. The
    // request is passed as a copy because it is needed again for the retry and for its question
    // keys below.
    if (!answer && retryable(answer.error())) {
        co_await pause_ms(250);
        answer = co_await guardctl_post(service, "/v1/decide", request);
    }
    if (!answer) co_return guardian_unavailable(fmt::format("guardian unavailable: {}", answer.error().message), phase);
    GuardianDecision d = guardian_decision_parse(*answer, phase);
    std::vector<std::string> keys;
    if (const Json* policy = json_obj(request, "policy"))
        if (const Json* qs = json_arr(*policy, "questions"))
            for (const Json& q : *qs)
                if (auto k = json_str(q, "key")) keys.push_back(std::move(*k));
    // Keeps the firing keys that belong to questions in the policy this request carried. With
    // questions q1 and q2 and firing [q1, x9], only q1 is copied, while x9 stays in `firing`
    // alone.
    for (const std::string& f : d.firing)
        if (std::find(keys.begin(), keys.end(), f) != keys.end()) d.vouched_firing.push_back(f);
    co_return d;
}

// A policy is current only when `policy_for` equals the present `contract_hash`. Once the
// contract's hash changes, the old policy stops counting without having to be deleted, and a
// record lacking either hash has no current policy.
std::optional<Json> guardian_current_policy(const ChannelRecord& record) {
    const Json* g = json_obj(record, "guardian");
    if (!g) return std::nullopt;
    auto hash = json_str(*g, "contract_hash");
    auto for_ = json_str(*g, "policy_for");
    const Json* policy = json_obj(*g, "policy");
    if (!hash || !for_ || *hash != *for_ || !policy) return std::nullopt;
    return *policy;
}

// Session text is sent only for the "session" scope. Other scopes give the reason it was withheld,
// so the user can be told; blank text gives neither text nor reason, since there was nothing to
// withhold.
SessionContextChoice guardian_session_context(const ChannelRecord& record, std::string_view session_text) {
    if (trim(session_text).empty()) return {};
    const std::string scope = chan_scope(record);
    if (scope == "session") return {std::string(session_text), ""};
    if (scope == "per_caller")
        return {std::nullopt,
                "this channel starts a NEW session for each caller, so the session you are authoring from is not one "
                "it will govern — the questions come from the contract alone"};
    if (scope == "singleton")
        return {std::nullopt,
                "this channel answers from ONE session of its own, created on its first call, so the session you are "
                "authoring from is not the one it will govern — the questions come from the contract alone"};
    return {std::nullopt, "this channel's scope is not one the compiler takes session context for"};
}

// Does nothing when the record has no guardian object. The hash is read from the record at this
// moment, so the contract must not change between compiling and this call, or the policy would be
// tied to the wrong text.
void guardian_store_policy(ChannelRecord& record, const Json& policy, std::string_view policy_hash,
                           std::string_view compiled_by, std::string_view session_summary) {
    if (!record.is_object()) return;
    auto it = record.find("guardian");
    if (it == record.end() || !it->is_object()) return;
    Json& g = *it;
    const std::string for_ = json_str(g, "contract_hash").value_or("");
    g["policy"] = policy;
    g["policy_hash"] = std::string(policy_hash);
    g["policy_for"] = for_;
    g["policy_by"] = std::string(compiled_by);
    // Only the fact that a session summary came back is stored, not the summary.
    g["policy_session_context"] = !session_summary.empty();
}

// Must be called before the new contract is stored, because it compares the new text with the
// record's present one. A first contract arms the guardian. Later edits keep its state: a stored
// contract with `enabled` false stays disarmed whatever the new text is.
bool guardian_enabled_after_contract(const ChannelRecord& record, std::string_view contract) {
    const Json* g = json_obj(record, "guardian");
    const std::string current = g ? json_str(*g, "contract").value_or("") : "";
    if (!trim(contract).empty() && trim(current).empty()) return true;
    return g && json_bool(*g, "enabled") == true && !trim(current).empty();
}

// The record is held by reference across awaits, so the caller must keep it alive until the
// coroutine ends. On success it already contains the new policy.
asio::awaitable<Result<GuardianCompileOutcome>> guardian_compile(ChannelRecord& record, std::string session_text) {
    GuardianCompileOutcome out;
    // A current policy is returned without contacting the service, with `compiled` still at its
    // initial value and the other details empty.
    if (auto current = guardian_current_policy(record)) {
        out.policy = std::move(*current);
        co_return out;
    }
    const Json* g = json_obj(record, "guardian");
    const std::string contract(trim(g ? json_str(*g, "contract").value_or("") : ""));
    if (contract.empty()) co_return fail("the guardian is enabled on this channel but it has no contract");
    auto service = guardian_service_of(record);
    if (!service) co_return fail(service.error());
    const SessionContextChoice context = guardian_session_context(record, session_text);

    GuardianService svc = std::move(*service);
    // Compiling gets at least kCompileAttemptMs for each attempt; a longer configured time-out is
    // kept.
    svc.timeout_ms = std::max(svc.timeout_ms, kCompileAttemptMs);
    const uint64_t start = now_ms();
    std::string last = "the compile was never attempted";
    std::optional<Json> answer;
    // The pause grows with each retry: 500 ms before the second attempt, 1000 ms before a third.
    // The budget is checked after the pause and before sending, so it prevents a new attempt but
    // does not cut short one in progress. At that point `i` equals the number of attempts already
    // made, which is what the message reports.
    for (int i = 0; i < kCompileAttempts && !answer; ++i) {
        if (i >= 1) {
            co_await pause_ms(500 * static_cast<uint64_t>(i));
            if (now_ms() - start >= kCompileBudgetMs)
                co_return failf("the contract did not compile within {}ms ({} attempt(s)): {}", kCompileBudgetMs, i,
                                last);
        }
        Json request = Json::object();
        request["contract"] = contract;
        if (context.send) request["session"] = *context.send;
        auto r = co_await guardctl_post(svc, "/v1/compile", std::move(request));
        if (!r) {
            // An HTTP status below 500 ends the compile at once, as sending the same contract
            // again would not help. Other failures are remembered in `last` for the final message.
            if (!retryable(r.error())) co_return failf("the contract did not compile: {}", r.error().message);
            last = r.error().message;
            continue;
        }
        // An answer without a policy object counts as a failed attempt, so the code after the loop
        // can rely on `policy` being there.
        if (!json_obj(*r, "policy")) {
            last = "guardian returned no policy";
            continue;
        }
        answer = std::move(*r);
    }
    if (!answer) co_return failf("the contract did not compile after {} attempts: {}", kCompileAttempts, last);

    out.policy = (*answer)["policy"];
    out.compiled = true;
    out.policy_hash = json_str(*answer, "policy_hash").value_or("");
    out.compiled_by = str_trimmed(*answer, "compiled_by");
    out.session_summary = str_trimmed(*answer, "session_summary");
    out.session_summary_error = str_trimmed(*answer, "session_summary_error");
    out.session_context_withheld = context.withheld;
    // Storing the policy with the contract's hash is what lets the next call return early.
    guardian_store_policy(record, out.policy, out.policy_hash, out.compiled_by, out.session_summary);
    co_return out;
}

// The session text is empty, so the policy comes from the contract alone. Only the policy and
// whether it is new are passed on.
asio::awaitable<Result<EnsuredPolicy>> guardian_ensure_policy(ChannelRecord& record) {
    auto r = co_await guardian_compile(record, "");
    if (!r) co_return fail(r.error());
    co_return EnsuredPolicy{std::move(r->policy), r->compiled};
}

// The contract may have been edited while the service was working, so the stored record is looked
// at again inside the update. If the policy was compiled for hash A and the record now has hash B,
// nothing is copied and the call still returns success. A caller cannot tell from the result
// whether the policy was stored.
Result<void> guardian_save_compiled(const ChannelStore& store, std::string_view id, const ChannelRecord& compiled) {
    const Json* fresh = json_obj(compiled, "guardian");
    if (!fresh) return {};
    // `fresh` points into `compiled`, which the caller keeps alive until this function returns.
    auto saved = chan_update(store, id, [fresh](ChannelRecord& r) -> Result<bool> {
        auto it = r.find("guardian");
        if (it == r.end() || !it->is_object() || json_str(*it, "contract_hash") != json_str(*fresh, "contract_hash"))
            return false;
        // Copying just the policy's own keys preserves other changes made to the stored record in
        // the meantime, such as new thresholds.
        for (const char* key : {"policy", "policy_hash", "policy_for", "policy_by", "policy_session_context"})
            if (auto m = fresh->find(key); m != fresh->end()) (*it)[key] = *m;
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

// Leaves the new policy in `record` only; the command saves it afterwards when `compiled` is true.
asio::awaitable<Result<EnsuredPolicy>> guardctl_compile_cli(ChannelRecord& record) {
    co_return co_await guardian_ensure_policy(record);
}

}  // namespace tarn::channel
