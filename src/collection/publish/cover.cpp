/*
 * Gives an artifact its cover, either by asking the service to generate one or by uploading a
 * local image. The upload path runs in strict order: store the file, read the artifact, edit its
 * manifest, commit. Each step starts only if the one before it succeeded.
 */
#include "collection/publish/cover.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "foundation/http/url.hpp"

namespace tarn::collection {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The name every cover is stored under, whatever the local file's type.
constexpr std::string_view kCoverName = "cover.png";

Json with_artifact_id(const std::string& id) {
    Json body = Json::object();
    body["artifact_id"] = id;
    return body;
}

asio::awaitable<Result<std::string>> cover_generate(ArtifactContext ctx, std::string id) {
    std::string url = artifacts_base_url(ctx) + "/" + url_encode_component(id) + "/cover";
    auto reply = co_await artifact_json(std::move(ctx), "POST", std::move(url), Json::object());
    if (!reply) co_return fail(std::move(reply.error()));
    // A reply can arrive normally and still carry `error`, so a good transport result alone does
    // not mean a cover was made.
    if (auto error = json_str(*reply, "error")) co_return fail(terminal_safe(*error));
    co_return std::string("cover: generated");
}

}  // namespace

asio::awaitable<Result<void>> creation_commit(ArtifactContext ctx, std::string id) {
    auto committed = co_await collection_post(std::move(ctx), "commit", with_artifact_id(id));
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> creation_cover_set(ArtifactContext ctx, std::string id,
                                                        std::optional<fs::path> file) {
    // `ctx` and `id` can be moved here because this branch returns; the steps below pass copies,
    // as later calls need them again.
    if (!file || file->empty()) co_return co_await cover_generate(std::move(ctx), std::move(id));
    // The file goes up before the manifest names it, so a failed upload leaves no manifest
    // pointing at a missing cover.
    if (auto up = co_await creation_file_upload(ctx, id, *file, std::string(kCoverName)); !up) co_return fail(up.error());
    // An edit replaces the manifest whole: the cover goes in beside what the artifact already has.
    QueryParams params{{"artifact_id", id}};
    auto record = co_await collection_get(ctx, "read", std::move(params));
    if (!record) co_return fail(std::move(record.error()));
    const Json* stored = json_obj(*record, "manifest");
    // Copied so that the stored fields survive the edit. An artifact without a manifest object
    // starts from an empty one and ends up with `cover` alone.
    Json manifest = stored ? *stored : Json::object();
    manifest["cover"] = std::string(kCoverName);
    Json edit = with_artifact_id(id);
    edit["manifest"] = std::move(manifest);
    if (auto edited = co_await collection_post(ctx, "edit", std::move(edit)); !edited) co_return fail(std::move(edited.error()));
    if (auto committed = co_await creation_commit(ctx, id); !committed) co_return fail(std::move(committed.error()));
    co_return fmt::format("cover: uploaded from {}", file->string());
}

}  // namespace tarn::collection
