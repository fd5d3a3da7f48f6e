// `tarn session archived`: the workspace's archived sessions as the vexil server's archived index
// keeps them (not the machines: an archived session has no live agent, and its machine may be
// gone), one page or, with `--all`, every page. A walk that cannot finish says so and fails: a
// server that hands back any cursor already used in the walk is not asked again, so neither a
// repeated nor an alternating cursor can make it loop. The pure pieces (request, page steps,
// table) are separate from the request. No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// The page size of a `--limit` text: 50 when absent or not a number, else limited to 1..200.
int64_t archived_limit(const std::optional<std::string>& text);

// A cursor of the index: its position and the session id it stands at.
struct ArchivedCursor {
    Json before;
    std::string before_id;
    bool operator==(const ArchivedCursor&) const = default;
};

// The request body: workspace_id, limit, machine_id and q when not empty, the cursor when held.
Json archived_request_body(const std::string& workspace, int64_t limit, const std::string& machine,
                           const std::string& q, const std::optional<ArchivedCursor>& cursor);

// What a walk has read so far.
struct ArchivedWalk {
    std::vector<Json> rows;
    uint64_t total = 0;
    std::optional<ArchivedCursor> cursor;     // the one to ask with next
    std::vector<ArchivedCursor> seen;         // every cursor the walk has asked with
    std::optional<std::string> note;
};

// Takes one reply into the walk; true when the next page is to be asked for.
bool archived_take_page(ArchivedWalk& walk, const Json& reply, bool all);

// "89s", "1m", "47h", "2d"; "?" without a time.
std::string archived_age(std::optional<double> archived_at_ms, uint64_t now_ms);
// The table and the per-machine counts, or the line that says there is none.
std::string archived_listing_text(const ArchivedWalk& walk, const std::string& machine, const std::string& workspace,
                                  uint64_t now_ms);

boost::asio::awaitable<Result<void>> session_archived(const SessionWords& w);

}  // namespace tarn::client
