// `tarn channel reply <channel> --call <call-id> "<text>" [--file <path> …]`: the agent's answer to
// one call, checked locally (channel, call, text, files) and handed to the release; the command
// succeeds only when the answer was released. Runs in the short-lived command process.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"

namespace tarn::channel {

boost::asio::awaitable<Result<void>> channel_reply_command(ParsedArgs args, std::vector<std::string> raw,
                                                           ChannelContext context);

}  // namespace tarn::channel
