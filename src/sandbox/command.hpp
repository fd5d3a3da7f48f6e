// `tarn sandbox`: shows and repairs this machine's sandbox set-up from the command's own process
// (nothing here asks the daemon). `doctor` (or `check`) walks every gate of a sandboxed start
// (sandbox/upkeep/doctor.hpp); `image` shows or sets the machine's default sandbox image;
// `fetch` pulls a sandboxed session's clone into a repository as a branch (the host pulls: nothing
// is ever written into the session's workspace); `lifetime` (or `images`) says, read-only, what the
// daemon's hourly sweep will and will never remove; `reap` runs that image sweep now; `reset`
// removes the model-proxy sidecars and the internal network, which the next sandboxed start makes
// again. Runs once per process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::hosting {

// The family's help page, without its final newline.
std::string_view sandbox_help();

// Runs `tarn sandbox` with the words after `sandbox`.
boost::asio::awaitable<Result<void>> sandbox_command(std::vector<std::string> words);

// Writes `<state dir>/sandbox.json` naming the image (trimmed), through a temporary file moved
// into place, creating the state directory when missing. Errors carry the file system's reason.
Result<void> write_sandbox_json(std::string_view image);

// The `--idle-days` value as a retention in milliseconds: blank means 14 days; else a whole
// non-negative number of days (a leading "+" allowed) whose milliseconds fit 64 bits, or
// "--idle-days wants a number, got `<value as given>`".
Result<uint64_t> sandbox_idle_days_parse(std::string_view value);

}  // namespace tarn::hosting
