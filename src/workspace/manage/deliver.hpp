// `tarn manage route` and `broadcast` (also `tell`): putting one message in front of the session
// that should handle it, or in front of a named set. Both only propose unless asked to send: every
// recipient wakes an agent that spends a turn on the message, so a route commits only when its
// router is confident (or the caller forces it) and a broadcast refuses more than ten recipients.
// A message travels as a letter in the mailbox (read at the next turn), as a chat turn (started at
// once) or as an issue in the recipient's backlog. Deliveries are made one after another, each
// reported; one that fails does not stop the rest. Thread-safe: nothing is shared between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "remote/roster.hpp"
#include "workspace/manage/router.hpp"

namespace tarn::workspace {

inline constexpr size_t kBroadcastSendCap = 10;
inline constexpr uint64_t kRouteDefaultTop = 3;

enum class DeliveryPlane : uint8_t { Inbox, Chat, Issue };
// "inbox", "chat", "issue".
std::string_view delivery_plane_name(DeliveryPlane plane);
// `--plane`: inbox, mail or nothing; chat, message, turn; issue, backlog, task (as written, so
// `Chat` is refused rather than guessed).
Result<DeliveryPlane> parse_plane(const FlagMap& flags);

struct DeliveryTarget {
    std::string session_id;
    std::string label;
    std::string machine;
    std::string message;
    std::optional<std::string> subject;
    DeliveryPlane plane = DeliveryPlane::Inbox;
};

// Either a proposal (nothing sent; `refusal` says why when a send was asked for and refused) or
// the targets to deliver to, in order.
struct DeliveryPlan {
    bool deliver = false;
    std::optional<std::string> refusal;
    std::vector<DeliveryTarget> targets;
};

// One delivery made: `detail` is what the recipient's machine said of it, or the error.
struct Delivery {
    DeliveryTarget target;
    bool ok = false;
    std::string detail;
};

// What a route does with its ranking (already cut to `--top`): propose, refuse an unconfident
// commit, or deliver to the first candidate alone.
struct RouteAsk {
    std::string message;
    std::optional<std::string> subject;
    DeliveryPlane plane = DeliveryPlane::Inbox;
    bool send = false;
    bool force = false;
};
DeliveryPlan route_plan(std::string_view router, const RouteOutcome& outcome, const RouteAsk& ask);

// A broadcast's ranking: every selected row in order, each with the one reason that it matched.
RouteOutcome broadcast_outcome(std::string_view selector, std::span<const SurveyRow> matches, uint64_t now_ms);

// The proposal as text (each line ended by a line feed; every text from a machine escaped) and as
// the JSON object `--json` prints.
std::string proposal_text(std::string_view router, const RouteOutcome& outcome, std::span<const std::string> failures,
                          const std::optional<std::string>& refusal);
Json proposal_json(std::string_view router, const RouteOutcome& outcome, std::span<const std::string> failures,
                   const std::optional<std::string>& refusal);
// The report of the deliveries made: one line each, then the counts.
std::string deliveries_text(std::span<const Delivery> deliveries);
Json deliveries_json(std::string_view router, const RouteOutcome& outcome, std::span<const std::string> failures,
                     std::span<const Delivery> deliveries);

// Prints the proposal, or delivers the plan strictly one target after another and reports each.
// Fails with "not sent — …" after a refused proposal, and with the count when any delivery failed.
boost::asio::awaitable<Result<void>> manage_deliver(DeliveryPlan plan, std::string router, RouteOutcome outcome,
                                                    std::vector<std::string> failures, remote::CredsAndWs login,
                                                    bool json);

// The verbs: the words after `manage`, the verb included.
boost::asio::awaitable<Result<void>> manage_route(std::vector<std::string> words);
boost::asio::awaitable<Result<void>> manage_broadcast(std::vector<std::string> words);

}  // namespace tarn::workspace
