#include "platform/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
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

asio::awaitable<void> interrupt_watch(std::atomic<bool>& stop) {
    auto ex = co_await asio::this_coro::executor;
    {
        asio::signal_set signals(ex);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            boost::system::error_code ec;
            signals.add(sig, ec);
        }
        auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the task ends without a stop request
    }
    stop.exchange(true);
}

}  // namespace tarn::plat
