// A caller's upload of a declared file into the owner-only quarantine: the grant and its one-time
// token are checked, the bytes stream to a buffer file beside their final name while their size is
// held to the declaration and their digest computed, executables are refused by their first bytes,
// and only bytes of the exact size and SHA-256 are renamed into place. The rename and the grant's
// close are one step under the channel's lock, so a grant is used once however many requests race
// on it, and the call's arrival letter goes to the answering session exactly once, when the last
// file of the call is stored. Nothing reads or interprets a stored file.
//
// Every quarantine folder is 0700 and every file 0600, never executable, under the state
// directory. A buffer is this request's own file (a random part in its name) and carries an flock
// while its request lives, so a buffer left by a killed daemon is found unlocked and removed by the
// next upload into the folder. Asynchronous; thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channel/admission/grants.hpp"
#include "channel/serve.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

struct UploadRequest {
    ChannelStore store;
    std::filesystem::path root;  // the folder that holds the store
    std::string session_id;      // the session that answers the channel
    std::string segment;         // the channel as the request named it
    std::map<std::string, std::string> query;
    std::optional<std::string> upload_token;  // trimmed
    uint64_t now = 0;
    ChannelBodyPieces body;  // the next piece, empty at the end; none: no body
};

// What the first bytes of an upload look like when they are an executable ("an ELF executable",
// "a script with a shebang", ...); none otherwise.
std::optional<std::string_view> chan_executable_kind(std::string_view first_bytes);

// The letter telling the answering session that every file of a call arrived.
Json chan_arrival_letter(std::string_view channel_id, std::string_view call_id, std::string_view from,
                         const std::vector<Json>& files, uint64_t now);

boost::asio::awaitable<ChannelReply> chanserve_upload(const ChannelServices& services, UploadRequest req);

}  // namespace tarn::channel
