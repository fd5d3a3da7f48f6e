// `tarn channel guardian <channel> [--on|--off] [--contract <text>] …`: arms, disarms and edits a
// channel's guardian, compiles its contract and then says in full what the guardian will do — what
// the contract compiled to, the band of thresholds this program sends with every question and
// where each number comes from, whether the guardian service publishes the same band, whether the
// contract was proved at it, and the base questions the service asks of every channel. A guardian
// that is armed, compiled and reachable can still refuse everything when these numbers disagree,
// so each disagreement is stated with its remedy. Runs in the short-lived command process.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

// The band report for the channel and its compiled policy, given the service's capabilities (or
// why they could not be read).
std::string chancli_band_report(const ChannelRecord& record, const Json& policy, const Result<Json>& capabilities);

boost::asio::awaitable<Result<void>> chancli_guardian(ChannelContext context, ParsedArgs args);

}  // namespace tarn::channel
