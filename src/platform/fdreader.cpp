#include "platform/fdreader.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tarn::plat {

namespace {
// Reads below this size are handed on in a buffer of their own size.
constexpr size_t kSmallRead = 4096;
}  // namespace

FdReader::FdReader(const boost::asio::any_io_executor& ex, int fd, size_t buffer)
    : fd_(fd), buffer_(buffer), channel_(std::make_shared<Channel>(ex, 1)) {}

Result<std::shared_ptr<FdReader>> FdReader::start(const boost::asio::any_io_executor& ex, int fd, size_t buffer) {
    std::shared_ptr<FdReader> r(new FdReader(ex, fd, buffer));
    if (::pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::strerror(errno));
    try {
        r->thread_ = std::thread([p = r.get()] { p->run(); });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return r;
}

FdReader::~FdReader() {
    stop();
    for (int& w : wake_)
        if (w >= 0) ::close(w);
}

void FdReader::request() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        requested_ = true;
    }
    cv_.notify_one();
}

void FdReader::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_one();
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    channel_->close();
}

void FdReader::run() {
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return requested_ || stopping_; });
            if (stopping_) return;
            requested_ = false;
        }
        FdRead got;
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                got.error = errno;
                break;
            }
            if (fds[1].revents != 0) return;
            // Read straight into the result, which then moves whole to its consumer.
            ssize_t n = -1;
            int err = 0;
            got.bytes.resize_and_overwrite(buffer_, [&](char* at, size_t room) {
                n = ::read(fd_, at, room);
                if (n < 0) err = errno;
                return n > 0 ? static_cast<size_t>(n) : 0;
            });
            if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
            if (n < 0) got.error = err;
            // A few bytes (a keystroke) are not held in a buffer the size of the largest read
            // while they wait to be sent; a large read moves on in the buffer it was read into.
            if (got.bytes.size() < kSmallRead) got.bytes.shrink_to_fit();
            break;
        }
        // One request in flight and room for one result: this never finds the channel full.
        (void)channel_->try_send(boost::system::error_code{}, std::move(got));
    }
}

}  // namespace tarn::plat
