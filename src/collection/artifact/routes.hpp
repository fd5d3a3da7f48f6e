// The fixed routes of the artifact service, one operation each, on the base URL of client.hpp.
// JSON routes return the parsed reply of a 2xx status unchanged (an `error` member included) or the
// RequestError (HttpError for a refusal, else the transport failure); byte routes return the whole
// exchange, and the caller judges its status with byte_route_refusal. Artifact ids, versions and
// parents travel through url_encode_component, file paths through encode_file_path (bundle.hpp).
// Request bodies keep the member order below. Thread-safe; every call is awaited by its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"
#include "foundation/http/client.hpp"

namespace tarn::collection {

// POST create. `alias`, `parent_id`, `visibility` are sent when not empty, `config` when it has
// members, `manifest` when given.
struct ArtifactCreate {
    std::string alias;
    std::string type;
    Json config = Json::object();
    std::string parent_id;
    std::string visibility;
    std::optional<Json> manifest;
};
asio::awaitable<JsonResult> artifact_create(ArtifactContext ctx, ArtifactCreate create);
// The body artifact_create sends.
Json artifact_create_body(const ArtifactCreate& create);

// GET list, with parent_id when `parent` is not empty.
asio::awaitable<JsonResult> artifact_list(ArtifactContext ctx, std::string parent);

// GET read?artifact_id={id}: the whole record.
asio::awaitable<JsonResult> artifact_fetch(ArtifactContext ctx, std::string id);

// GET list_files?artifact_id={id}, with &version= when `version` is not empty.
asio::awaitable<JsonResult> artifact_list_files(ArtifactContext ctx, std::string id, std::string version);

// POST delete {artifact_id}.
asio::awaitable<JsonResult> artifact_delete(ArtifactContext ctx, std::string id);

// POST edit {artifact_id, manifest?, config?, type?, stage?}; `stage` is sent (as true) only when set,
// `type` only when not empty.
struct ArtifactEdit {
    std::string id;
    std::optional<Json> manifest;
    std::optional<Json> config;
    std::string type;
    bool stage = false;
};
asio::awaitable<JsonResult> artifact_edit(ArtifactContext ctx, ArtifactEdit edit);

// POST edit {artifact_id, config: {permissions}} with the artifact's complete permissions object.
asio::awaitable<JsonResult> artifact_set_permissions(ArtifactContext ctx, std::string id, Json permissions);

// POST commit {artifact_id, comment?, version?}, each optional member sent when not empty.
asio::awaitable<JsonResult> artifact_commit(ArtifactContext ctx, std::string id, std::string comment,
                                            std::string version);

// POST discard_changes {artifact_id}.
asio::awaitable<JsonResult> artifact_discard(ArtifactContext ctx, std::string id);

// POST storage_usage with the body "{}".
asio::awaitable<JsonResult> artifact_storage_usage(ArtifactContext ctx);

// POST put_file when `method` is PUT in any case, else get_presigned_url: {artifact_id, path,
// method upper-cased, size?, version? (when not empty), expires_in?}.
struct PresignRequest {
    std::string id;
    std::string path;
    std::string method = "GET";
    std::optional<uint64_t> size;
    std::string version;
    std::optional<int64_t> expires_in;
};
asio::awaitable<JsonResult> artifact_presign(ArtifactContext ctx, PresignRequest request);

// POST start_multipart_upload {artifact_id, path, part_count, size, part_size}.
asio::awaitable<JsonResult> artifact_multipart_start(ArtifactContext ctx, std::string id, std::string path,
                                                     uint64_t part_count, uint64_t size, uint64_t part_size);

// A part the storage plane took: its number and its etag without quotes.
struct CompletedPart {
    uint64_t part_number = 0;
    std::string etag;
};
// POST complete_multipart_upload {artifact_id, path, upload_id, parts: [{part_number, etag}...]}.
asio::awaitable<JsonResult> artifact_multipart_complete(ArtifactContext ctx, std::string id, std::string path,
                                                        std::string upload_id, std::vector<CompletedPart> parts);

// PUT {base}/{id}/files/{path}: the bytes, typed by media_type_of(path).
asio::awaitable<Result<HttpResponse>> artifact_file_put(ArtifactContext ctx, std::string id, std::string path,
                                                        std::string bytes);

// GET {base}/{id}/files/{path}, with ?version= when `version` is not empty.
asio::awaitable<Result<HttpResponse>> artifact_file_get(ArtifactContext ctx, std::string id, std::string path,
                                                        std::string version);

// DELETE {base}/{id}/files/{path}.
asio::awaitable<Result<HttpResponse>> artifact_file_delete(ArtifactContext ctx, std::string id, std::string path);

// GET {base}/{id}/zip with version= (when not empty) and paths= (the paths joined with "," and
// encoded as one value, when there are any).
asio::awaitable<Result<HttpResponse>> artifact_zip(ArtifactContext ctx, std::string id, std::string version,
                                                   std::vector<std::string> paths);

// PUT of one part to a presigned storage URL: application/octet-stream and no credential, since
// the URL itself is the authorisation.
asio::awaitable<Result<HttpResponse>> artifact_part_put(std::string url, std::string bytes);

}  // namespace tarn::collection
