// `tarn channel create [label]` (also `new`, `add`): opens a channel in the command's folder in one
// of three shapes (a door into this session, a shared project with a session per receiver, one
// session for every caller), applies the guardian and limits flags, stores it, compiles its
// contract and reports how outsiders reach it. The guardian and limits flag readers are shared
// with the verbs that change those settings later.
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
#include "channel/admission/share.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

// The folder's channel store, carrying the hint a failed write is explained with.
ChannelStore chancli_store(const ChannelContext& context);

// Saves the record under its channel's lock.
Result<ChannelRecord> chancli_save(const ChannelStore& store, const ChannelRecord& record);

// `--contract`/`--contract-file`, `--guardian`/`--no-guardian`/`--on`/`--off` and the pinned
// guardian service flags, applied to the record in memory.
Result<void> chancli_guardian_flags(ChannelRecord& record, const FlagMap& flags);

// `--max-sessions`, `--max-sessions-total`, `--idle-minutes` and `--workspace-after`, which only a
// channel whose receivers start sessions (`receivers`) may carry.
Result<void> chancli_workspace_after_flag(ChannelRecord& record, const FlagMap& flags, bool receivers);

// A copy of the record with `guardian.compiled` and `guardian.unmentioned` of its compiled policy.
Json chan_guardian_view(const ChannelRecord& record);

// The creation report: id and label, address lines, scope, guardian and how callers get in.
std::string chancli_created_report(const ChannelRecord& record, const ChannelBase& base, bool compile_attempted);

boost::asio::awaitable<Result<void>> chancli_create(ChannelContext context, ParsedArgs args);

}  // namespace tarn::channel
