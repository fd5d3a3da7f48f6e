// `tarn tunnel` (`tunnels`): the public URLs the account owns on the vexil server. Lists the rows
// with whether each survives a re-publish, retains or releases a named URL, and revokes one for
// good; the `doctor` verb lives in account/tunnel/doctor. An unlisted URL carries its capability
// in its label, so it is never retained and is revoked only with `--yes`; both refusals come
// before any request. Pure functions apart from the requests and the printers. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The family's words: `--json`, `--yes` and `--revoke-dead` never take a value.
ParsedWords tunnel_words(const std::vector<std::string>& words);

// "retired" when `revoked` is true, else "live".
std::string tunnel_state_word(const Json& row);
// `access` trimmed, or "not recorded" when that leaves nothing or it is absent.
std::string tunnel_access_cell(const Json& row);
// The ids of the live, named rows that are not retained: they move on the next take-down.
std::vector<std::string> tunnels_that_will_move(const std::vector<Json>& rows);
// The rows whose `revoked` is not true.
std::vector<Json> live_tunnel_rows(const std::vector<Json>& rows);

// The second positional word, else `--tunnel`, else `--tunnel-id`; the usage error naming `verb`.
Result<std::string> tunnel_id_argument(const ParsedWords& words, std::string_view verb);

// The text `tarn tunnel list` prints for the rows (table and notes).
std::string tunnel_list_text(const std::vector<Json>& rows);

// GET {base}/auth/tunnels: the `tunnels` array (empty when absent or not an array).
asio::awaitable<Result<std::vector<Json>>> fetch_tunnel_rows(Credentials creds);
// POST {base}/auth/tunnels/revoke for the id; the answer.
asio::awaitable<Result<Json>> revoke_tunnel(Credentials creds, std::string tunnel_id);

// Retains (`retain` true) or releases the named URL and reports what the answer's `pinned` says.
asio::awaitable<Result<void>> tunnel_retain(ParsedWords words, bool retain);

// The family: the words after `tunnel`; the exit status (the doctor's may be 1 or 2).
asio::awaitable<Result<uint32_t>> tunnel_command(std::vector<std::string> rest);

}  // namespace tarn::account
