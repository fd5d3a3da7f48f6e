// Start-up: the `.env` import and the choice of entry point for a command line. The entry points
// themselves live in higher layers (the command-line front end, the tunnel and federation
// connectors), so they are handed in by the process entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn {

struct EntryPoints {
    // The per-command help for a simple command followed by "--help" or "-h", else nothing.
    std::function<std::optional<std::string>(const std::string& first,
                                             const std::vector<std::string>& rest)> command_help;
    // `federate` and the words after it: runs until the process is stopped, or, for `status`,
    // reports and ends.
    std::function<boost::asio::awaitable<uint32_t>(std::vector<std::string>)> federation_connector_main;
    std::function<boost::asio::awaitable<uint32_t>(std::vector<std::string>)> tunnel_connector_main;
    std::function<boost::asio::awaitable<uint32_t>(std::vector<std::string>)> dispatch_command_line;
};

// The directory whose `.env` start-up imports: TARN_HOME as given (empty means the working
// directory), else $HOME/.tarn, else ./.tarn.
std::filesystem::path env_import_dir();

// Reads `<env_import_dir()>/.env` and applies it to the process environment. Never fails; a
// missing or unreadable file imports nothing. Must run before any other thread reads the
// environment.
void import_env_file();

// Applies the text of a `.env` file to the process environment (the rules of import_env_file).
void apply_env_text(std::string_view text);

// The names whose values import_env_file put into this process's environment (a name already
// set and not overwritten is not among them). A command that moves this process to another state
// directory drops them, so that the caller's own login does not follow it there.
std::vector<std::string> env_imported_names();

// The asynchronous main: `.env` import, help short-circuit, then one entry point.
boost::asio::awaitable<uint32_t> async_main(std::vector<std::string> args, const EntryPoints& entry);

// The runtime's worker count for the command line: one per processor (0) for the processes that
// serve for hours (the daemon, its supervisor, the host helper, the connectors); one for every
// other command, which waits on a few requests at a time and would otherwise start a thread per
// processor before its first one.
unsigned runtime_workers_for(const std::vector<std::string>& args);

// The process exit status for an exit code: codes that do not fit (or would read as success once
// the operating system keeps only the low 8 bits) become 1, with a line on standard error.
int exit_status_for(uint32_t code);

}  // namespace tarn
