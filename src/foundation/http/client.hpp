// The HTTP client of the program's plain requests (WebSocket links have their own client): one
// HTTP/1.1 request at a time on a connection, over TCP or TLS (TLS 1.2/1.3, peer and host-name
// verification always on). A connection the server keeps open after an answer serves the next
// request to the same endpoint for a short while (send_request, below); nothing else is kept
// between requests. Three layers, each on the one below:
//   send_request / http_exchange  the raw answer: status, headers, whole body (never judged);
//   json_request(_within)         a JSON body out, the parsed JSON answer back, bounded by a
//                                 deadline; a non-2xx answer becomes an HttpError and every
//                                 answer is reported to the credential-refusal bookkeeping;
//   http_event_stream             a JSON POST answered by server-sent events, handed over one
//                                 by one.
// Every operation is a coroutine that runs on a strand of its own on the shared runtime, so any
// number may be in flight at once; abandoning (cancelling) one closes its connection. Arguments
// are taken by value. Nothing here prints, except the line when a refused credential is
// accepted again. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/http/error.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn {

namespace asio = boost::asio;

// Header pairs in order; a name may appear more than once.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The whole answer of one exchange.
struct HttpResponse {
    uint16_t status = 0;
    // One pair per value received, names in lower case; a value that is not all visible ASCII
    // (or tab) is empty. Look names up; the order of different names carries no meaning.
    HttpHeaders headers;
    std::string body;  // bytes, read to the end
};

// An open TCP or TLS stream, ready for HTTP/1.1 (opaque outside the HTTP code).
struct EndpointStream;
struct EndpointConnection {
    std::shared_ptr<EndpointStream> stream;
    std::string host_header;     // the URL's authority as written (host, and port when given)
    std::string request_target;  // path and query; "/" when both are empty
};

// A whole number of seconds from the environment variable `name` (trimmed); unset, unparsable,
// non-UTF-8 and 0 give `default_secs`. Read at every call.
uint64_t env_secs(const char* name, uint64_t default_secs);
uint64_t connect_timeout_secs();  // TARN_CONNECT_TIMEOUT_SECS, default 15
uint64_t request_timeout_secs();  // TARN_REQUEST_TIMEOUT_SECS, default 120

// Resolves and connects (bounded by connect_timeout_secs), then for "https" runs the TLS
// handshake (bounded again). Errors: "url missing host", "cannot reach {host}:{port} — TCP
// connect timed out after {n}s", the system's message, "TLS to {host}:{port} failed: {cause}".
asio::awaitable<Result<EndpointConnection>> connect_endpoint(std::string url);

// Whether answers' open connections are kept for the next request (on, unless turned off): the
// daemon turns it off, see daemon_run.
void http_keep_connections(bool on);
// How long an idle kept connection is offered (2 s unless changed): a test of reuse lengthens it
// so that a loaded machine's pause between its requests does not retire the connection.
void http_keep_idle_for(std::chrono::milliseconds d);

// One request: headers "host", "content-type" (when given), "authorization: Bearer <token>"
// (when given), then `extra_headers` in order; the body's length is declared by the library.
// Any status is a successful exchange. No redirect, size limit or deadline of its own. It goes out
// on a connection an earlier answer from the same endpoint left open, when one is young (2 s)
// and the server has not closed it, else on a new one. No request is repeated, except that a GET
// or HEAD which got no answer at all on a kept connection is sent once more on a new one: the
// server may have closed the kept connection as the request went out. Any other request that
// fails there reports the failure, since it may have been acted on.
asio::awaitable<Result<HttpResponse>> send_request(std::string method, std::string url, HttpHeaders extra_headers,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> body,
                                                   std::optional<std::string> content_type);

// send_request without a credential or body that keeps at most `max_body` bytes of the answer's
// body: reading stops there and the connection is dropped, so a peer that sends without end costs
// no more than that. For asking hosts that are not ours (a probe reads only the start).
asio::awaitable<Result<HttpResponse>> send_request_prefix(std::string method, std::string url,
                                                          HttpHeaders extra_headers, size_t max_body);

// The body of an answer, handed over piece by piece with the answer's status; an error stops the
// reading and is the exchange's result.
using BodySink = std::function<Result<void>(uint16_t status, std::string_view piece)>;

