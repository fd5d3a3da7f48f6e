/*
 * Splits absolute URLs into scheme, host, port and target, and converts addresses between their
 * HTTP and WebSocket forms. parse_url stores an IPv6 host without brackets and host_header puts
 * them back. token_url_check runs parse_url first and passes the resulting host to
 * loopback_url_host, which judges it by spelling alone, with no name lookup.
 */
#include "foundation/http/url.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"

namespace tarn {

std::string ParsedUrl::host_header() const {
    // Only an IPv6 literal can hold a colon here, because the port is stored apart: host "::1"
    // with explicit port 8080 gives "[::1]:8080".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (explicit_port) h += ":" + std::to_string(port);
    return h;
}

Result<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl u;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return failf("invalid URL: {}: relative URL without a base", url);
    u.scheme = to_lower_ascii(url.substr(0, sep));
    uint16_t default_port;
    if (u.scheme == "http" || u.scheme == "ws") default_port = 80;
    else if (u.scheme == "https" || u.scheme == "wss") default_port = 443;
    else return failf("invalid URL: {}: unsupported scheme {}", url, u.scheme);

    std::string_view rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Only the authority is searched, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos)
        return failf("invalid URL: {}: credentials in the URL are not accepted", url);

    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return failf("invalid URL: {}: invalid IPv6 address", url);
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return failf("invalid URL: {}: invalid port", url);
            port = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return failf("invalid URL: {}: empty host", url);
    u.host = std::string(host);
    u.port = default_port;
    if (!port.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // from_chars stops at the first character that is not a digit and still reports success,
        // so the end pointer is compared too: "80x" is refused there, 70000 by the range test.
        if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
            return failf("invalid URL: {}: invalid port number", url);
        u.port = uint16_t(v);
        u.explicit_port = true;
    }
    if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    // A request target has to begin with '/', so an empty tail becomes "/" and "?x=1" becomes
    // "/?x=1".
    u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    return u;
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a signed char could
    // give a negative index into kHex. The two bytes C3 A9 come out as "%C3%A9".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || also_keep.find(char(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string url_encode_component(std::string_view text) { return percent_encode(text, ""); }

namespace {

// `text` with `from` at its start replaced by `to`, or nothing when it does not start so.
std::optional<std::string> swap_scheme(std::string_view text, std::string_view from, std::string_view to) {
    if (!text.starts_with(from)) return std::nullopt;
    return fmt::format("{}{}", to, text.substr(from.size()));
}

}  // namespace

std::string http_to_ws_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    if (auto s = swap_scheme(base, "https://", "wss://")) return *s;
    if (auto s = swap_scheme(base, "http://", "ws://")) return *s;
    return std::string(base);
}

std::string ws_to_http_url(std::string_view url) {
    if (auto s = swap_scheme(url, "wss://", "https://")) return *s;
    if (auto s = swap_scheme(url, "ws://", "http://")) return *s;
    return std::string(url);
}

}  // namespace tarn

namespace tarn {

// A TLS scheme passes for any host; only the plain schemes, ws as well as http, go on to the
// loopback test. Parsing comes first, so the test sees the host without port, path or brackets.
Result<void> token_url_check(std::string_view url, std::string_view what) {
    auto parsed = parse_url(url);
    if (!parsed) return failf("{} address '{}' is not usable: {}", what, url, parsed.error().message);
    if (parsed->tls()) return {};
    if (loopback_url_host(parsed->host)) return {};
    return failf("refusing to send this machine's credential to {} over plain http:// ({}): use https://, or a "
                 "loopback address for a local service",
                 what, url);
}

bool loopback_url_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (to_lower_ascii(host) == "localhost") return true;
    // Only a literal address in its full form: inet_aton's shorthands ("127.1") are not URL hosts.
    if (host.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) return false;
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
    return addr.is_loopback();
}

}  // namespace tarn
