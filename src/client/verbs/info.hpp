// `tarn session info <id|handle> [--json]`: the one-screen report of one session anywhere in the
// workspace, from four sources read separately (the row its host lists, its state document, the
// host's activity probe, its mailbox). A source that did not answer is reported as unknown with
// the reason, never as empty or idle, and never ends the command. The report is one JSON object;
// the text is rendered from it. Reads only. No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// What the sources said: the state document's metadata (nothing when unreadable), the activity row
// (the call's error when it failed; null when the host gave none) and the mailbox answer.
struct InfoSources {
    std::optional<Json> doc_metadata;
    Result<Json> activity;
    Result<Json> inbox;
};

// The report object, its members in their fixed order.
Json session_info_report(const Json& row, const std::string& reference, const InfoSources& sources);
// The text lines of a report, joined and ended with a line break, judged at `now_ms`.
std::string session_info_text(const Json& report, uint64_t now_ms);

boost::asio::awaitable<Result<void>> session_info(const SessionWords& w);

}  // namespace tarn::client
