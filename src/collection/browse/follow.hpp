// Following collections, of this workspace or any other, and asking what is new in them:
// `subscribe` (`follow`), `unsubscribe` (`unfollow`), `subscriptions` (`following`) and `updates`.
// The follow list lives in the server's subscription service, not in a workspace, so listing and
// asking for updates work with a token that names no workspace; adding and removing record the
// context's workspace in the entry. Following records interest, never access, and the views say
// so. Each verb is one request; a reply carrying an `error` text is the verb's error, so a
// refusal never reads as success. Pure apart from the request functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// Said wherever the follow list is shown: a followed collection the caller cannot read simply
// contributes nothing.
inline constexpr std::string_view kInterestNote =
    "following records INTEREST, never access: a collection you cannot read simply shows nothing,\n"
    "and one that stops being readable leaves these updates with no other signal.\n";

// POST <server base>/subscriptions/<op>, the reply refused as "{op}: {error}" when it carries an
// `error` text.
asio::awaitable<Result<Json>> subscription_call(ArtifactContext ctx, std::string op, Json body);

// Adds (op "add") or removes (op "remove") `collection` of the context's workspace; the lines to
// print, or with `json` the reply as two-space JSON.
asio::awaitable<Result<std::string>> follow_change(ArtifactContext ctx, std::string op, std::string collection,
                                                   bool json);

// The follow list as printed: one "• collection  workspace" row each, or the hint to follow one.
std::string subscriptions_view(const Json& items);
asio::awaitable<Result<std::string>> follow_list(ArtifactContext ctx, bool json);

// The feed body: `limit` when --limit reads as an unsigned number, `kind` when --kind is not empty.
Json updates_body(const ParsedWords& args);
// The feed reply as printed: each creation in four lines, then whether this was everything.
std::string updates_view(const Json& reply);
asio::awaitable<Result<std::string>> follow_updates(ArtifactContext ctx, Json body, bool json);

// The verbs as the dispatcher calls them.
asio::awaitable<Result<void>> subscribe_verb(const ParsedWords& args);
asio::awaitable<Result<void>> unsubscribe_verb(const ParsedWords& args);
asio::awaitable<Result<void>> subscriptions_verb(const ParsedWords& args);
asio::awaitable<Result<void>> updates_verb(const ParsedWords& args);

}  // namespace tarn::collection
