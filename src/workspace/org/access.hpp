// The two doors of `tarn org` and what its verbs share. The mesh is asked with the user's own
// stored login; the console, an operator surface, with its own administrator token. The two
// credentials never cross: a console request never carries the login, a mesh request never the
// token. Every function here is safe from any thread; the argument blanking writes this process's
// argument memory and is meant for the command's own thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/console.hpp"

namespace tarn::workspace {

// POSTs `body` to `<server>/auth/<path>` with the stored primary login, used as stored (no refresh,
// no workspace selection). No login fails before anything is sent.
boost::asio::awaitable<Result<Json>> org_auth_post(std::string path, Json body);

// One console request: `method` on the base URL (--console, else TARN_CONSOLE_URL, else the built-in
// endpoint, trailing '/' removed) followed by `path`, with the administrator token (--admin-token,
// else CONSOLE_ADMIN_TOKEN) as bearer. No token fails before anything is sent. A failed exchange
// fails as "<method> <url> failed: <why>", the console's own words kept.
boost::asio::awaitable<Result<Json>> org_console_admin(std::string method, std::string path,
                                                       std::optional<Json> body, const FlagMap& flags);

// The required --org: trimmed and lower-cased over the whole of Unicode; empty fails with the
// "which organization?" message.
Result<std::string> org_slug_flag(const FlagMap& flags);

// --org for the verbs where it is optional: trimmed and lower-cased, possibly empty.
std::string org_slug_optional(const FlagMap& flags);

// Lower case over the whole of Unicode (the C library's tables), so "ÉCOLE" and "école" are one slug.
std::string org_lower(std::string_view s);

// Percent-encodes a query value byte by byte: letters, digits and - . _ ~ stay; every other byte
// becomes %XX (upper-case hex).
std::string org_query_escape(std::string_view text);

// The flag's value, or the empty text when it was not given.
std::string org_flag(const FlagMap& flags, std::string_view name);
bool org_has_flag(const FlagMap& flags, std::string_view name);

// Prints one line of compact JSON.
void org_print_compact(const Json& value);

// Any local user can read a process's arguments, so a token given as --admin-token is overwritten
// in this process's own argument memory (the copy the command parsed is kept): the process list
// shows it only for the instant before this runs.
void org_blank_admin_token_arguments();

}  // namespace tarn::workspace
