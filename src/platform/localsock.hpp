// Unix-domain socket addresses for paths of any length. A path that fits in `sun_path` is used as
// it is; a longer one is reached through its opened parent directory, as
// `/proc/self/fd/<fd>/<name>`, so a state directory deep in the tree still gets its socket. The
// parent directory is opened either way, which also lets a caller ask who owns it. Thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace tarn::plat {

// The address of one socket path, holding its parent directory open. Keep it alive across the
// bind or connect that uses it.
class UnixAddress {
public:
    const std::filesystem::path& path() const { return path_; }
    // The text the socket calls see: the path itself, or the /proc form through the directory.
    const std::string& socket_text() const { return text_; }
    // The opened parent directory (O_PATH): for fstat.
    int dir_fd() const { return dir_.get(); }
    boost::asio::local::stream_protocol::endpoint endpoint() const {
        return boost::asio::local::stream_protocol::endpoint(text_);
    }

private:
    friend Result<UnixAddress> unix_address(const std::filesystem::path& path);
    std::filesystem::path path_;
    std::string text_;
    UniqueFd dir_;
};

// Opens the parent directory of `path` and builds its address. Fails with the system's error when
// the directory cannot be opened (ENOENT when it does not exist), and when even the socket's own
// file name is too long for a Unix socket.
Result<UnixAddress> unix_address(const std::filesystem::path& path);

// A non-blocking, close-on-exec stream socket connected to the address. A failed connect gives
// the system's error with its code: ENOENT (no socket file), ECONNREFUSED (nobody listening),
// EAGAIN (the listener's backlog is full), or another.
Result<UniqueFd> unix_connect(const UnixAddress& addr);

}  // namespace tarn::plat
