#include "daemon/control/endpoint.hpp"

#include <unistd.h>

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/strand.hpp"
#include "base/text.hpp"
#include "daemon/control/commands.hpp"
#include "daemon/context.hpp"
#include "platform/connlimit.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// A request is a small JSON object; a caller that streams a line past this is refused before its
// bytes can cost the daemon memory.
constexpr std::size_t max_request_line = 1024 * 1024;

// The request line: the bytes up to and including the first "\n", or to the end of the stream.
// Nothing when the stream ended before any byte arrived, or when no whole line came within the
// head time-out (an idle caller must not hold its descriptor for ever).
// A line past the bound sets `too_long` and yields nothing.
asio::awaitable<Result<std::optional<std::string>>> read_request_line(plat::LocalSocket& socket, bool* too_long) {
    std::string buffer;
    auto read = co_await within(std::chrono::steady_clock::now() + plat::listener_head_timeout(), [&](auto token) {
        // One byte over the bound leaves room for the newline of a line of exactly the bound.
        return asio::async_read_until(socket, asio::dynamic_buffer(buffer, max_request_line + 1), '\n', token);
    });
    if (read.expired) co_return std::optional<std::string>();
    auto [ec, n] = read.values;
    std::string line;
    if (!ec) {
        line = buffer.substr(0, n);
    } else if (ec == asio::error::not_found) {
        // The rest of the line is never read: the caller gets the refusal and the connection closes.
        *too_long = true;
        co_return std::optional<std::string>();
    } else if (ec == asio::error::eof) {
        if (buffer.empty()) co_return std::optional<std::string>();
        line = std::move(buffer);
    } else {
        co_return fail(Error(ec.message(), ec.value()));
    }
    if (!is_valid_utf8(line)) co_return fail("the request line is not valid UTF-8");
    co_return std::optional<std::string>(std::move(line));
}

}  // namespace

PeerIdentity peer_identity_of(plat::LocalSocket& socket) {
    auto uid = plat::peer_uid(socket.native_handle());
    if (!uid) return PeerIdentity::unidentifiable(uid.error().message);
    return PeerIdentity::of_uid(*uid);
}

uint32_t control_owner_id() { return ::geteuid(); }

std::optional<std::string> control_peer_refusal(const PeerIdentity& peer, uint32_t owner) {
    switch (peer.kind) {
    case PeerIdentity::Kind::AdmittedByAccessList: return std::nullopt;
    case PeerIdentity::Kind::Uid:
        if (peer.uid == owner || peer.uid == 0) return std::nullopt;
        return fmt::format("this control endpoint belongs to uid {}; uid {} may not drive it", owner, peer.uid);
    case PeerIdentity::Kind::Unidentifiable:
        return fmt::format("refusing a caller this daemon cannot identify: {}", peer.reason);
    }
    return std::string("refusing a caller this daemon cannot identify");
}

Json control_error_reply(std::string_view text) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = text;
    return j;
}

Json control_result_reply(const Result<Json>& result) {
    if (result) return *result;
    return control_error_reply(result.error().message);
}

asio::awaitable<Result<void>> control_reply_write(plat::LocalSocket& socket, const Json& reply) {
    std::string bytes = json_compact(reply);
    bytes += '\n';
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error(ec.message(), ec.value()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_control_connection(plat::LocalSocket socket, PeerIdentity peer,
                                                       DaemonContextPtr ctx) {
    if (auto refusal = control_peer_refusal(peer, control_owner_id())) {
        log_line(fmt::format("[daemon] refused a control connection: {}", *refusal));
        co_return co_await control_reply_write(socket, control_error_reply(*refusal));
    }

    bool too_long = false;
    auto line = co_await read_request_line(socket, &too_long);
    if (!line) co_return fail(line.error());
    if (too_long) {
        co_return co_await control_reply_write(
            socket, control_error_reply(fmt::format("bad request: the request line is longer than {} bytes",
                                                    max_request_line)));
    }
    if (!*line) co_return Result<void>{};

    auto request = json_parse(trim(**line));
    if (!request) {
        co_return co_await control_reply_write(socket, control_error_reply("bad request: " + request.error().message));
    }

    // Who decides a review is the daemon's to say, not the request's: the connection's own process
    // (as the kernel recorded it) replaces whatever the request claimed.
    if (request->is_object() && json_str(*request, "cmd") == "chan_review_resolve") {
        request->erase("peer_pid");
        if (auto pid = plat::peer_pid(socket.native_handle()); pid && *pid > 0) (*request)["peer_pid"] = *pid;
    }

    CommandOutcome outcome = co_await control_command_run(ctx, std::move(*request));
    if (auto written = co_await control_reply_write(socket, outcome.reply); !written) co_return written;
    // Only now that the reply is on the wire may the daemon begin to stop.
    if (outcome.raise_shutdown) ctx->shutdown.notify();
    co_return Result<void>{};
}

namespace {

asio::awaitable<void> control_connection_task(plat::LocalSocket socket, PeerIdentity peer, DaemonContextPtr ctx,
                                             std::shared_ptr<void> hold) {
    std::string error;
    try {
        auto r = co_await serve_control_connection(std::move(socket), std::move(peer), std::move(ctx));
        if (!r) error = r.error().message;
    } catch (const std::exception& e) {
        // One connection's fault must not take the daemon down with it.
        error = e.what();
    }
    if (!error.empty()) log_line(fmt::format("[daemon] control connection error: {}", error));
    hold.reset();
}

}  // namespace

void control_connection_spawn(plat::LocalSocket socket, PeerIdentity peer, DaemonContextPtr ctx,
                              std::shared_ptr<void> hold) {
    auto strand = asio::make_strand(socket.get_executor());
    asio::co_spawn(strand,
                   control_connection_task(std::move(socket), std::move(peer), std::move(ctx), std::move(hold)),
                   asio::detached);
}

}  // namespace tarn::daemon
