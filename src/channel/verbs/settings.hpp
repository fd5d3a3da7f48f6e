// The settings verbs of `tarn channel`: `limits` (the per-receiver bounds of a project channel),
// `attachments` (the file plane), `sandbox` (how a channel's answering sessions are contained) and
// `secret` (the credential a `secret://<name>` reference names). Every refusal comes before the
// record is saved, so a refused change leaves the channel as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

// Whether the channel's sessions must run contained: its guardian is armed, or it names no
// session (outsiders start them).
bool channel_sandbox_required(const ChannelRecord& record);

// The describing lines of a sandbox setting (image, network, data mounts, caller images).
std::vector<std::string> chancli_sandbox_lines(const Json& sandbox);
// "model access only" or "no network" for the words a channel sandbox may use, else the refusal.
Result<std::string> chancli_sandbox_network(std::string_view word);

boost::asio::awaitable<Result<void>> chancli_limits(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_attachments(ChannelContext context, ParsedArgs args,
                                                         std::vector<std::string> raw);
boost::asio::awaitable<Result<void>> chancli_sandbox(ChannelContext context, ParsedArgs args,
                                                     std::vector<std::string> raw);
boost::asio::awaitable<Result<void>> chancli_secret(ChannelContext context, ParsedArgs args);

}  // namespace tarn::channel
