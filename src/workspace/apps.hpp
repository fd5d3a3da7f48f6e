// `tarn apps`: a session's web apps. A session serves apps straight from its working tree
// (src/index.ts is its default app, apps/<name>/src/index.ts another); each has its own URL and
// visibility, private until published. Every verb is one session method (appList, appStatus,
// appLink, appVisibility) called through `sessionRPC` on the machine hosting the session; what
// builds and serves an app is that machine's business, this command only asks and prints.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

std::string_view apps_help_text();

// The session, or the usage refusal naming `verb` (its canonical name).
Result<std::string> apps_usage_error(const std::optional<std::string>& session, std::string_view verb);

// {"app": name} for a non-empty `--app`, else {}.
Json apps_params(const std::optional<std::string>& app);

// How the list and status replies read as text.
std::string apps_list_text(const Json& reply);
std::string apps_status_text(const Json& reply);

boost::asio::awaitable<Result<void>> apps_command(std::vector<std::string> words);

}  // namespace tarn::workspace
