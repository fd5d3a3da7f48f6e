// `tarn proxy [flags] <host> [port]`: this process's standard input and output joined to a TCP port
// as seen from a workspace host, so ssh can use it as its ProxyCommand to reach a machine with no
// public address. Nothing listens here: the host holds the TCP connection and its buffer, and this
// side moves bytes with the host's proxyOpen/proxyWrite/proxyRead/proxyClose machine methods, one
// task pushing standard input up and one long-polling for output. Standard output carries only the
// bytes from the host. Besides the runtime's threads there is one standard-input reader, which is
// never joined (one still blocked in a read ends with the process). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::workspace {

// The words of `tarn proxy`, read left to right; a value flag that is the last word is a positional
// word, and positionals past the second are ignored.
struct ProxyWords {
    std::optional<std::string> workspace;
    std::optional<std::string> session;
    std::string to = "127.0.0.1";
    bool force = false, help = false;
    std::vector<std::string> positional;
};
ProxyWords proxy_words_scan(const std::vector<std::string>& words);

// An optional "+" then decimal digits, at most 65,535; nothing for anything else ("", "+", "-1").
std::optional<uint16_t> proxy_port_parse(std::string_view word);

// The help text, line by line.
std::string proxy_help_text();

// The whole command: 0 once an opened proxy was closed, whatever the pumps reported (they report
// on standard error themselves); the error of a refusal before anything was opened.
boost::asio::awaitable<Result<uint32_t>> proxy_command(std::vector<std::string> words);

}  // namespace tarn::workspace
