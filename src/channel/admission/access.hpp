// Who may call a channel and how people and workspaces get in: `callers` (the roster), `policy`
// (anyone may bind, or only people added first), `invite` (a row added before the person calls,
// with a code shown once and stored only as its hash), `block` and `unblock`, `embed` (taking a
// channel somebody else owns into this workspace through their share link), `share` (printing a
// freshly minted link) and the texts of the retired `requests`, `approve` and `deny`. Every change
// is made under the channel's lock after every check has passed, so a refusal leaves the record as
// it was. Everything runs in the short-lived command process.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

// The roster text of `callers`.
std::string chancli_callers_text(const ChannelRecord& record);
// The share code an `embed` argument names: a whole /j/<code> URL, a /j/<code> path or a bare code.
// A channel id is refused: it is the wrong kind of thing to embed.
Result<std::string> chancli_embed_code(std::string_view argument);
// The refusal of a retired verb, naming the queue that replaced it.
std::string chancli_retired_queue_text(std::string_view verb);

boost::asio::awaitable<Result<void>> chancli_callers(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_policy(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_invite(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_block(ChannelContext context, ParsedArgs args, bool block);
boost::asio::awaitable<Result<void>> chancli_embed(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_share(ChannelContext context, ParsedArgs args);

}  // namespace tarn::channel
