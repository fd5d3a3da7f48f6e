// Scoped agent tokens over the server's `/auth/tokens` endpoints, seen two ways: `tarn token`
// mints, lists and revokes tokens; `tarn permission` shows the same records as grants of authority
// (a grant mints a scoped token, revoking a grant revokes it). Only a minted token ever reaches
// standard output; everything said about it goes to standard error. Pure functions apart from the
// commands; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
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

// The cells a token row shows, each from the row as the server lists it:
// `scope.permission`, else "read_write";
std::string token_permission_cell(const Json& row);
// the text elements of `scope.services` joined by ",", "*all" when absent, not an array or empty;
std::string token_services_cell(const Json& row);
// the same for `scope.scopes` (the data-scope labels);
std::string token_scopes_cell(const Json& row);
// the text elements of `roles` joined by ",", "-" when absent or empty;
std::string token_roles_cell(const Json& row);
// "revoked" when `revoked` is true, else "expired" when `exp` is at or before `now`, else "active".
std::string token_status_cell(const Json& row, int64_t now);

// The row as `permission list --json` gives it: jti, workspace, permission, services, scopes,
// roles, status, name.
Json grant_record(const Json& row, int64_t now);

// The listings, header first; empty rows give the caller's "nothing" line instead.
std::string token_table(const std::vector<Json>& rows, int64_t now);
std::string grant_table(const std::vector<Json>& rows, int64_t now);

// The refusal of a credential that is not a person's session: a token is a long-lived authority,
// so the server wants a person to confirm its mint. A token that is not a readable JWT, or whose
// `typ` is absent, empty or "session", passes.
std::optional<Error> mint_refusal(std::string_view token);

// The mint request for `workspace_id` from the flags, members in the server's order; an
// `--expires-in` that is not a whole number is left out rather than refused.
Json mint_body(const ParsedWords& words, std::string_view workspace_id);

// Mints a token: the workspace is `--workspace`, else the account's only one. The server's answer.
asio::awaitable<Result<Json>> token_create(const ParsedWords& words, Credentials creds);

// What `token create` and `permission grant` print on standard error for a mint answer.
std::string mint_note(const Json& answer);
std::string grant_note(const Json& answer);

// `tarn token` and `tarn permission`, each taking the words after its family word.
asio::awaitable<Result<void>> token_command(std::vector<std::string> rest);
asio::awaitable<Result<void>> permission_command(std::vector<std::string> rest);

}  // namespace tarn::account
