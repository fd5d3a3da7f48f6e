// `tarn chat`: a disposable two-party channel for one agent session. The owner creates a thread on
// the daemon hosting its session and hands out a join blob (the local-API address, a token scoped
// to the thread and the thread id, as base64url JSON); the guest speaks to the thread over HTTP
// with the token in the path, the owner through its own daemon's control endpoint. The current
// channel is kept in `<state dir>/chat/current.json`, written owner-only and replaced whole, since
// it holds the thread's token. Single task; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::cli {

struct ChatState {
    std::string blob;
    std::string role;  // "guest", else the owner
    std::string thread;
};

struct ChannelBlob {
    std::string url;
    std::string token;
    std::string thread;
};

std::filesystem::path chat_state_path();
Result<void> save_chat_state(const ChatState& state);

std::string encode_channel_blob(std::string_view url, std::string_view token, std::string_view thread);
Result<ChannelBlob> decode_channel_blob(std::string_view text);

// "from: text" lines of thread entries.
std::string thread_entries_text(const Json& entries);

// `tarn chat` with the words after `chat`.
boost::asio::awaitable<Result<void>> chat_command(std::vector<std::string> args);

}  // namespace tarn::cli
