// One-thread I/O contexts for work that runs one step at a time anyway, such as everything of one
// tunnel connection, which shares one strand. On the runtime's many threads each hand-off between
// such steps (a socket completion, a queue between two tasks) wakes another idle thread to run the
// next one; on a context of its own thread the next step runs where the last one ended, without a
// wake-up or a lock held across threads. A small fixed pool of such lanes lets work that does not
// depend step by step (the exchanges of one busy tunnel) use more than one core. Thread-safe; each
// lane's thread starts on its first use and stops with the runtime.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace tarn {

// How many lanes there are: a few, never more than the processors this process may run on.
size_t lane_count();

// The I/O context of lane `i` (taken modulo lane_count()); its thread starts on the first call.
// Lane 0 carries tunnel connections; the others take work spread off them.
boost::asio::io_context& lane_io(size_t i = 0);

// Whether lanes still run: false once they were stopped (a process that made a second runtime after
// the first one's shutdown, as tests do), when work must go to the runtime's own context instead.
bool lanes_running();

// Stops every lane and joins its thread; pending work is dropped, as with the runtime. The
// contexts themselves stay (never destroyed), so objects of other contexts that still hold their
// sockets may be destroyed in any order after this. Called by the runtime's shutdown; later calls
// do nothing, and a lane first asked for afterwards never starts.
void lane_shutdown();

}  // namespace tarn
