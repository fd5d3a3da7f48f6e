// Runs a function in several forked child processes that start together, for tests of what
// separate processes do at the same moment (file races, lock files). Each child's return text is
// collected through a pipe. Not thread-safe: call it from the test's own thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarn::test {

// Forks `count` children; each waits until all are forked, runs `fn(index)` and sends the text it
// returns back. Returns the texts in child order; a child that crashed or exited otherwise gives
// "<child failed>". Children leave with _exit, so no test-framework state runs twice.
std::vector<std::string> run_forked_together(int count, const std::function<std::string(int)>& fn);

}  // namespace tarn::test
