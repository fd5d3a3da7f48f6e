// A small parser for the absolute URLs the program dials (http, https, ws, wss). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn {

struct ParsedUrl {
    std::string scheme;  // lower-cased: "http", "https", "ws" or "wss"
    std::string host;    // without IPv6 brackets
    uint16_t port = 0;   // the explicit port, else the scheme's default
    bool explicit_port = false;
    std::string target;  // path and query, at least "/"; the fragment is dropped

    bool tls() const { return scheme == "https" || scheme == "wss"; }
    // host[:port] as it belongs in a Host header (brackets for IPv6, port only when explicit).
    std::string host_header() const;
};

// Accepts scheme://host[:port][/path][?query][#fragment] for the four schemes above; user
// information in the authority is refused.
Result<ParsedUrl> parse_url(std::string_view url);

// Percent-encoding: ASCII letters, digits, "-._~" and the bytes of `also_keep` stay; every other
// byte (each byte of a multi-byte character separately) becomes %XX in upper-case hex.
std::string percent_encode(std::string_view text, std::string_view also_keep);

// One URL component, for any area that builds URLs: percent_encode keeping nothing more.
std::string url_encode_component(std::string_view text);

// The WebSocket form of a server address: trailing "/" removed, then "https://" becomes "wss://"
// and "http://" becomes "ws://"; any other beginning is kept.
std::string http_to_ws_url(std::string_view base);
// The way back: a leading "wss://" becomes "https://", "ws://" becomes "http://"; anything else is
// returned unchanged.
std::string ws_to_http_url(std::string_view url);

}  // namespace tarn

namespace tarn {

// Whether a bearer token may be sent to `url`: refused, with a clear error naming `what`, when the
// address is plain "http://" to a host other than this computer's loopback, where anyone on the
// path could read the token. An address that does not parse is refused too.
Result<void> token_url_check(std::string_view url, std::string_view what);
// Whether a URL's host (as `parse_url` gives it: an IPv6 literal with or without its brackets)
// names this computer's loopback: "localhost" in any case, any 127.x.y.z address, ::1 in any of its
// spellings, or an IPv4-mapped 127 address.
bool loopback_url_host(std::string_view host);

}  // namespace tarn
