#include "platform/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"

namespace tarn::plat {

namespace asio = boost::asio;

bool console_window_absent() {
    // /dev/tty opens only for a process that has a controlling terminal (ENXIO otherwise).
    int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

std::optional<std::string> computer_dns_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(trim(std::string_view(buf)));
    if (name.empty()) return std::nullopt;
    return name;
}

namespace {

// Keeps the signals caught once the stop has been asked for, until the runtime ends: released,
// they would fall back to their default action, and a repeated one (a service manager sends
// SIGTERM again after its stop command) would end the process half-way through its stop.
asio::awaitable<void> absorb_signals(std::shared_ptr<asio::signal_set> signals) {
    for (;;) {
        auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the runtime is ending
    }
}

}  // namespace

asio::awaitable<void> interrupt_watch(std::atomic<bool>& stop) {
    co_await interrupt_watch([&stop](int) { stop.exchange(true); });
}

asio::awaitable<void> interrupt_watch(std::function<void(int)> on_stop) {
    auto ex = co_await asio::this_coro::executor;
    auto signals = std::make_shared<asio::signal_set>(ex);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        boost::system::error_code ec;
        signals->add(sig, ec);
    }
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the task ends without a stop request
    on_stop(sig);
    asio::co_spawn(ex, absorb_signals(std::move(signals)), asio::detached);
}

}  // namespace tarn::plat
