// `tarn machine swap <binary>`: the gate in front of replacing the running daemon's binary. It
// identifies the candidate (its `--version` line and the release keys it pins) and the running
// daemon (over the control endpoint), refuses a candidate that carries no commit or would end the
// machine's ability to verify updates, and demands consent before anything is replaced. The
// candidate is run before consent: the person named the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::cli {

// The candidate's `--version` line and the commit in it, as the upgrade reads every binary's.
using update::binary_version_line;
using update::version_line_commit;
// The word after "tarn" (after "tarn version:" when the line has that label), "unknown" when
// there is none.
std::string version_line_version(std::string_view line);

// The release-key ids `<path> self check --json --catalog <nonexistent>` reports as `trustedKeys`;
// nothing when it cannot be run, its output is not JSON or the member is not an array.
std::optional<std::vector<std::string>> binary_trusted_keys(const std::string& path);

// What the anchor check says before consent is asked: a refusal (the error), or a line for
// standard output or standard error (either may be empty) and the swap goes on.
struct AnchorNote {
    std::string out;
    std::string err;
};
Result<AnchorNote> swap_anchor_check(const std::string& candidate,
                                     const std::optional<std::vector<std::string>>& candidate_keys,
                                     const std::optional<std::vector<std::string>>& daemon_keys,
                                     const FlagMap& flags, const std::vector<std::string>& live_sessions);

boost::asio::awaitable<Result<void>> machine_swap(std::vector<std::string> positionals, FlagMap flags);

}  // namespace tarn::cli
