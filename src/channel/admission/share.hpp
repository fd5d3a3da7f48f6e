// How a channel is reached from outside this computer, as the channel verbs see it: the public base
// address the running daemon serves channels under (and the folder's project id on this machine),
// the address lines and members the verbs print, the share-link mint, the stamp a published
// creation carries, and the warning printed when this machine cannot answer a call yet.
// The daemon is reached through the control call the commands floor installs at start-up.
// Everything runs in the short-lived command process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

// One control request to this computer's daemon: the command and its members in order; the reply
// when its `ok` is true, else the daemon's error or the transport's.
using ChannelControl = std::function<boost::asio::awaitable<Result<Json>>(std::string cmd, Json members)>;
void chancli_set_control(ChannelControl control);
// The installed control call, or none when this process has no way to the daemon.
ChannelControl chancli_control();

// The base address channels are served under; a failure is carried in `problem`, never raised.
struct ChannelBase {
    std::string ws_base;
    std::string project_id;
    std::string problem;
};
boost::asio::awaitable<ChannelBase> chancli_daemon_chan_url(ChannelContext context, bool provision);

// The channel's address lines ("url", "skill", or "url  none yet — <problem>") behind `indent`.
std::string chancli_url_lines(const ChannelBase& base, const ChannelRecord& record, std::string_view indent);
// Adds `url`, `skill_url`, `published` (or `url` null, `published` false, `unpublished_reason`).
void chancli_url_members(Json& out, const ChannelBase& base, const ChannelRecord& record);

// A number followed by s, m, h, d or w (any case), or a bare number of seconds.
Result<uint64_t> chancli_duration_seconds(std::string_view text);

// The minted link (the answer's `link`, or the whole answer) and the body that was posted.
struct MintedLink {
    Json link;
    Json body;
};
// Mints a /j/<code> link for the channel through the signed-in server (`--label`, `--access`,
// `--producer`, `--expires`).
boost::asio::awaitable<Result<MintedLink>> channel_share_command(ChannelContext context, std::string channel,
                                                                FlagMap flags);

// The stamp a published creation carries for one channel: id, label, url, guarded, admission,
// sandboxed, stamped_at. Refuses a channel that is missing, disabled or has no address.
boost::asio::awaitable<Result<Json>> chancli_channel_urls(std::string name);

// Tells standard error, after a channel was made, what keeps this machine from answering a call.
boost::asio::awaitable<void> chancli_warn_unanswerable(std::string channel_id);

}  // namespace tarn::channel
