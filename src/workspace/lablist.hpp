// What `tarn lab` and `tarn lab ls <kind>` print of a gathered board: a listing in which every item
// carries its ref, or one JSON object for programs. A source that did not answer is always shown as
// a hole ("?" counts, a "could not tell" line, the "Not answered" section, the credential banner),
// never as zero. The renderers are pure functions of the board; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "workspace/lab.hpp"

namespace tarn::workspace {

// The server URL without its trailing "/" and without everything up to and including "://".
std::string lab_server_host(std::string_view server);

// "?" when the kind is in `failed`, else the number of the board's items of that kind.
std::string lab_count_text(const LabBoard& board, std::string_view kind);

// "s" unless the kind's count is exactly 1 and the kind did not fail.
std::string lab_plural(const LabBoard& board, std::string_view kind);

// True when the session's `sessionId` is `name`, or begins with a non-empty `name`, or its
// `/metadata/handle` is `name`.
bool lab_session_matches(const Json& session, std::string_view name);

// One kind's section: its heading, an item line per item (with part lines under a node of two or
// more registrations), or the "could not tell" / "(none)" line. Lines joined with "\n".
std::string lab_markdown(const LabBoard& board, std::string_view kind);

// The whole overview, one final newline included.
std::string lab_overview_text(const LabBoard& board);

// The board for programs, members in their fixed order.
Json lab_board_json(const LabBoard& board);

// One node as the board JSON and `tarn lab get @node/…` show it.
Json lab_node_json(const LabNode& node);

// A served mount as the lab shows it: without its tunnel's connect token, which is the serving
// node's credential for the tunnel, not an address a peer may be handed.
Json lab_mount_shown(Json mount);

// The board JSON member holding a kind's items ("nodes", "sessions", ...).
std::string_view lab_board_member(std::string_view kind);

// `tarn lab` (and info, status, overview, a bare ls): gathers everything and prints the overview,
// or the board JSON with `json`.
boost::asio::awaitable<Result<void>> lab_command(bool json);

// `tarn lab ls <kind word>`: gathers that kind only and prints its section, or its JSON array.
boost::asio::awaitable<Result<void>> lab_ls_command(std::string word, bool json);

}  // namespace tarn::workspace
