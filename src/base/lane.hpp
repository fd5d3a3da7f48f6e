// A one-thread I/O context for work that runs one step at a time anyway, such as everything of one
// tunnel connection, which shares one strand. On the runtime's many threads each hand-off between
// such steps (a socket completion, a queue between two tasks) wakes another idle thread to run the
// next one; on a context of its own thread the next step runs where the last one ended, without a
// wake-up or a lock held across threads. Thread-safe; the thread starts on first use and stops
// with the runtime.
#pragma once

#include <boost/asio/io_context.hpp>

namespace tarn {

// The lane's I/O context; its thread starts on the first call.
boost::asio::io_context& lane_io();

// Stops the lane and joins its thread; pending work is dropped, as with the runtime. The context
// itself stays (never destroyed), so objects of other contexts that still hold its sockets may
// be destroyed in any order after this. Called by the runtime's shutdown; later calls do nothing.
void lane_shutdown();

}  // namespace tarn
