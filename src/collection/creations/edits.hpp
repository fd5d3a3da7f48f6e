// The read and the whole-manifest write that every verb acting on one creation shares: the record
// by id, its manifest (an empty object when the stored one is not an object), and the `edit` that
// replaces the manifest, optionally conditional on values the caller saw (`expect`) and asking
// the service to fill paths from the caller's identity (`attest`). One request each; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// GET read?artifact_id={id}: the record, or the request's error.
asio::awaitable<Result<Json>> creation_fetch(ArtifactContext ctx, std::string id);

// The record's `manifest` when it is an object, else an empty object.
Json manifest_of(const Json& record);

// POST edit {artifact_id, expect?, manifest, attest?}, members in that order: the reply, or the
// request's error (the service's "precondition failed" refusal among them).
asio::awaitable<Result<Json>> creation_edit(ArtifactContext ctx, std::string id, std::optional<Json> expect,
                                            Json manifest, std::optional<Json> attest);

}  // namespace tarn::collection
