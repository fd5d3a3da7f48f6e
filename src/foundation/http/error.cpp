#include "foundation/http/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "foundation/http/url.hpp"

namespace tarn {

namespace {

// A shared serverless hosting platform whose wildcard certificate covers only the one level
// its apps already use, so a label cannot be put in front of such a host.
constexpr std::string_view kServerlessSuffix = ".vercel.app";

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A decimal number from 0 to 255, with an optional leading '+'.
bool is_octet(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
        if (v > 255) return false;
    }
    return true;
}

bool is_dotted_quad(std::string_view host) {
    auto parts = split(host, '.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](auto& p) { return is_octet(p); });
}

bool is_subdomain_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

std::string HttpError::display() const { return fmt::format("HTTP {}: {}", status, message); }

std::string HttpError::debug() const {
    return fmt::format("HttpError {{ status: {}, message: {} }}", status, debug_quoted(message));
}

// A server's words reach the user's terminal inside error messages: no control sequence in them
// may act on it.
std::string http_error_message(const Json& body) {
    auto error = json_str(body, "error");
    auto message = json_str(body, "message");
    if (error) {
        if (message && !message->empty() && *message != *error)
            return terminal_safe(fmt::format("{}: {}", *error, *message));
        return terminal_safe(*error);
    }
    if (message && !message->empty()) return terminal_safe(*message);
    return "request failed";
}

std::optional<std::string> error_detail_line(std::string_view service, std::string_view method, const Json& value) {
    if (json_str(value, "type") != "error") return std::nullopt;
    std::string detail = json_str(value, "error").value_or(json_str(value, "message").value_or("(no detail)"));
    return fmt::format("{}: {} refused — {}", service, method, terminal_safe(detail));
}

bool is_local_host(std::string_view after_scheme) {
    std::string host = to_lower_ascii(after_scheme.substr(0, after_scheme.find(':')));
    if (host.empty() || host == "localhost" || ends_with(host, ".localhost") || is_dotted_quad(host)) return true;
    return ends_with(host, kServerlessSuffix) || host.find('.') == std::string::npos;
}

std::string service_url(std::string_view server, std::string_view label) {
    while (server.ends_with('/')) server.remove_suffix(1);
    for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
        if (!server.starts_with(scheme)) continue;
        std::string_view rest = server.substr(scheme.size());
        if (is_subdomain_label(label) && !is_local_host(rest)) return fmt::format("{}{}.{}", scheme, label, rest);
        return fmt::format("{}{}/{}", scheme, rest, label);
    }
    return fmt::format("{}/{}", server, label);
}

std::string service_path_encode(std::string_view text) { return percent_encode(text, ":"); }

std::string tls_depth_hint(std::string_view host) {
    // An address literal has no labels: the wildcard note would only mislead.
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(bare, ec);
    if (!ec) return "";
    size_t dots = size_t(std::count(host.begin(), host.end(), '.'));
    if (dots < 3) return "";
    std::string_view parent = host.substr(host.find('.') + 1);
    return fmt::format(
        "\n  note: {} is {} labels deep. A public wildcard certificate covers ONE level, so a name like this is "
        "usually a derived data-plane host built from the wrong server anchor — the APP origin instead of the API "
        "origin.\n  If `tarn machine status` reports a login server with a subdomain, the anchor is probably meant "
        "to be its parent (…{}). `tarn login <api-origin>` rewrites it.",
        host, dots + 1, parent);
}

}  // namespace tarn
