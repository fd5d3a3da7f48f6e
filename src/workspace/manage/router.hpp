// Which session of the workspace should handle a message: routers rank candidate sessions and say
// how sure they are. Routers are interchangeable behind `Router`; callers, the rendering and the
// propose/send gate know nothing of a router's insides, and a new one is one arm of
// `router_by_name`. The one router, `heuristic`, matches the message's words against each
// session's title, handle, tags, project and path, weighted by how rare each word is among the
// candidates, then breaks ties by recency and state. Ranking never fails: an empty or hopeless
// answer says so in its note and confidence. Thread-safe (routers hold no state).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "foundation/manager.hpp"

namespace tarn::workspace {

struct RouteInput {
    std::string message;
    std::vector<SurveyRow> candidates;  // archived ones included; the router leaves them out
    uint64_t now_ms = 0;
};

// Why a candidate scored what it did: kind is "named", "lexical", "recency", "state" (or
// "selector" for a broadcast's targets); weight is the part of the score it gave.
struct RouteReason {
    std::string kind;
    std::string detail;
    double weight = 0;
};

struct RankedCandidate {
    std::string session_id;
    std::string label;    // "<handle> · <title>", or the title alone without a handle
    std::string machine;  // the service id of the machine hosting it
    std::vector<RouteReason> reasons;
    double score = 0;
    double lexical = 0;       // the lexical part of the score
    size_t lexical_terms = 0;  // how many message words counted towards it
};

enum class RouteConfidence : uint8_t { Strong, Ambiguous, NoSignal };
// "strong", "ambiguous", "no-signal".
std::string_view route_confidence_name(RouteConfidence c);

struct RouteOutcome {
    std::vector<RankedCandidate> ranked;  // best first; the caller cuts it to what it shows
    std::string note;
    RouteConfidence confidence = RouteConfidence::NoSignal;
};

class Router {
public:
    virtual ~Router() = default;
    virtual std::string name() const = 0;
    // One line saying how it ranks.
    virtual std::string about() const = 0;
    virtual boost::asio::awaitable<RouteOutcome> route(RouteInput input) const = 0;
};

class HeuristicRouter final : public Router {
public:
    std::string name() const override;
    std::string about() const override;
    boost::asio::awaitable<RouteOutcome> route(RouteInput input) const override;
};

// The router registered under `name` ("" and "default" mean the heuristic one); null for any
// other name.
std::unique_ptr<Router> router_by_name(std::string_view name);

// The heuristic ranking itself, synchronously.
RouteOutcome route_rank(const RouteInput& input);

// The decision as JSON: router, confidence, note and the ranked candidates with their reasons,
// scores and weights rounded to two decimals. `router` is the router's name (a broadcast passes
// "selector:<selector>").
Json route_decision_json(std::string_view router, const RouteOutcome& outcome);

}  // namespace tarn::workspace
