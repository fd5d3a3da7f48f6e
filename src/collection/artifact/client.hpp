// The client side of the workspace's artifact service, shared by `tarn artifact`, the collection
// and creation commands and the publishing sequence: which server, credential and workspace a
// command run uses (ArtifactContext), where the service answers (artifacts_base_url), how a query
// string is written, the two exchanges every route goes through (a JSON request, or a byte
// exchange whose status the caller judges), the reply check of the collection operations, and
// the response-header lookup.
//
// A bearer credential is never sent over plain http:// to anything but a loopback address: the
// server can be any `--server` a user typed. Byte exchanges are bounded by the same request
// deadline as JSON requests. Nothing here retries, prints or keeps state between requests; every
// function is safe to call from any thread, and each request is awaited by its caller alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"

namespace tarn::collection {

namespace asio = boost::asio;

// The resolved target of one command run against the artifact service.
struct ArtifactContext {
    std::string server;     // the vexil server's base URL, as stored or given with --server
    std::string token;      // the bearer credential of every request but presigned part uploads
    std::string workspace;  // selects the service's host or path

    bool operator==(const ArtifactContext&) const = default;
};

inline constexpr std::string_view kNotLoggedIn = "not logged in — run `tarn login` first, or pass --token";
inline constexpr std::string_view kWorkspaceUnknown =
    "workspace unknown — pass --workspace <id> (the agent token carries no workspace claim)";

// The context from a stored login and the command's flags: a non-empty --server and --token
// replace the login's; the workspace is a non-empty --workspace, else the token's `workspace`
// claim when it is a string, else the error kWorkspaceUnknown.
Result<ArtifactContext> artifact_context_from(const Credentials& login, std::span<const FlagPair> flags);

// The stored login (refreshed first when due) resolved as above. A login is required even with
// --token, since it supplies the server: without one, or when it cannot be read or refreshed, the
// error is kNotLoggedIn.
asio::awaitable<Result<ArtifactContext>> artifact_context(ParsedWords words);

// The workspace's service address for the context's server (service_url) followed by
// "/artifacts": {scheme}{workspace}.{host}/artifacts for a public server, {server}/{workspace}/
// artifacts for a local one. Every route is appended to it after a "/".
std::string artifacts_base_url(const ArtifactContext& ctx);

// Query parameters in the order they are sent; a key may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "?k=v&k2=v2" for the parameters whose value is not empty, each value through
// url_encode_component and each key as written; the empty text when no value is left, not even
// "?".
std::string query_string(const QueryParams& params);

// The value of the first header whose name equals `name` lower-cased (ASCII); the exchange
// delivers lower-case names, so "ETag" finds `etag`. Nothing when no header matches.
std::optional<std::string> http_header_get(const HttpHeaders& headers, std::string_view name);

// One JSON exchange with the context's token: the reply parsed (null for an empty or non-JSON
// body) for a 2xx status, else the HttpError or the transport failure. The body is compact JSON
// in the order its members were inserted. The reply is not judged further: a 2xx reply holding
// `error` comes back as it is.
asio::awaitable<JsonResult> artifact_json(ArtifactContext ctx, std::string method, std::string url,
                                          std::optional<Json> body);

// One byte exchange (status, headers and body whatever the status) bounded by the request
// deadline. With a token it carries "authorization: Bearer <token>"; the presigned part uploads
// pass none. Fails only when the exchange itself fails.
asio::awaitable<Result<HttpResponse>> artifact_exchange(std::string method, std::string url,
                                                        std::optional<std::string> token,
                                                        std::optional<std::string> body,
                                                        std::optional<std::string> content_type);

// The refusal of a byte route whose status is outside 200-299: "{what} failed (HTTP {status}):
// {reason}", the reason being the reply's `error` when the body is a JSON object holding a
// string there, else `fallback` (a body that is not JSON reads as null). Nothing for a 2xx status.
// `what` names the step: "download", "upload sub dir/a.png".
std::optional<Error> byte_route_refusal(const HttpResponse& reply, std::string_view what, std::string_view fallback);

// The reply check of the collection operations: an object whose `error` member is a string becomes
// the error "{op}: {error}"; any other reply passes unchanged.
Result<Json> artifact_reply_check(std::string_view op, Json reply);

// The reply's `id` when it is a string, else the empty text.
std::string artifact_id_of(const Json& reply);

// GET {base}/{op}{query} with the token, then the reply check under the operation's name. The
// error keeps the HTTP status of a refused request, so a caller can tell a 404 from a 502.
asio::awaitable<std::expected<Json, RequestError>> collection_get(ArtifactContext ctx, std::string op,
                                                                  QueryParams params);

// POST {base}/{op} with the body as compact JSON, then the reply check under the operation's name.
asio::awaitable<std::expected<Json, RequestError>> collection_post(ArtifactContext ctx, std::string op, Json body);

// GET {base}/read?artifact_id={id}: the record only when the exchange succeeds, the reply passes
// the reply check and has an `id` member. Any other outcome is nothing, with the error dropped: to
// the caller a failed read and a missing artifact look the same.
asio::awaitable<std::optional<Json>> artifact_read(ArtifactContext ctx, std::string id_or_alias);

}  // namespace tarn::collection
