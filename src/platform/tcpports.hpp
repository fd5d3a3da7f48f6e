// Who listens on this computer's TCP ports, as the kernel's socket table tells it (the socket
// diagnostics interface, which answers with the listening sockets alone however many
// connections the computer holds). A listening socket is known by its inode, the number its
// holders' descriptors show as "socket:[N]" (see `pgroup_socket_inodes`). Reads only;
// thread-safe; blocks the calling thread for the length of one kernel query.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace tarn::plat {

// The inodes of the listening TCP sockets that a connection to 127.0.0.1:`port` can reach: those
// bound to that port on 127.0.0.1 or on every address (0.0.0.0, "::", and their IPv4-mapped
// forms). An error when the kernel cannot be asked.
Result<std::vector<uint64_t>> loopback_listener_inodes(uint16_t port);

}  // namespace tarn::plat
