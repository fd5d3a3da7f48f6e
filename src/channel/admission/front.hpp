// The channel paths of the local API, `/c/<channel>/<rest>`: a channel's byte lane, reached on
// loopback and through the machine's published file tunnel. The attachment routes are served here
// (`download`, and `upload` through the upload service) once the caller is identified by their own
// mesh token; the view routes (`view`, `stream`, `replies`) belong to the channel request handler;
// everything else is refused. The channel is found in the folders of the live sessions, by id or by
// a label exactly one channel of a folder carries; a segment that could name a path outside a store
// ("..", anything with a separator) finds nothing and reads no file.
//
// A download is served only to the caller the call came from, only while its grant lasts, and
// only when the stored file still hashes to the digest approved for sending; the file is hashed
// from the open descriptor it is then streamed from, before the first byte goes out.
// Asynchronous; nothing is kept between requests. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channel/record.hpp"
#include "channel/serve.hpp"
#include "localapi/server.hpp"

namespace tarn::channel {

// A channel found in a live session's folder: the session that answers it (the record's pinned
// session, else the live session whose folder held it), that live session, and the folder.
struct LocatedChannel {
    std::string session_id;
    std::string live_session;
    std::filesystem::path folder;
};

// Whether a channel segment may be looked up at all: not empty, not "." or "..", no '/', '\' or NUL.
bool chan_segment_ok(std::string_view segment);

// The first live session, in the table's order, whose folder's store holds the channel.
std::optional<LocatedChannel> chan_locate(const session::LiveSessions& live, std::string_view segment);

// `chan_locate`, and when an owner reference is named, the channel's own reference (computed with
// this machine's project id of the folder) must equal it: else the not-found reply.
struct OwnedChannel {
    std::optional<LocatedChannel> located;
    std::optional<ChannelReply> refusal;
};
OwnedChannel chan_resolve_owned(const session::LiveSessions& live, std::string_view segment,
                                const std::optional<OwnerRef>& owner, std::string_view machine_id);

// The credential a request carries: a `Bearer ` (or `bearer `) authorization, else `x-channel-key`,
// else the `key` query parameter (untrimmed).
std::optional<std::string> chan_request_credential(const localapi::Request& req,
                                                   const std::map<std::string, std::string>& query);
// `x-upload-token`, trimmed (kept when empty); none when missing or not plain text.
std::optional<std::string> chan_upload_token(const localapi::Request& req);

// The address a caller reaches this channel at, for links in the view routes' answers: `https://`
// and the host for a tunnel host; empty without a host; else the scheme (`x-forwarded-proto` when
// exactly http or https, else http for a loopback host and https for any other), the host and
// `/c/<segment>`.
std::string chan_public_base(const localapi::Request& req, std::string_view segment);

// The HTTP response of a channel reply: its status (500 outside 100..999), `content-type`,
// `cache-control: no-store`, the extra headers, the body.
localapi::Response chan_reply_write(const ChannelReply& reply);

boost::asio::awaitable<localapi::Response> chanserve_front(const localapi::Request& req, std::string segment,
                                                           std::string rest,
                                                           std::shared_ptr<localapi::BodyStreams> streams,
                                                           const ChannelServices& services);

// The local API's channel slot over these services.
localapi::ChannelHandler chan_front_handler(ChannelServices services);

}  // namespace tarn::channel