// send_request without a body whose answer's body goes to `sink` as it arrives, never held whole: an
// answer that announces more than `max_body` bytes is refused before its body is read, and one that
// brings more is refused at the first byte past the bound. The answer returned has an empty body.
// For downloads of any size a peer chooses.
asio::awaitable<Result<HttpResponse>> send_request_streamed(std::string method, std::string url,
                                                            HttpHeaders extra_headers, std::optional<std::string> token,
                                                            size_t max_body, BodySink sink);

// send_request without extra headers.
asio::awaitable<Result<HttpResponse>> http_exchange(std::string method, std::string url,
                                                    std::optional<std::string> token,
                                                    std::optional<std::string> body,
                                                    std::optional<std::string> content_type);

// The parsed answer (JSON null for an empty or non-JSON body), or a RequestError: an HttpError
// for a status outside 200-299, else the transport failure's text.
using JsonResult = std::expected<Json, RequestError>;

// `body` is JSON text the caller has serialised (sent with content-type application/json; no
// content-type without a body); `token` is the bearer credential. When `deadline` passes first
// the exchange is dropped and the error reads "no reply within {n}s (client deadline) for
// {method} {url} — the request may have been delivered and acted on; only the answer is missing".
// A deadline too far to represent never fires.
asio::awaitable<JsonResult> json_request_within(std::string method, std::string url,
                                                std::optional<std::string> token,
                                                std::optional<std::string> body,
                                                std::chrono::milliseconds deadline);

// json_request_within whose connection, when a new one is opened, runs on `io`: on a context of
// one thread (a lane) the exchange's steps then follow one another there instead of each waking
// another of the runtime's workers.
asio::awaitable<JsonResult> json_request_within_on(asio::io_context& io, std::string method, std::string url,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> body,
                                                   std::chrono::milliseconds deadline);

// json_request_within that hands back a 2xx answer's body as it came, unread: for a caller that reads
// a large answer itself, at a time of its choosing (a page of output read while the next is asked
// for). Every other answer and failure is the RequestError json_request_within gives.
using TextResult = std::expected<std::string, RequestError>;
asio::awaitable<TextResult> text_request_within(std::string method, std::string url,
                                                std::optional<std::string> token,
                                                std::optional<std::string> body,
                                                std::chrono::milliseconds deadline);

// json_request_within with the deadline request_timeout_secs, read when the call starts. The call
// most areas use, with the stored credential's token and a URL built from its server:
//     auto r = co_await json_request("POST", server + "/auth/...", creds.token, json_compact(body));
//     if (!r) co_return fail(r.error());   // r.error().http->status when the server refused
asio::awaitable<JsonResult> json_request(std::string method, std::string url, std::optional<std::string> token,
                                         std::optional<std::string> body);
// text_request_within with that deadline.
asio::awaitable<TextResult> text_request(std::string method, std::string url, std::optional<std::string> token,
                                         std::optional<std::string> body);

// An exchange bounded by a deadline in whole seconds from now (a deadline beyond the clock's
// range is never). request_timeout_poll ends with the exchange's result, or with nothing once
// the deadline has passed (the exchange is then dropped):
//     auto r = co_await request_timeout_poll(request_timeout_new(8, http_exchange("GET", url, ...)));
//     if (!r) /* timed out */;
struct RequestTimeout {
    asio::awaitable<Result<HttpResponse>> exchange;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // nothing: never
};
RequestTimeout request_timeout_new(uint64_t secs, asio::awaitable<Result<HttpResponse>> exchange);
asio::awaitable<std::optional<Result<HttpResponse>>> request_timeout_poll(RequestTimeout timeout);

// One server-sent event: the block's last "event:" value (trimmed), and its "data:" values
// joined with line feeds.
struct SseEvent {
    std::optional<std::string> event;
    std::string data;
};
// Called once per event, in order; the next event waits until it returns.
using SseHandler = std::function<asio::awaitable<void>(SseEvent)>;

// POSTs `body` (a JSON document) with "accept: text/event-stream" and "authorization: Bearer
// <token>" (an empty value without a token), hands each event to `handler` as it arrives, and
// gives the answer's status once the body has ended (events are read whatever the status).
// Blocks end at two consecutive line feeds; text left unterminated at the end is discarded, and
// more than 16 MiB of it ends the stream with an error. No deadline beyond the connect time-out:
// a caller that needs one wraps the call.
asio::awaitable<Result<uint16_t>> http_event_stream(std::string url, std::optional<std::string> token,
                                                    std::string body, SseHandler handler);

}  // namespace tarn
