// The routes a person binds themself to a channel through: the join page (a sign-in page whose
// script runs the mesh's device flow for a credential confined to this channel, then redeems it),
// the redemption that puts the caller of such a token on the roster (spending an invite code when
// one is given), and the embed request, a question to the owner that adds nothing anywhere until
// the owner decides. Each route re-reads the record and changes it under the channel's lock.
// Asynchronous where the mesh is asked or the owner told; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channel/calls/routes.hpp"
#include "channel/serve.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

// Where the channel was found: its store, the folder that holds it, the session that answers it.
struct JoinPlace {
    ChannelStore store;
    std::filesystem::path folder;
    std::string session_id;
};

// The page for `GET` (body) and `HEAD` (no body, `content-length` of the page). `mesh` is the
// machine's mesh server, none when it is not signed in.
ChannelReply chanjoin_page(const ChannelRecord& record, const ChannelRequest& req, const std::optional<std::string>& mesh,
                           const std::optional<std::string>& own_workspace);

boost::asio::awaitable<ChannelReply> chanjoin_redeem(JoinPlace place, std::string name, ChannelRequest req,
                                                     std::optional<std::string> credential,
                                                     const ChannelServices& services);

boost::asio::awaitable<ChannelReply> chan_embed_request(JoinPlace place, std::string name, ChannelRequest req,
                                                        std::optional<std::string> credential,
                                                        const ChannelServices& services);

}  // namespace tarn::channel
