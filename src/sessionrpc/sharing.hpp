// Who may use a session, and the session's links: `getSharing` and `updateSharing` read and write
// the `sharing` member of the session's state document; `sessionLink` replaces the links stored in
// the session's config file and copies them into its metadata.
// Thread-safe: keeps nothing between calls; the config file is changed under its own lock.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// The addresses of grant entries: each object's text `email`, trimmed and lower-cased; empty ones
// are skipped.
std::vector<std::string> sharing_user_emails(const Json& entries);

// {sharing}: a copy of the document's member, null when it has none.
asio::awaitable<Result<Json>> session_sharing_get(session::ManagerHandle m, std::string session_id);
// {sharing, refused}: per-person grants are never written, only reported as refused.
asio::awaitable<Result<Json>> session_sharing_update(session::ManagerHandle m, std::string session_id, Json params);
// {success: true, count}.
asio::awaitable<Result<Json>> session_link_rpc(session::ManagerHandle m, std::string session_id, Json params);

}  // namespace tarn::sessionrpc
