// A session's state document as its callers read and patch it: `getMetadata` returns it with its
// version; `updateMetadata` patches it under an optional version condition and mirrors the patch
// into the registry summary and the live row; `updateConfig` patches it without a condition, after
// acting on a `loop` member. Members are stored as sent, their readers deciding what they mean,
// but for `isOrphaned`, which `updateMetadata` drops, and the `e2ee` key block of a sealed
// session, which both patches drop.
// Thread-safe: keeps nothing between calls.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// {metadata, version}.
asio::awaitable<Result<Json>> session_metadata_get(session::ManagerHandle m, std::string session_id);
// {success, version}; success false after a conflict that outlived the resends.
asio::awaitable<Result<Json>> session_metadata_update(session::ManagerHandle m, std::string session_id, Json params);
asio::awaitable<Result<Json>> session_config_update(session::ManagerHandle m, std::string session_id, Json params);

}  // namespace tarn::sessionrpc
