#include "collection/artifact/client.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/http/error.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/http/url.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kServiceName = "the artifact service";

// A flag given with a value; an empty value counts as not given.
std::optional<std::string> given(std::span<const FlagPair> flags, std::string_view name) {
    auto value = args_value_of(flags, name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

Result<ArtifactContext> artifact_context_from(const Credentials& login, std::span<const FlagPair> flags) {
    ArtifactContext ctx{login.server, login.token, {}};
    if (auto server = given(flags, "server")) ctx.server = *server;
    if (auto token = given(flags, "token")) ctx.token = *token;
    if (auto workspace = given(flags, "workspace")) {
        ctx.workspace = *workspace;
    } else if (auto claims = jwt_claims(ctx.token); claims && json_str(*claims, "workspace")) {
        ctx.workspace = *json_str(*claims, "workspace");
    } else {
        return fail(std::string(kWorkspaceUnknown));
    }
    return ctx;
}

asio::awaitable<Result<ArtifactContext>> artifact_context(ParsedWords words) {
    auto login = co_await credentials_fresh();
    if (!login) co_return fail(std::string(kNotLoggedIn));
    co_return artifact_context_from(*login, words.flags);
}

std::string artifacts_base_url(const ArtifactContext& ctx) { return service_url(ctx.server, ctx.workspace) + "/artifacts"; }

std::string query_string(const QueryParams& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (value.empty()) continue;
        out += out.empty() ? '?' : '&';
        out += key;
        out += '=';
        out += url_encode_component(value);
    }
    return out;
}

std::optional<std::string> http_header_get(const HttpHeaders& headers, std::string_view name) {
    const std::string wanted = to_lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

asio::awaitable<JsonResult> artifact_json(ArtifactContext ctx, std::string method, std::string url,
                                          std::optional<Json> body) {
    if (auto allowed = token_url_check(url, kServiceName); !allowed)
        co_return std::unexpected(RequestError(allowed.error()));
    std::optional<std::string> text;
    if (body) text = json_compact(*body);
    co_return co_await json_request(std::move(method), std::move(url), std::move(ctx.token), std::move(text));
}

asio::awaitable<Result<HttpResponse>> artifact_exchange(std::string method, std::string url,
                                                        std::optional<std::string> token,
                                                        std::optional<std::string> body,
                                                        std::optional<std::string> content_type) {
    if (token) {
        if (auto allowed = token_url_check(url, kServiceName); !allowed) co_return fail(allowed.error());
    }
    const uint64_t secs = request_timeout_secs();
    auto answer = co_await request_timeout_poll(
        request_timeout_new(secs, http_exchange(method, url, std::move(token), std::move(body), std::move(content_type))));
    if (!answer)
        co_return failf("no reply within {}s (client deadline) for {} {} — the request may have been delivered and "
                        "acted on; only the answer is missing",
                        secs, method, url);
    co_return std::move(*answer);
}

std::optional<Error> byte_route_refusal(const HttpResponse& reply, std::string_view what, std::string_view fallback) {
    if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
    std::string reason(fallback);
    if (auto parsed = json_parse(reply.body)) {
        if (auto error = json_str(*parsed, "error")) reason = terminal_safe(*error);
    }
    return Error(fmt::format("{} failed (HTTP {}): {}", what, reply.status, reason));
}

Result<Json> artifact_reply_check(std::string_view op, Json reply) {
    if (auto error = json_str(reply, "error")) return failf("{}: {}", op, terminal_safe(*error));
    return reply;
}

std::string artifact_id_of(const Json& reply) { return json_str(reply, "id").value_or(""); }

namespace {

std::expected<Json, RequestError> checked(std::string_view op, JsonResult reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto passed = artifact_reply_check(op, std::move(*reply));
    if (!passed) return std::unexpected(RequestError(std::move(passed.error())));
    return std::move(*passed);
}

}  // namespace

asio::awaitable<std::expected<Json, RequestError>> collection_get(ArtifactContext ctx, std::string op,
                                                                  QueryParams params) {
    std::string url = artifacts_base_url(ctx) + "/" + op + query_string(params);
    co_return checked(op, co_await artifact_json(std::move(ctx), "GET", std::move(url), std::nullopt));
}

asio::awaitable<std::expected<Json, RequestError>> collection_post(ArtifactContext ctx, std::string op, Json body) {
    std::string url = artifacts_base_url(ctx) + "/" + op;
    co_return checked(op, co_await artifact_json(std::move(ctx), "POST", std::move(url), std::move(body)));
}

asio::awaitable<std::optional<Json>> artifact_read(ArtifactContext ctx, std::string id_or_alias) {
    QueryParams params{{"artifact_id", std::move(id_or_alias)}};
    auto reply = co_await collection_get(std::move(ctx), "read", std::move(params));
    if (!reply || !reply->is_object() || !reply->contains("id")) co_return std::nullopt;
    co_return std::move(*reply);
}

}  // namespace tarn::collection
