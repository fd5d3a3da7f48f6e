// The daemon's local HTTP API: one task per loopback connection, HTTP/1.1 with keep-alive, every
// request but the channel pages admitted on a capability token and handed to the route family its
// scope opens. Every refusal of the router, whatever the cause, is the same 404 "not found", so a
// caller learns nothing about which check failed; every answer carries the CORS headers.
//
// Tokens are "v1.<claims>.<mac>": the compact JSON claims and their HMAC-SHA-256 under a key that
// exists only in the running daemon's memory, both base64url without padding.
//
// Thread-safe: the server state is read-only after start and shared by every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::localapi {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

enum class ScopeKind { session, host, thread, exec };

// Exactly one grant: one session's files, the host's files, one thread for one participant, or
// running commands here (`constraints` null when there are none).
struct Scope {
    ScopeKind kind = ScopeKind::host;
    std::string session;
    std::string thread;
    std::string participant;
    std::string machine;
    Json constraints;
};

struct Payload {
    std::string wid;
    Scope scope;
    std::string role;  // "view", "interact" or "admin" at minting
    uint64_t exp = 0;  // seconds since 1970, exclusive
};

// The claims as minting writes them: wid, the scope member, role, exp.
Json payload_json(const Payload& p);
// "v1.<claims>.<mac>" over the compact JSON of `claims`, its members as given.
std::string cap_token_sign(const Bytes& key, const Json& claims);
// cap_token_sign of the payload's claims.
std::string cap_token_mint(const Bytes& key, const Payload& p);
// The payload of a token whose mac matches and whose `exp` is after `now`; nothing otherwise,
// with no reason given.
std::optional<Payload> cap_token_verify(const Bytes& key, std::string_view token, uint64_t now);
// 32 lower-case hex digits naming the grant without its expiry.
std::string cap_fingerprint(const Payload& p);

// name -> value of a query text; "+" is a space, a bad escape stays literal, a repeat replaces.
std::map<std::string, std::string> query_params(std::string_view query);

// Bodies too large to hold in memory, passed between the connection and a route. `read_body` is set
// by the connection when it left the request body on the socket (a file upload): each call yields
// the next bytes, empty at the end, or the error that broke the body. A route that answers with a
// body of its own pace sets `reply_body`: the connection writes the answer's header as the route
// made it (its content-length included) and then each piece it yields, up to the empty one; an
// error breaks the transfer and closes the connection.
using BodyPieces = std::function<boost::asio::awaitable<Result<std::string>>()>;
struct BodyStreams {
    BodyPieces read_body;
    BodyPieces reply_body;
};

// What a route family gets besides the request.
struct RouteCtx {
    Payload payload;
    std::string rest;   // the path after the family part; never percent-decoded
    std::string query;  // the target's query text without "?"
    // Null when the request was read whole and the answer is sent as built (unit tests, or a route
    // that streams nothing).
    std::shared_ptr<BodyStreams> streams;
};
using FamilyHandler = std::function<boost::asio::awaitable<Response>(const Request&, const RouteCtx&)>;
// Channel pages: request, channel, page.
using ChannelHandler =
    std::function<boost::asio::awaitable<Response>(const Request&, std::string channel, std::string page)>;

// Shared by every connection; a family left empty answers that it is not available.
struct LocalApiState {
    Bytes key;
    FamilyHandler fs;
    FamilyHandler msg;
    FamilyHandler exec;
    ChannelHandler channel;
};

Response local_api_json_reply(const Json& value);
// {"success": false, "error": message} with the status.
Response local_api_error_reply(unsigned status, std::string_view message);

boost::asio::awaitable<Response> local_api_route(const Request& req, const LocalApiState& state,
                                                 std::shared_ptr<BodyStreams> streams = nullptr);
// OPTIONS answered 204 before any check; the CORS headers set on every answer.
boost::asio::awaitable<Response> local_api_service(const Request& req, const LocalApiState& state,
                                                   std::shared_ptr<BodyStreams> streams = nullptr);
// Serves one connection until the peer closes or the stream fails.
boost::asio::awaitable<void> local_api_connection(std::shared_ptr<boost::asio::ip::tcp::socket> sock,
                                                  std::shared_ptr<const LocalApiState> state);

}  // namespace tarn::localapi
