// The collection service as the collection and creations commands reach it, on top of the
// artifact client: the caller's access with its fallback for commands that need no workspace, the
// calls that go to the server rather than to the workspace (an organisation's listings, the
// follow list), the look-up of an artifact that tells "missing" from "failed", a collection's id
// by name, the routine that makes sure the workspace's root feed exists, and the small argument
// routines the verbs share. Each operation is one request (two for `collection_ensure` when the
// feed is missing); nothing is retried or cached. Safe to call from any thread; each request is
// awaited by its caller alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// `artifact_context`, except that a login whose token names no workspace (and no --workspace)
// gives a context with an empty workspace, for commands that only call the organisation or
// subscription routes. No stored login stays the "not logged in" error.
asio::awaitable<Result<ArtifactContext>> collection_auth(ParsedWords words);

// The server's address with every trailing "/" removed: the base of the organisation and
// subscription routes.
std::string server_base(const ArtifactContext& ctx);

// POST <server base>/orgs/<org, encoded>/<op> with the body as compact JSON; the reply passes the
// reply check under the operation's name.
asio::awaitable<std::expected<Json, RequestError>> collection_org_post(ArtifactContext ctx, std::string org,
                                                                       std::string op, Json body);

// POST <server base>/subscriptions/<op> with the body as compact JSON. The reply comes back as it
// is: the follow routes answer with their own members, and an `error` among them is not judged.
asio::awaitable<JsonResult> collection_post_variant(ArtifactContext ctx, std::string op, Json body);

// GET {base}/read?artifact_id={id} where "not there" and "could not tell" differ: nothing for a
// 404, or a 2xx reply without `id`; the record when it has one; any other failure (a refusal, an
// unreachable service, an `error` in the reply) is an error. A routine that creates what is
// missing reads through this, so a service that fails once does not get a second copy.
asio::awaitable<Result<std::optional<Json>>> artifact_lookup(ArtifactContext ctx, std::string id_or_alias);

// "collections/" followed by the name with every leading "collections/" removed.
std::string collection_ref(std::string_view name);

// The id of the collection named `name` (with or without its "collections/"), read through
// `artifact_read`; nothing answering fails with "no collection '{name}' — create it with: tarn
// collection create {name} --title \"…\"", the name as typed.
asio::awaitable<Result<std::string>> collection_resolve(ArtifactContext ctx, std::string name);

// The schema the root feed imposes on the collections made under it (a name and a description a
// reader can use).
Json feed_schema();

// The create body of the workspace's root feed (alias "collections", titled "Feed").
Json root_feed_body();

// The manifest of a new collection: title, description, then icon, audience, submit, review from
// their flags, else "", "both", "open", "post".
Json collection_manifest(std::string_view title, std::string_view description, const ParsedWords& args);

// The id of the workspace's root feed, created when the service says it is missing. A failed
// look-up or create is the error; an id is never invented.
asio::awaitable<Result<std::string>> collection_ensure(ArtifactContext ctx);

// The slug of a title: trimmed, lower-cased, every run of characters other than ASCII letters and
// digits written as one "-", "-" stripped from both ends (possibly empty). Nothing for no text.
std::optional<std::string> collection_slug(const std::optional<std::string>& text);

// The subject of `tarn collection <verb> <slug|id>` (the word after the verb, else --in) with every
// leading "collections/" removed, even when nothing is left; missing or empty fails with
// "usage: tarn collection {verb} <slug|id> [--workspace <ws>]".
Result<std::string> follow_target(const ParsedWords& args, std::string_view verb);

// {workspace, collection}, in that order: the body of the follow routes.
Json follow_body(std::string_view workspace, std::string_view collection);

// The subject of a verb (the word after it), or the usage text as the error.
Result<std::string> required_target(const ParsedWords& args, std::string_view usage);

// The first two steps of every verb that acts on one collection or creation, in this order: the
// credentials (so a missing login is reported before a missing subject), then `required_target`.
struct VerbTarget {
    ArtifactContext ctx;
    std::string subject;
};
asio::awaitable<Result<VerbTarget>> verb_target(ParsedWords args, std::string usage);

}  // namespace tarn::collection
