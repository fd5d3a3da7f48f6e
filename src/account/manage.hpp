// The client every account command family shares: the credential and server a command uses, its
// requests to the vexil server's `/auth/` surface, the flag readers, the JSON printer of listings,
// the reader of a token's claims, the recogniser of unlisted tunnel ids, the explanations of the
// server's policy refusals and the check of a per-class wipe report. The table renderer the
// listings use is base/table.hpp.
// Pure functions apart from the requests and the printers (which write to standard output);
// thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/table.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The stored credential (refreshed when due); a non-empty `--server` replaces its server for
// this invocation only. "not logged in — run `tarn login` first" without one; nothing is sent.
asio::awaitable<Result<Credentials>> account_credentials(ParsedWords words);

// The server text without its trailing '/' characters.
std::string auth_base(std::string_view server);

// One JSON exchange with the credential as bearer: `{base}{path}` where `path` begins "/auth/".
// An HTTP refusal reads "HTTP {status}: {message}". Refused, with nothing sent, when the URL is
// plain http:// to anything but a loopback address.
asio::awaitable<JsonResult> account_request(std::string method, Credentials creds, std::string path,
                                            std::optional<Json> body = std::nullopt);

// The positional word at `index`, or the empty text.
std::string positional_at(const ParsedWords& words, size_t index);
// Whether the verb is one of the words (compared exactly).
bool verb_is(std::string_view verb, std::initializer_list<std::string_view> words);
// Whether `--json` was given.
bool opts_has_json(const ParsedWords& words);

// Writes a help page to standard output; a page that cannot be written is the command's error.
Result<void> print_page(std::string_view text);
// Writes the value with a two-space indent and a newline to standard output.
void print_json_pretty(const Json& value);

// "tl-" followed by exactly 22 lower-case hexadecimal digits.
bool is_tunnel_id(std::string_view text);

// "-" below 1, else "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_utc(int64_t unix_secs);

// A refusal when the token's `typ` claim is exactly "agent": changing a roster needs a person's
// login.
std::optional<Error> roster_agent_refusal(std::string_view token);

// A step-up refusal ("step_up_required" or "Confirm it's you") explained for `action`; any other
// error unchanged.
Error step_up_explained(const Error& error, std::string_view action);

// POST {base}/auth/members/{verb}; a step-up refusal explained for the roster. The refusal keeps
// the HTTP status, which callers judge instead of digits that happen to be in the message.
asio::awaitable<JsonResult> roster_post(Credentials creds, std::string verb, Json body);

// GET {base}/auth/workspaces: the `workspaces` array (empty when absent). A 401 for a credential
// whose `typ` is not "session" is explained.
asio::awaitable<Result<std::vector<Json>>> list_workspaces(Credentials creds);

// The per-class lines of a wipe report, and the closing line when it is complete.
std::string wipe_report_text(const Json& report);
// Prints the report unless quiet; succeeds only when the report says every class completed.
Result<void> wipe_report_check(const Json* report, bool quiet);

}  // namespace tarn::account
