// The JSON routes an identified caller talks to a channel through: `POST send` checks a message
// and the files it declares and turns it into an `InboundCall` (nothing is written: the request
// handler records and delivers it), `GET replies` reports one call — the answers released for it,
// its files and one word for where it stands — to the caller it came from only, and `GET stream`
// everything released to this caller. Also the listing of a call's downloadable files and the
// warnings that go with dangerous file types. Every route reads the files as they are on disk at
// that moment and holds no lock. Blocking file reads; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "channel/review/declare.hpp"
#include "channel/record.hpp"
#include "channel/roster.hpp"
#include "channel/serve.hpp"

namespace tarn::channel {

inline constexpr size_t kChannelBodyLimit = 262'144;
inline constexpr size_t kEnvelopeMessageChars = 16'384;

// One message a channel accepted, as the request handler carries it to the answering session.
struct InboundCall {
    std::string channel_id;
    std::string pinned_session;  // may be empty
    std::string call_id;
    std::string caller;          // `<subject>@<home workspace>`
    std::string caller_id;
    std::string subject;
    std::string home_workspace;
    std::string envelope;        // what the answering session receives
    std::string message;         // trimmed
    std::string plain_text;      // the message and the declared-files block, for the guardian
    std::vector<Declared> files;
    ChannelRecord record;
};

// An identified caller of one request: the identity the mesh attested and its roster row's id.
struct ChannelCaller {
    CallerIdentity identity;
    std::string caller_id;
};

// One request to a channel, however it arrived.
struct ChannelRequest {
    std::string method = "GET";  // capitals
    std::string path;            // after the channel segment
    std::string body;
    std::string public_base;     // may be empty
    std::string file_tunnel_base;  // where attachment bytes move; may be empty
    std::optional<ChannelCaller> caller;
    std::map<std::string, std::string> query;
};

// `call_` and 10 lower-case hex digits from the secure random source.
std::string new_call_id();
// `<subject>@<home workspace>`.
std::string caller_display(const CallerIdentity& who);

// The warning a file's name or media type calls for; none for ordinary files.
std::optional<std::string> chan_download_warning(std::string_view name, std::string_view media_type);

// 404 `no_such_path`, naming the paths a channel serves.
ChannelReply chan_no_such_path();
// 401 `unauthorized`: the bound-account text.
ChannelReply chanhttp_unauthorized();

// The send route over a parsed record: an accepted call, or the refusal. `store_dir` holds the
// call window the rate is counted from.
std::variant<InboundCall, ChannelReply> chanhttp_send(const std::filesystem::path& store_dir,
                                                      const ChannelRecord& record,
                                                      const std::optional<ChannelCaller>& caller,
                                                      std::string_view body, uint64_t now, std::string_view now_text);

// `root` is the folder whose store holds the channel.
ChannelReply chanhttp_replies(const std::filesystem::path& root, const ChannelRecord& record,
                              const std::optional<ChannelCaller>& caller,
                              const std::map<std::string, std::string>& query, std::string_view public_base,
                              uint64_t now);
ChannelReply chanhttp_stream(const std::filesystem::path& root, const ChannelRecord& record,
                             const std::optional<ChannelCaller>& caller,
                             const std::map<std::string, std::string>& query, uint64_t now);

// The call's downloadable files from the download grants, by `index`.
Json chanfile_attachments_view(const std::filesystem::path& root, std::string_view channel_id,
                               std::string_view call_id, std::string_view public_base);

// The word for where a call stands, from its history (oldest first) and whether the outbox holds
// a reply for it.
std::string chan_delivery_word(const std::vector<Json>& history, bool answered);

// A channel's router: OPTIONS answers 204 for any channel; a closed channel is not found; GET
// serves the page (`` or `index.html`), `skill.md`, `view`, `info`, `replies` and `stream`, POST
// serves `send`; other paths are `no_such_path` and other methods 405.
std::variant<InboundCall, ChannelReply> chanhttp_serve(const std::filesystem::path& root, const ChannelRecord& record,
                                                       const ChannelRequest& req, uint64_t now,
                                                       std::string_view now_text);

}  // namespace tarn::channel
