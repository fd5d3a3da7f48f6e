// The daemon's local HTTP API: one task per loopback connection, HTTP/1.1 with keep-alive, every
// request but the channel pages admitted on a capability token and handed to the route family its
// scope opens. Every refusal of the router, whatever the cause, is the same 404 "not found", so a
// caller learns nothing about which check failed; every answer carries the CORS headers.
//
// A connection is admitted from the request head alone: the token and the route family are checked
// before any of the body is read, and a refused request's body is never read (the connection ends
// after the answer). An admitted route then gets at most the body it takes: 65,536 bytes for a
// thread message and for the exec control bodies, 262,144 for a channel page, nothing for the
// routes that read none; a file upload (and a channel attachment upload) is streamed to the route.
// A body over its route's limit is answered 413 without reading the rest, at once when its
// declared length says so. A connection that has not sent a whole head within the listeners' head
// time-out is closed; a request that waits (a long poll) waits after its head, so it is not cut.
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

namespace tarn::plat {
class UniqueFd;
}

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
// An answer whose body is an open file's bytes: `length` bytes from `offset`, sent by the kernel
// straight from the file (sendfile) on the non-blocking socket, waiting for room between sends, so
// a reader that stops reading holds no thread. `unchanged`, when set, is asked before the last
// 64 KiB (before any byte of a smaller body): false cuts the answer short. A short file, a send
// error or a cut closes the connection.
struct FileBody {
    std::shared_ptr<plat::UniqueFd> file;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::function<bool()> unchanged;
};
struct BodyStreams {
    BodyPieces read_body;
    BodyPieces reply_body;
    // Set instead of `reply_body` where the body is a file.
    std::optional<FileBody> reply_file;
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
// Channel pages: request, channel, page, and the body stream of an attachment upload.
using ChannelHandler = std::function<boost::asio::awaitable<Response>(const Request&, std::string channel,
                                                                      std::string page, std::shared_ptr<BodyStreams>)>;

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
// The whole answer (a 503 with the CORS headers, closing) to a connection past the listener's cap.
std::string local_api_busy_answer();
// Serves one connection until the peer closes, the stream fails or a head does not come in time.
boost::asio::awaitable<void> local_api_connection(std::shared_ptr<boost::asio::ip::tcp::socket> sock,
                                                  std::shared_ptr<const LocalApiState> state);

}  // namespace tarn::localapi
