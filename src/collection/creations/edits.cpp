/*
 * Wraps the service's artifact requests as coroutines for code that reads one creation and writes
 * its manifest back whole. Callers go from fetch through a manifest copy to edit.
 */
#include "collection/creations/edits.hpp"

namespace tarn::collection {

asio::awaitable<Result<Json>> creation_fetch(ArtifactContext ctx, std::string id) {
    QueryParams by_id{{"artifact_id", std::move(id)}};
    auto record = co_await collection_get(std::move(ctx), "read", std::move(by_id));
    if (!record) co_return fail(std::move(record.error()));
    co_return std::move(*record);
}

Json manifest_of(const Json& record) {
    const Json* m = json_obj(record, "manifest");
    // Returned by value, so a caller can change the manifest while the record stays as read.
    return m ? *m : Json::object();
}

asio::awaitable<Result<Json>> creation_edit(ArtifactContext ctx, std::string id, std::optional<Json> expect,
                                            Json manifest, std::optional<Json> attest) {
    Json body = Json::object();
    body["artifact_id"] = std::move(id);
    // An absent option leaves its key out, which differs from a present null such as "expect no
    // owner".
    if (expect) body["expect"] = std::move(*expect);
    body["manifest"] = std::move(manifest);
    if (attest) body["attest"] = std::move(*attest);
    auto reply = co_await collection_post(std::move(ctx), "edit", std::move(body));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return std::move(*reply);
}

}  // namespace tarn::collection
