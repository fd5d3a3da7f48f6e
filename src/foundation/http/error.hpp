// The error record of a refused HTTP request and the small pure helpers that the HTTP client,
// the document and log sockets and the command families share: the message taken from a JSON
// answer, the refusal line of a service call, a workspace's labelled service endpoint, path
// encoding for service calls and the hint added to TLS failures on deep host names.
// Pure functions and plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn {

// A JSON request answered with a status outside 200 to 299.
struct HttpError {
    uint16_t status = 0;
    std::string message;  // http_error_message of the answer's body

    // "HTTP {status}: {message}"
    std::string display() const;
    // `HttpError { status: 401, message: "invalid token" }`
    std::string debug() const;
};

// What a JSON request fails with. `message` (from Error) is what the user reads: the HttpError's
// display form when the server answered with an error status, else the transport failure's
// text. `http` is set exactly for an HttpError, so a caller can read the status:
//     if (!r && r.error().http && r.error().http->status >= 500) retry...
// It converts to the program's one error type by slicing: `co_return fail(r.error());`.
struct RequestError : Error {
    std::optional<HttpError> http;

    RequestError() = default;
    explicit RequestError(Error transport) : Error(std::move(transport)) {}
    explicit RequestError(HttpError e) : Error(e.display()), http(std::move(e)) {}
};

// The message of a failed request from its JSON body: `error` and `message` joined by ": " when
// both are strings and differ (and message is not empty), else `error`, else a non-empty
// `message`, else "request failed". Members of another type count as absent. Control characters
// come out escaped (terminal_safe), as does the detail of error_detail_line.
std::string http_error_message(const Json& body);

// For a service-call result whose member `type` is "error": "{service}: {method} refused — {detail}"
// with the member error, else message, else "(no detail)". Nothing for any other value.
std::optional<std::string> error_detail_line(std::string_view service, std::string_view method, const Json& value);

// The labelled endpoint of a workspace's data plane: the subdomain form
// "<scheme>://<label>.<host...>" for public hosts and labels of 1-63 letters, digits and '-',
// else the path form "<server>/<label>". Trailing slashes of the server are dropped.
std::string service_url(std::string_view server, std::string_view label);

// Whether the host of `after_scheme` (the text before its first ':') is local: empty, localhost,
// *.localhost, a dotted quad, a single label, a bracketed IPv6 literal, or the serverless
// platform's shared domain.
bool is_local_host(std::string_view after_scheme);

// Percent-encodes every byte except ASCII letters, digits and "-._~:" (upper-case hex).
std::string service_path_encode(std::string_view text);

// The note added to a TLS failure on a host four or more labels deep (a public wildcard
// certificate covers one level); empty for shallower hosts and for IP address literals.
std::string tls_depth_hint(std::string_view host);

}  // namespace tarn
