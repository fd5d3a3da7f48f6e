// `tarn channel review`: the one queue of what waits for the channel owner — inbound messages (IN)
// and replies (OUT) the guardian held, and other people's requests to add a channel to their own
// workspace (`emb_…` ids). Listing and reading are local; approving or denying a held message is
// asked of the running daemon, which owns the sessions and the outbox. An embed request is decided
// here: approving mints a share link under this machine's login. Runs in the command process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"

namespace tarn::channel {

inline constexpr uint64_t kReviewStaleMs = 3'600'000;

// The entries older than `threshold_ms` at `now`, in listing order; one without `heldMs` always is.
std::vector<Json> chanreview_stale(const std::filesystem::path& reviews_dir, uint64_t threshold_ms, uint64_t now);

// The `review` verb: positional word 0 is `review`/`reviews`, word 1 the sub-command.
boost::asio::awaitable<Result<void>> channel_reviews_command(ParsedArgs args, ChannelContext context);

}  // namespace tarn::channel
