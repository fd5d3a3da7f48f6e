// The daemon's side of the control endpoint: each accepted connection identifies its caller, reads
// exactly one request line, runs the command, writes exactly one compact JSON reply line and
// closes. A caller that sends no whole line within the head time-out is let go without a reply.
// Each connection runs as a task of its own on its own strand; the listener caps how many are open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/context.hpp"
#include "platform/listener.hpp"

namespace tarn::daemon {

// What the listener tells a connection about its caller.
struct PeerIdentity {
    enum class Kind { Uid, AdmittedByAccessList, Unidentifiable } kind = Kind::Unidentifiable;
    uint32_t uid = 0;    // for Uid
    std::string reason;  // for Unidentifiable

    static PeerIdentity of_uid(uint32_t uid) { return {Kind::Uid, uid, {}}; }
    static PeerIdentity admitted() { return {Kind::AdmittedByAccessList, 0, {}}; }
    static PeerIdentity unidentifiable(std::string why) { return {Kind::Unidentifiable, 0, std::move(why)}; }
};

// The peer identity of an accepted socket: its uid, or why it cannot be had.
PeerIdentity peer_identity_of(plat::LocalSocket& socket);

// The daemon's own numeric identity: its effective uid. Computed again for every connection.
uint32_t control_owner_id();

// Nothing when the caller may drive this daemon (the access list admitted it, or its uid is the
// owner's or 0); else the refusal message.
std::optional<std::string> control_peer_refusal(const PeerIdentity& peer, uint32_t owner);

// A handler's result as the reply: an object unchanged, an error as {"ok": false, "error": text}.
Json control_result_reply(const Result<Json>& result);
// {"ok": false, "error": text}.
Json control_error_reply(std::string_view text);

// Writes the reply compactly (keys in insertion order) followed by "\n", in one write.
boost::asio::awaitable<Result<void>> control_reply_write(plat::LocalSocket& socket, const Json& reply);

// Serves the one request of a connection; the error is the I/O failure that ended it.
boost::asio::awaitable<Result<void>> serve_control_connection(plat::LocalSocket socket, PeerIdentity peer,
                                                              DaemonContextPtr ctx);

// serve_control_connection on a strand of its own, started and left running; its error is logged
// as "[daemon] control connection error: {error}". `hold` (the connection's slot of the listener)
// is dropped when the connection is done.
void control_connection_spawn(plat::LocalSocket socket, PeerIdentity peer, DaemonContextPtr ctx,
                              std::shared_ptr<void> hold = nullptr);

}  // namespace tarn::daemon
