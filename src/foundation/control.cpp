#include "foundation/control.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/listener.hpp"
#include "platform/localsock.hpp"

namespace tarn {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr int kBusyAttempts = 50;
constexpr std::chrono::milliseconds kBusyWait{20};

Error not_running() { return Error("daemon not running (start it with `tarn machine start --daemon`)"); }

// The daemon must run as the owner of its endpoint's directory: that user alone can have put the
// socket there.
Result<void> check_daemon_identity(int sock, const plat::UnixAddress& addr, std::optional<uint32_t> pinned) {
    auto served_by = plat::peer_uid(sock);
    if (!served_by) return fail(served_by.error());
    if (pinned && *served_by != *pinned)
        return failf("refusing the control endpoint {}: it is served by uid {}, not by uid {}", addr.path().string(),
                     *served_by, *pinned);
    struct stat st{};
    if (::fstat(addr.dir_fd(), &st) != 0) return fail(Error::from_errno());
    if (*served_by == st.st_uid) return {};
    fs::path dir = addr.path().parent_path().empty() ? fs::path(".") : addr.path().parent_path();
    return failf("refusing the control endpoint {}: it is served by uid {}, but {} belongs to uid {}",
                 addr.path().string(), *served_by, dir.string(), st.st_uid);
}

asio::awaitable<Result<plat::UniqueFd>> connect_endpoint(const plat::UnixAddress& addr) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        auto fd = plat::unix_connect(addr);
        if (fd) co_return std::move(*fd);
        int code = fd.error().os_code;
        if (code == ENOENT || code == ECONNREFUSED) co_return fail(not_running());
        if (code != EAGAIN) co_return fail(Error::from_errno(code));
        pause.expires_after(kBusyWait);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (attempt == kBusyAttempts)
            co_return fail(Error("the daemon's control pipe stayed busy for 1s (every instance in use)", EAGAIN));
    }
}

asio::awaitable<Result<Json>> exchange_on_strand(fs::path endpoint, std::chrono::milliseconds deadline,
                                                 std::string line, std::optional<uint32_t> pinned,
                                                 std::optional<size_t> max_reply) {
    auto ex = co_await asio::this_coro::executor;
    auto addr = plat::unix_address(endpoint);
    if (!addr) {
        if (addr.error().os_code == ENOENT) co_return fail(not_running());
        co_return fail(addr.error());
    }
    auto fd = co_await connect_endpoint(*addr);
    if (!fd) co_return fail(fd.error());
    if (auto ok = check_daemon_identity(fd->get(), *addr, pinned); !ok) co_return fail(ok.error());

    asio::local::stream_protocol::socket sock(ex);
    error_code ec;
    sock.assign(asio::local::stream_protocol(), fd->get(), ec);
    if (ec) co_return fail(Error(ec.message(), ec.value()));
    fd->release();

    auto [wec, wrote] = co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail(Error(wec.message(), wec.value()));

    // Only the read is under the deadline.
    std::string buf;
    asio::steady_timer timer(ex, deadline);
    // A bounded buffer ends the read once it is full, with the line feed still not seen.
    const size_t most = max_reply ? *max_reply + 1 : buf.max_size();
    auto read = asio::async_read_until(sock, asio::dynamic_buffer(buf, most), '\n', asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(read) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        co_return failf("daemon did not respond within {}s", secs);
    }
    auto [rec, n] = std::get<0>(outcome);
    std::string_view reply = buf;
    if (rec == asio::error::not_found || (max_reply && !rec && n > *max_reply + 1))
        co_return failf("the daemon's reply is longer than {} bytes — refused", max_reply.value_or(buf.size()));
    if (!rec) {
        reply = reply.substr(0, n);
    } else if (rec != asio::error::eof) {
        co_return fail(Error(rec.message(), rec.value()));
    } else if (buf.empty()) {
        co_return fail("daemon closed the connection without a response");
    }
    co_return json_parse(trim_unicode(reply));
}

}  // namespace

ControlRequest::ControlRequest(std::string_view cmd) : body(Json::object()) { body["cmd"] = cmd; }

ControlRequest& ControlRequest::add(std::string_view key, Json value) {
    body[std::string(key)] = std::move(value);
    return *this;
}

Result<std::string> ControlRequest::line() const {
    auto text = json_compact_strict(body);
    if (!text) return fail(text.error());
    *text += '\n';
    return text;
}

fs::path control_endpoint(const fs::path& state_dir) { return state_dir / kControlSocketName; }

fs::path control_endpoint() { return control_endpoint(home_dir()); }

asio::awaitable<Result<Json>> control_exchange(fs::path endpoint, std::chrono::milliseconds deadline,
                                               ControlRequest request) {
    co_return co_await control_exchange_served_by(std::move(endpoint), deadline, std::move(request), std::nullopt);
}

asio::awaitable<Result<Json>> control_exchange_served_by(fs::path endpoint, std::chrono::milliseconds deadline,
                                                         ControlRequest request, std::optional<uint32_t> uid,
                                                         std::optional<size_t> max_reply) {
    auto line = request.line();
    if (!line) co_return fail(line.error());
    // The read races a timer; both completions must run on one strand.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), exchange_on_strand(std::move(endpoint), deadline,
                                                                                 std::move(*line), uid, max_reply),
                                      asio::use_awaitable);
}

asio::awaitable<Result<Json>> control_send(ControlRequest request) {
    co_return co_await control_exchange(control_endpoint(), kControlDeadline, std::move(request));
}

asio::awaitable<Result<Json>> control_call(ControlRequest request) {
    auto reply = co_await control_send(std::move(request));
    if (!reply) co_return reply;
    if (reply->is_object() && json_bool(*reply, "ok") == true) co_return reply;
    co_return fail(json_str(*reply, "error").value_or("daemon error"));
}

asio::awaitable<bool> daemon_ping() {
    auto reply = co_await control_send(ControlRequest("ping"));
    co_return reply && json_bool(*reply, "ok") == true;
}

asio::awaitable<std::optional<Json>> daemon_ping_at(fs::path endpoint) {
    auto reply = co_await control_exchange(std::move(endpoint), kPingAtDeadline, ControlRequest("ping"));
    if (reply && json_bool(*reply, "ok") == true) co_return std::move(*reply);
    co_return std::nullopt;
}

}  // namespace tarn
