// Keeps the Claude subscription tokens of stored backend accounts fresh: a task that, at once and
// then every five minutes, refreshes every "anthropic-oauth" account whose token expires within
// ten minutes, one account after another, logging each outcome after the store has answered.
#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarn::machine {

namespace asio = boost::asio;

// One pass over the accounts of the state directory.
asio::awaitable<void> oauth_refresh_pass(std::filesystem::path state_dir);
// The task: a pass at once, then one every 300 s, for the life of the process.
asio::awaitable<void> oauth_refresh_task(std::filesystem::path state_dir);
// Starts the task on `ex` once per process; later calls do nothing.
void oauth_refresh_start(const std::filesystem::path& state_dir, const asio::any_io_executor& ex);

}  // namespace tarn::machine
