// Approving or denying a message a channel's guardian held for review, for the control command
// `chan_review_resolve`. An approval first carries out what the hold stands for — a chat message
// sent into its session, a caller's letter delivered into the caller's contained session, or a
// reply released through the outbox — and only then resolves the review, so a failed delivery
// leaves the hold in place to be resolved again. A denial resolves at once and carries out nothing.
// A reply whose release already reached the outbox, or a letter whose delivery the window records
// (an approval cut short before it resolved), is not carried out a second time. Asynchronous; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::daemon {

// What an approval needs from the running daemon: the session manager (none: nothing can be
// delivered into a session) and the inbox delivery of one letter.
struct ReviewResolveDeps {
    std::function<session::ManagerHandle()> manager;
    std::function<boost::asio::awaitable<Result<Json>>(std::string session_id, Json letter)> deliver;
};

// The request's `dir`, `review`, `decision` and `approver`; answers the resolved review. The
// decision is claimed first (see channel/review/review.hpp), so of several racing for one review
// one carries it out and the others are told no review is pending.
boost::asio::awaitable<Result<Json>> chan_review_resolve(ReviewResolveDeps deps, Json request);

// Finishes the claims in `dir`'s reviews folder whose daemon is gone: each carried out once more
// (a release or delivery already done is not repeated) and resolved, or, when that fails,
// withdrawn so the review is pending again. Run at start and before each decision.
boost::asio::awaitable<void> chan_review_settle_stale(ReviewResolveDeps deps, std::filesystem::path dir);

}  // namespace tarn::daemon
