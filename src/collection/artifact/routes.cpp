/*
 * Turns each artifact operation into one HTTP request. The JSON operations assemble a body or a
 * query and go through `post` or `get`, which append the operation's name to the base URL and call
 * artifact_json. The operations on file bytes build their own URL and call artifact_exchange with
 * the token taken out of the context; the upload of a single part is the exception, as it is
 * handed a complete URL. Arguments are taken by value and moved along, so whatever is derived from
 * the context has to be computed before the context is given away.
 */
#include "collection/artifact/routes.hpp"

#include "collection/artifact/bundle.hpp"
#include "foundation/http/url.hpp"

namespace tarn::collection {

namespace {

// `op` goes into the URL as it stands, with no encoding, so it has to be a fixed route name and
// not user input.
std::string route(const ArtifactContext& ctx, std::string_view op) { return artifacts_base_url(ctx) + "/" + std::string(op); }

// {base}/{id}/files/{path}
std::string file_url(const ArtifactContext& ctx, std::string_view id, std::string_view path) {
    return artifacts_base_url(ctx) + "/" + url_encode_component(id) + "/files/" + encode_file_path(path);
}

// `op` is a view held in a coroutine frame, so its text must outlive the call; the callers here
// pass string literals. The URL is a separate statement because it reads `ctx`, which the next
// line moves from, and the order in which call arguments are evaluated is not fixed.
asio::awaitable<JsonResult> post(ArtifactContext ctx, std::string_view op, Json body) {
    std::string url = route(ctx, op);
    co_return co_await artifact_json(std::move(ctx), "POST", std::move(url), std::move(body));
}

asio::awaitable<JsonResult> get(ArtifactContext ctx, std::string_view op, QueryParams params) {
    // Callers list their optional parameters even when the value is empty, so leaving those out of
    // the URL is query_string's job.
    std::string url = route(ctx, op) + query_string(params);
    co_return co_await artifact_json(std::move(ctx), "GET", std::move(url), std::nullopt);
}

// A body that starts from this has `artifact_id` as its first member, and what callers add later
// follows it.
Json with_id(std::string_view id) { return Json{{"artifact_id", std::string(id)}}; }

std::string upper_ascii(std::string text) {
    // Only the bytes a to z change, whatever the locale: 'p' (112) becomes 112 - 97 + 65 = 80,
    // 'P'. Other bytes, UTF-8 sequences included, pass through.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// An empty string counts as "not given", so a member written through here cannot be sent as an
// empty string.
void put_if(Json& body, std::string_view key, const std::string& value) {
    if (!value.empty()) body[std::string(key)] = value;
}

}  // namespace

Json artifact_create_body(const ArtifactCreate& create) {
    Json body = Json::object();
    put_if(body, "alias", create.alias);
    // `type` is written without a test, so it is sent even when empty. The order of these
    // statements is the order of members the header promises.
    body["type"] = create.type;
    // A config that is not an object is dropped here without an error, just like an empty one.
    if (create.config.is_object() && !create.config.empty()) body["config"] = create.config;
    put_if(body, "parent_id", create.parent_id);
    put_if(body, "visibility", create.visibility);
    // Presence alone decides here: a manifest that is given but is an empty object is still sent,
    // unlike an empty config.
    if (create.manifest) body["manifest"] = *create.manifest;
    return body;
}

asio::awaitable<JsonResult> artifact_create(ArtifactContext ctx, ArtifactCreate create) {
    co_return co_await post(std::move(ctx), "create", artifact_create_body(create));
}

asio::awaitable<JsonResult> artifact_list(ArtifactContext ctx, std::string parent) {
    QueryParams params{{"parent_id", std::move(parent)}};
    co_return co_await get(std::move(ctx), "list", std::move(params));
}

asio::awaitable<JsonResult> artifact_fetch(ArtifactContext ctx, std::string id) {
    QueryParams params{{"artifact_id", std::move(id)}};
    co_return co_await get(std::move(ctx), "read", std::move(params));
}

asio::awaitable<JsonResult> artifact_list_files(ArtifactContext ctx, std::string id, std::string version) {
    QueryParams params{{"artifact_id", std::move(id)}, {"version", std::move(version)}};
    co_return co_await get(std::move(ctx), "list_files", std::move(params));
}

asio::awaitable<JsonResult> artifact_delete(ArtifactContext ctx, std::string id) {
    co_return co_await post(std::move(ctx), "delete", with_id(id));
}

asio::awaitable<JsonResult> artifact_edit(ArtifactContext ctx, ArtifactEdit edit) {
    Json body = with_id(edit.id);
    // The tests on `manifest` and `config` ask whether a value was given, not whether it has
    // members, so an empty object does reach the service.
    if (edit.manifest) body["manifest"] = std::move(*edit.manifest);
    if (edit.config) body["config"] = std::move(*edit.config);
    put_if(body, "type", edit.type);
    if (edit.stage) body["stage"] = true;
    co_return co_await post(std::move(ctx), "edit", std::move(body));
}

asio::awaitable<JsonResult> artifact_set_permissions(ArtifactContext ctx, std::string id, Json permissions) {
    // Only the id and config are set; the other fields keep their defaults and so stay out of the
    // request. An empty permissions object still travels, as {"config": {"permissions": {}}},
    // which is how removing the last entry is expressed.
    ArtifactEdit edit{.id = std::move(id), .config = Json{{"permissions", std::move(permissions)}}};
    co_return co_await artifact_edit(std::move(ctx), std::move(edit));
}

asio::awaitable<JsonResult> artifact_commit(ArtifactContext ctx, std::string id, std::string comment,
                                            std::string version) {
    Json body = with_id(id);
    put_if(body, "comment", comment);
    put_if(body, "version", version);
    co_return co_await post(std::move(ctx), "commit", std::move(body));
}

asio::awaitable<JsonResult> artifact_discard(ArtifactContext ctx, std::string id) {
    co_return co_await post(std::move(ctx), "discard_changes", with_id(id));
}

asio::awaitable<JsonResult> artifact_storage_usage(ArtifactContext ctx) {
    co_return co_await post(std::move(ctx), "storage_usage", Json::object());
}

asio::awaitable<JsonResult> artifact_presign(ArtifactContext ctx, PresignRequest request) {
    // Upper-cased once, so that the route choice below and the `method` member agree: "put"
    // selects put_file and is sent as "PUT".
    const std::string method = upper_ascii(request.method);
    Json body = with_id(request.id);
    body["path"] = request.path;
    body["method"] = method;
    // Size and expiry are optionals and not tested for zero, so an explicit 0 is sent.
    if (request.size) body["size"] = *request.size;
    put_if(body, "version", request.version);
    if (request.expires_in) body["expires_in"] = *request.expires_in;
    // Any method other than PUT takes the second route, with its upper-cased name still in the
    // body. This local hides the function `route` for the rest of the scope; `post` calls that
    // function itself.
    const char* const route = method == "PUT" ? "put_file" : "get_presigned_url";
    co_return co_await post(std::move(ctx), route, std::move(body));
}

asio::awaitable<JsonResult> artifact_multipart_start(ArtifactContext ctx, std::string id, std::string path,
                                                     uint64_t part_count, uint64_t size, uint64_t part_size) {
    Json body = with_id(id);
    body["path"] = path;
    body["part_count"] = part_count;
    body["size"] = size;
    body["part_size"] = part_size;
    co_return co_await post(std::move(ctx), "start_multipart_upload", std::move(body));
}

asio::awaitable<JsonResult> artifact_multipart_complete(ArtifactContext ctx, std::string id, std::string path,
                                                        std::string upload_id, std::vector<CompletedPart> parts) {
    Json body = with_id(id);
    body["path"] = path;
    body["upload_id"] = upload_id;
    Json list = Json::array();
    // The parts are listed in the order the caller collected them; nothing is sorted or checked
    // for duplicates here.
    for (const CompletedPart& part : parts) list.push_back(Json{{"part_number", part.part_number}, {"etag", part.etag}});
    body["parts"] = std::move(list);
    co_return co_await post(std::move(ctx), "complete_multipart_upload", std::move(body));
}

asio::awaitable<Result<HttpResponse>> artifact_file_put(ArtifactContext ctx, std::string id, std::string path,
                                                        std::string bytes) {
    // The URL comes first because it reads the context, whose token is moved out in the call
    // below.
    std::string url = file_url(ctx, id, path);
    co_return co_await artifact_exchange("PUT", std::move(url), std::move(ctx.token), std::move(bytes),
                                         std::string(media_type_of(path)));
}

asio::awaitable<Result<HttpResponse>> artifact_file_get(ArtifactContext ctx, std::string id, std::string path,
                                                        std::string version) {
    const QueryParams params{{"version", std::move(version)}};
    std::string url = file_url(ctx, id, path) + query_string(params);
    co_return co_await artifact_exchange("GET", std::move(url), std::move(ctx.token), std::nullopt, std::nullopt);
}

asio::awaitable<Result<HttpResponse>> artifact_file_delete(ArtifactContext ctx, std::string id, std::string path) {
    std::string url = file_url(ctx, id, path);
    co_return co_await artifact_exchange("DELETE", std::move(url), std::move(ctx.token), std::nullopt, std::nullopt);
}

asio::awaitable<Result<HttpResponse>> artifact_zip(ArtifactContext ctx, std::string id, std::string version,
                                                   std::vector<std::string> paths) {
    std::string joined;
    // The comma goes in only once `joined` holds something: {"a.txt", "b/c.txt"} gives
    // "a.txt,b/c.txt", and no paths leave it empty.
    for (const std::string& path : paths) joined += (joined.empty() ? "" : ",") + path;
    const QueryParams params{{"version", std::move(version)}, {"paths", std::move(joined)}};
    std::string url = artifacts_base_url(ctx) + "/" + url_encode_component(id) + "/zip" + query_string(params);
    co_return co_await artifact_exchange("GET", std::move(url), std::move(ctx.token), std::nullopt, std::nullopt);
}

// Takes no context, and uses the URL exactly as handed in, with no base, encoding or query added.
asio::awaitable<Result<HttpResponse>> artifact_part_put(std::string url, std::string bytes) {
    co_return co_await artifact_exchange("PUT", std::move(url), std::nullopt, std::move(bytes),
                                         std::string("application/octet-stream"));
}

}  // namespace tarn::collection
