/*
 * Fits an agent's environment to the context window of its model. The probe looks the model up in
 * the gateway's list and may add a "[1m]" tag or a token limit; the filter then reads that tag to
 * decide whether the one-million beta stays. The probe must therefore finish before the filter
 * runs, as both communicate only through the environment map.
 */
#include "session/agent/llmwindow.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/http/client.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kOneMillionBeta = "context-1m-2025-08-07";
constexpr uint64_t kWindowThreshold = 200000;

// Without a "[" the find gives npos and substr keeps the whole text; "claude-x [1m]" becomes
// "claude-x".
std::string base_model_id(std::string_view model) {
    auto p = model.find('[');
    return std::string(trim(model.substr(0, p)));
}

void log_window(const std::string& sid, std::string_view text) {
    fmt::print(stderr, "[tarnkit:agent:{}] context window: {}\n", sid, text);
}

}  // namespace

bool is_claude_model_id(std::string_view model) { return base_model_id(model).starts_with("claude-"); }

bool model_has_window_tag(std::string_view model) {
    auto t = trim(model);
    return t.ends_with(']') && t.find('[') != std::string_view::npos;
}

// The environment is held by reference across the request, so it must outlive this coroutine. Each
// early return leaves it unchanged.
asio::awaitable<void> context_window_probe(std::string session_id, AgentEnv& env,
                                           uint64_t deadline_secs) {
    auto model = agent_env_value(env, "ANTHROPIC_MODEL");
    if (!model) {
        log_window(session_id, "no ANTHROPIC_MODEL resolved — the daemon asserts nothing and Claude Code's own "
                               "default decides it");
        co_return;
    }
    // A tag already present is taken as the caller's choice, whatever its text, and no request is
    // made. This also keeps the code below from adding a second one.
    if (model_has_window_tag(*model)) co_return;
    auto base = agent_env_value(env, "ANTHROPIC_BASE_URL");
    std::optional<std::string> key;
    // The mere presence of an ANTHROPIC_API_KEY entry decides: the token is not consulted then,
    // even if the entry yields no value, and the probe ends at the check below.
    if (env.contains("ANTHROPIC_API_KEY")) key = agent_env_value(env, "ANTHROPIC_API_KEY");
    else key = agent_env_value(env, "ANTHROPIC_AUTH_TOKEN");
    if (!base || !key) co_return;

    std::string url = *base;
    while (url.ends_with('/')) url.pop_back();
    url += "/v1/models?limit=1000";
    HttpHeaders headers{{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}};

    auto timed = request_timeout_new(
        deadline_secs, send_request("GET", url, std::move(headers), std::nullopt, std::nullopt, std::nullopt));
    auto raced = co_await request_timeout_poll(std::move(timed));
    // Empty means the deadline passed; a failed request arrives as a value holding an error and is
    // handled below.
    if (!raced) {
        log_window(session_id, fmt::format("gateway did not answer in {}s — {} left untagged", deadline_secs, *model));
        co_return;
    }
    auto& resp = *raced;
    std::string error;
    if (!resp) error = resp.error().message;
    else if (resp->status < 200 || resp->status > 299) error = fmt::format("models fetch failed: HTTP {}", resp->status);
    if (!error.empty()) {
        log_window(session_id, fmt::format("could not ask the gateway ({}) — {} left untagged", error, *model));
        co_return;
    }
    std::optional<uint64_t> limit;
    if (auto body = json_parse(resp->body)) {
        if (const Json* data = json_arr(*body, "data")) {
            auto want = base_model_id(*model);
            for (const auto& e : *data) {
                auto id = json_str(e, "id");
                // Compared without the tag and surrounding blanks, and exactly. The first match
                // ends the search, so an entry lacking max_input_tokens leaves the limit empty and
                // is reported like an unlisted model, as is a body that does not parse.
                if (!id || *id != want) continue;
                limit = json_u64(e, "max_input_tokens");
                break;
            }
        }
    }
    if (!limit) {
        log_window(session_id, fmt::format("gateway does not list {} — left untagged", *model));
        co_return;
    }
    const uint64_t n = *limit;
    std::string trimmed(trim(*model));
    // The threshold itself does not count: a claude-* model with 200000 tokens stays untagged, one
    // with 200001 gets "[1m]". Any other model is at most trimmed.
    std::string renamed = is_claude_model_id(*model) && n > kWindowThreshold ? trimmed + "[1m]" : trimmed;
    if (renamed != *model) {
        env.insert_or_assign("ANTHROPIC_MODEL", renamed);
        log_window(session_id, fmt::format("{} -> {} (gateway says {} input tokens)", *model, renamed, n));
    }
    // An entry already in the environment wins over the gateway's number.
    if (!is_claude_model_id(*model) && !env.contains("CLAUDE_CODE_MAX_CONTEXT_TOKENS")) {
        env.insert_or_assign("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(n));
        log_window(session_id, fmt::format("{} is not a claude-* id, so CLAUDE_CODE_MAX_CONTEXT_TOKENS={} carries it "
                                           "(gateway says {} input tokens)",
                                           *model, n, n));
    }
}

void one_million_beta_filter(const std::string& session_id, AgentEnv& env) {
    auto model = agent_env_value(env, "ANTHROPIC_MODEL");
    // Only "[1m]" keeps the beta; a model with a different tag goes on to the filter.
    if (!model || trim(*model).ends_with("[1m]")) return;
    auto betas = agent_env_value(env, "ANTHROPIC_BETAS");
    if (!betas) return;
    bool found = false;
    std::string kept;
    // Rebuilds the list from trimmed, non-empty entries: "a", the beta, an empty entry and "b"
    // become "a,b".
    for (const auto& raw : split(*betas, ',')) {
        auto e = trim(raw);
        if (e == kOneMillionBeta) {
            found = true;
            continue;
        }
        if (e.empty()) continue;
        if (!kept.empty()) kept += ",";
        kept += e;
    }
    // Without the beta the variable keeps its exact text, blanks and empty entries included.
    if (!found) return;
    // When the beta was the only entry, the variable is stored with no value rather than as an
    // empty string.
    if (kept.empty()) env.insert_or_assign("ANTHROPIC_BETAS", std::nullopt);
    else env.insert_or_assign("ANTHROPIC_BETAS", kept);
    fmt::print(stderr,
               "[tarnkit:agent:{}] model {} does not ask for the 1M window — not sending the {} beta (it would be "
               "refused: #1185)\n",
               session_id, *model, kOneMillionBeta);
}

}  // namespace tarn::session
