// A short burst of independent calls spread over a few threads, for a command that must read many
// small files (or ask many processes) before it can answer and is otherwise idle meanwhile.
// Thread-safe as long as `fn` is for distinct indexes.
#pragma once

#include <cstddef>
#include <functional>

namespace tarn {

// Runs fn(0) … fn(n - 1), each once, on the calling thread and up to `workers - 1` threads more,
// each taking the next index once it is free; returns when every call has returned. The first
// exception a call throws is rethrown here, after the other calls have run. A thread that cannot
// be started leaves its share to those that could.
void each_on_workers(size_t n, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace tarn
