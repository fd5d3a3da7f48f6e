/*
 * Turns a socket path into text that fits `sun_path`, then connects a stream socket to that text;
 * the length check in the first step bounds the unchecked copy in the second.
 */
#include "platform/localsock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tarn::plat {

namespace fs = std::filesystem;

namespace {

// One byte is kept for the terminating NUL: of Linux's 108-byte `sun_path`, 107 characters are
// usable.
constexpr size_t kSunPathMax = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace

Result<UnixAddress> unix_address(const fs::path& path) {
    if (path.empty()) return fail("the socket path is empty");
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    UnixAddress a;
    a.path_ = path;
    a.dir_ = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir_) return fail(Error::from_errno());
    if (path.native().size() <= kSunPathMax) {
        a.text_ = path.native();
    } else {
        // The number names this process's own descriptor, so the text resolves only while `dir_`
        // stays open.
        a.text_ = fmt::format("/proc/self/fd/{}/{}", a.dir_.get(), path.filename().native());
        if (a.text_.size() > kSunPathMax)
            return failf("the socket name {} is too long for a Unix socket", path.filename().string());
    }
    return a;
}

Result<UniqueFd> unix_connect(const UnixAddress& addr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(Error::from_errno());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed struct supplies the NUL after the copied text.
    std::memcpy(sa.sun_path, addr.socket_text().data(), addr.socket_text().size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::from_errno());
    return fd;
}

}  // namespace tarn::plat
