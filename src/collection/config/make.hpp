// The verbs that make a collection and shape how it presents itself (create, edit, cover), and the
// steps every verb that changes one collection shares: credentials, subject and id, then a re-read
// of the record that must succeed before anything is written. A writing verb that could not read
// the record fails rather than sending back only what it set, which would drop every member it did
// not touch (an earlier grant, the public "*", the manifest's other fields). Each verb awaits its
// requests one after another and prints only after the last one succeeded.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// The Markdown a new collection's authors are shown until its editors write their own.
extern const std::string_view kDefaultGuidelines;

// A collection named on the command line: the credentials, the subject as typed and its id.
struct CollectionTarget {
    ArtifactContext ctx;
    std::string subject;
    std::string id;
};

// Credentials, then the subject (else `usage` as the error), then its id by `collection_resolve`.
asio::awaitable<Result<CollectionTarget>> collection_target(ParsedWords args, std::string usage);

// The record by id for a verb about to write it back: a transport failure, a refusal, an `error`
// member or a reply without `id` is the error.
asio::awaitable<Result<Json>> collection_reread(ArtifactContext ctx, std::string id);

// The record by id for a verb that only reads: nothing when it cannot be read.
asio::awaitable<Json> collection_config_or_empty(ArtifactContext ctx, std::string id);

// POST edit {artifact_id, config}.
asio::awaitable<Result<Json>> collection_config_write(ArtifactContext ctx, std::string id, Json config);

// The create body, members in the order the service journals them.
Json collection_create_body(std::string_view slug, std::string_view parent_id, Json manifest,
                            std::string_view guidelines, bool is_public);

asio::awaitable<Result<void>> collection_create(const ParsedWords& args);
asio::awaitable<Result<void>> collection_edit(const ParsedWords& args);
asio::awaitable<Result<void>> collection_cover(const ParsedWords& args);

}  // namespace tarn::collection
