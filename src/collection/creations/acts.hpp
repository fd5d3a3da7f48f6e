// Verbs that change where a creation stands: `withdraw` (alias `retract`) takes it out of its
// collection's feed with a stated reason, `review` approves a submitted creation into the feed or
// rejects it, `cited-by` lists what cites it, and `channel` records (or, with --off, removes) the
// outside door it advertises. Status changes go through `creation_status_set`, the one writer of
// `status` and `withdrawn`. Each verb refuses bad arguments before any request, then reads the
// creation and writes its whole manifest back; a concurrent change in between is overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// Sets the creation's `status` and its withdrawal record ({by "", reason as given, at `now`}
// with a reason, null without one) and writes the manifest back: the edit's reply, or the error
// of the read or the edit.
asio::awaitable<Result<Json>> creation_status_set(ArtifactContext ctx, std::string id, std::string status,
                                                  std::optional<std::string> reason, uint64_t now);

// Records `channel` (a stamp) on the creation, or removes it when null: the edit's reply.
asio::awaitable<Result<Json>> creation_channel_set(ArtifactContext ctx, std::string id, Json channel);

// Steps of `channel` after its credentials: the channel (positional 3, else --channel) or --off,
// exactly one of them; the stamp made before the creation is read; then the record written. The
// lines to print (with --json the edit's reply), or the refusal.
asio::awaitable<Result<std::string>> creation_channel(ArtifactContext ctx, std::string id, const ParsedWords& args,
                                                      uint64_t now);

// The cited-by listing as text: the rows of the creations that cite `id`, or the line saying none do.
std::string cited_by_view(std::string_view id, const Json& items);

// `tarn collection withdraw <creationId> --reason "…" [--json]` (also `retract`).
asio::awaitable<Result<void>> withdraw_verb(const ParsedWords& args);
// `tarn collection review <creationId> --approve | --reject [--reason "…"]`.
asio::awaitable<Result<void>> review_verb(const ParsedWords& args);
// `tarn collection cited-by <creationId> [--json]` (also `citedby`).
asio::awaitable<Result<void>> cited_by_verb(const ParsedWords& args);
// `tarn creations channel <creationId> <channelIdOrLabel> | --off [--json]`.
asio::awaitable<Result<void>> channel_verb(const ParsedWords& args);

}  // namespace tarn::collection
