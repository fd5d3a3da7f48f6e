// `tarn artifact perm`: lists, grants and revokes the explicit permissions an artifact's config
// keeps under `permissions`, a JSON object from principal (a user id, "@" and a role, or "*") to a
// code. A grant or revoke reads the record, changes that object in the order people read it (a
// grant replaces a code where it stands or appends a new principal; a revoke moves the last entry
// into the removed one's place) and sends the whole object back, with no version check.
// Thread-safe: a run shares nothing.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// The sub-verb (list, grant, revoke and their other words; none lists), checked before the
// context is resolved: any other word is "usage: tarn artifact perm <list|grant|revoke> (got '{}')".
Result<void> perm_check(const ParsedWords& words);
asio::awaitable<Result<void>> perm_verb(ArtifactContext ctx, ParsedWords words);

// The record's config member `permissions` when it is an object, else an empty object.
Json config_permissions(const Json& record);

// What a code grants, as perm list shows it: none, list, read, read+write, admin (full); "?" for
// anything else.
std::string_view permission_meaning(std::string_view code);

}  // namespace tarn::collection
