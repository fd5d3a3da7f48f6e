// The verbs that write on an issue someone may be working: `comment` (a follow-up, or a check of a
// commit's claim to fix it), `retract` (a correction put at the top of the description), `pause`
// (parked on a declared block or a question) and `resume` (back to work, with the answer). A
// comment or retraction can reach the session working the issue as a new turn; a retraction always
// does, and a turn that could not be delivered is recorded on the issue. Every refusal comes
// before anything is written; each write takes the store lock. Runs in the command process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "issue/command.hpp"
#include "remote/delivery.hpp"

namespace tarn::issue {

// Puts a text in front of a session as a user turn: the workspace's machines in the binary, a
// stand-in in tests.
using TurnDeliverer =
    std::function<boost::asio::awaitable<remote::DeliveryOutcome>(std::string session, std::string text)>;
TurnDeliverer workspace_deliverer();

// "{title}: {sha} — {text}", both trimmed: the line a refutation or confirmation is recorded as.
std::string claim_note(std::string_view title, std::string_view sha, std::string_view text);
// The refusal of a commit coordinate shorter than 7 characters, or nothing.
std::optional<std::string> claim_sha_floor(std::string_view flag, std::string_view sha, std::string_view reason);

// What `pause` appends: the block, the question with its options, or the plain waiting line.
std::string pause_followup_text(const std::optional<std::string>& blocked, const std::optional<Json>& question);

boost::asio::awaitable<uint32_t> issue_comment_verb(const IssueContext& ctx, TurnDeliverer deliver);
boost::asio::awaitable<uint32_t> issue_retract_verb(const IssueContext& ctx, TurnDeliverer deliver);
uint32_t issue_pause_verb(const IssueContext& ctx);
uint32_t issue_resume_verb(const IssueContext& ctx);

}  // namespace tarn::issue
