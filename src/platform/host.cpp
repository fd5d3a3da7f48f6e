#include "platform/host.hpp"
#include "platform/stophold.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/signal_set.hpp>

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

// Waits on the set: the first signal goes to `on_stop`, later ones are absorbed until the runtime
// ends, so that a repeated one (a service manager sends SIGTERM again after its stop command) never
// falls back to its default action half-way through the stop. A plain handler rather than a task:
// it holds the set and the callback, and is dropped with the runtime whether or not it ever ran.
struct SignalWaiter {
    std::shared_ptr<asio::signal_set> signals;
    std::function<void(int)> on_stop;

    void operator()(const boost::system::error_code& ec, int sig) {
        if (ec) return;  // the runtime is ending
        if (on_stop) std::exchange(on_stop, nullptr)(sig);
        auto& set = *signals;
        set.async_wait(std::move(*this));
    }
};

}  // namespace

void interrupt_watch_start(const asio::any_io_executor& ex, std::function<void(int)> on_stop) {
    // The stop is this runtime's to carry out now, for the commands it runs as for the rest.
    stop_holds_off();
    auto signals = std::make_shared<asio::signal_set>(ex);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        boost::system::error_code ec;
        signals->add(sig, ec);
    }
    auto& set = *signals;
    set.async_wait(SignalWaiter{std::move(signals), std::move(on_stop)});
}

}  // namespace tarn::plat
