// The local API's exec family: `run`, `tail`, `status` and `stop` for the holder of an exec
// capability, within the constraints the capability carries. Every command belongs to the owner
// key of the capability that started it (its fingerprint, which ignores the expiry), so a token
// minted afresh for the same grant reaches it and any other token finds nothing. No state of its
// own; thread-safe.
#pragma once

#include <memory>

#include "localapi/exec/engine.hpp"
#include "localapi/server.hpp"

namespace tarn::localapi {

boost::asio::awaitable<Response> exec_route(const Request& req, std::shared_ptr<ExecState> state, const RouteCtx& ctx);
// The family handler the server installs.
FamilyHandler exec_routes(std::shared_ptr<ExecState> state);

}  // namespace tarn::localapi
