// Reads a descriptor that may block for ever (standard input, usually) on a thread of its own,
// one read per request, for coroutines that must be able to give up on it. The thread waits in
// poll beside a wake pipe, never in a bare read, so `stop` ends it at once and joins it: nothing
// of the reader runs after its owner has stopped it, however long the input stays silent.
//
// Threads: `request`, `results` and `stop` may be called from any thread; one coroutine at a time
// consumes the results. The owner calls `stop` (or destroys the reader) before the runtime that
// runs the consumers ends; a reader that is only held after that (by a coroutine frame the
// runtime drops) no longer touches it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/result.hpp"

namespace tarn::plat {

// One read: bytes, or the end of input (no bytes, `error` 0), or a failed read (errno).
struct FdRead {
    std::string bytes;
    int error = 0;
    bool end() const { return bytes.empty(); }
};

class FdReader {
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, FdRead)>;

    // Starts the thread for `fd` (not owned), reading at most `buffer` bytes at a time; the results
    // complete on `ex`.
    static Result<std::shared_ptr<FdReader>> start(const boost::asio::any_io_executor& ex, int fd, size_t buffer);
    ~FdReader();
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;

    // Asks for one more read; a request already waiting is not doubled. Nothing after `stop`.
    void request();
    // Where each requested read arrives; closed by `stop`.
    Channel& results() { return *channel_; }
    // Wakes and joins the thread and closes the channel, so a waiting consumer ends. Idempotent.
    void stop();

private:
    FdReader(const boost::asio::any_io_executor& ex, int fd, size_t buffer);
    void run();

    int fd_;
    size_t buffer_;
    int wake_[2] = {-1, -1};
    std::shared_ptr<Channel> channel_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool requested_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarn::plat
