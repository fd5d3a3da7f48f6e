// `tarn channel list` (the channels of this folder, broken files and held calls included),
// `list --all` (every machine of the workspace asked at once) and `show` (everything that decides
// who reaches one channel and what they get). All of them only read.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"

namespace tarn::channel {

boost::asio::awaitable<Result<void>> chancli_list(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_show(ChannelContext context, ParsedArgs args);

// The text of `show` for a record, given the address lines and the held reviews of its folder.
std::string chancli_show_text(const ChannelRecord& record, const std::string& address_lines,
                              const std::vector<Json>& held, uint64_t now);

}  // namespace tarn::channel
