// The web-search tool server: `tarn __mcp_search` speaks JSON-RPC 2.0 (the Model Context Protocol's
// stdio form) with an agent, one message per line, and answers its one tool, `web_search`, from
// the workspace's search service with this machine's stored credential. Requests are answered one
// at a time in arrival order. The functions are thread-safe; the command owns its streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::loop {

namespace asio = boost::asio;

// What the server holds for its whole life.
struct McpSearchServer {
    std::string base_url;              // no trailing "/"
    std::optional<std::string> token;  // the stored login's token, when there is one
};

// TARN_SEARCH_URL trimmed and without trailing "/", or the built-in address when that is empty.
std::string mcp_search_base_url();

// The `tools/list` entry of `web_search`.
Json mcp_search_tool();

// The reply to one input line, or nothing (a blank line, a notification).
asio::awaitable<std::optional<Json>> mcp_search_reply(const McpSearchServer& server, std::string line);

// The tool's text for a search service answer.
std::string mcp_search_text(std::string_view source, std::string_view query, const Json& answer);

// `tarn __mcp_search`: serves standard input until it ends. Later words are not read.
asio::awaitable<Result<void>> mcp_search_command(std::vector<std::string> rest);

}  // namespace tarn::loop
