/*
 * Turns a message and a set of survey rows into an ordered ranking with a stated confidence.
 * route_rank drops archived rows, builds one word map per live row, counts how many rows hold each
 * message word, then adds up naming, lexical, recency and state parts into a score. Each part is
 * also recorded as a reason, so the explanation and the number grow together. Confidence is judged
 * only after sorting, because it compares the first two places. route_decision_json renders the
 * outcome, and HeuristicRouter wraps the synchronous ranking as a coroutine.
 */
#include "workspace/manage/router.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "workspace/manage/select.hpp"

namespace tarn::workspace {

namespace {

// Where a word of a session was seen, and how much a match there says about the session.
enum Field : uint8_t { Title, Handle, Tag, Project, Path, Agent };
// Indexed by Field, as is kFieldName below, so both arrays must keep the enum's order and length.
constexpr double kFieldWeight[] = {3.0, 2.5, 2.5, 2.0, 1.5, 0.5};
constexpr std::string_view kFieldName[] = {"title", "handle", "tag", "project", "path", "agent"};

// Large beside ordinary word matches: a title word held by one of 10 candidates adds ln(10) × 3,
// about 6.9.
constexpr double kNamedBonus = 100;
// Recency adds at most 0.4 and fades exponentially: about 0.15 after 6 hours and 0.007 after 24.
// Together with the two penalties it can shift a score by 0.65 at most, so it mainly orders rows
// whose words match about equally.
constexpr double kRecencyWeight = 0.4;
constexpr double kRecencyDecayHours = 6;
constexpr double kMidTurnPenalty = -0.15;
constexpr double kHibernatingPenalty = -0.1;
// Caps only the words quoted in the reason's text; further hits still count in the score.
constexpr size_t kMaxNamedTerms = 4;

using TermMap = std::map<std::string, Field, std::less<>>;

// Maps each word of a row to the single best field it occurs in, so a repeated word counts once.
// If "login" is in both path and title, it is kept as Title with weight 3.0, not 4.5. On equal
// weights the field added first stays, which is why a word in both handle and tag is reported as
// handle.
TermMap term_map_of(const SurveyRow& row) {
    TermMap map;
    auto add = [&](std::string_view text, Field field) {
        for (std::string& token : route_tokenize(text)) {
            auto [it, fresh] = map.emplace(std::move(token), field);
            if (!fresh && kFieldWeight[field] > kFieldWeight[it->second]) it->second = field;
        }
    };
    add(row.title, Title);
    if (row.project) add(*row.project, Project);
    if (row.handle) add(*row.handle, Handle);
    if (!row.directory.empty()) add(row.directory, Path);
    for (const std::string& tag : row.tags) add(tag, Tag);
    add(row.agent, Agent);
    return map;
}

// Plain substring search, so the caller must pass the message already lower-cased; the id and
// handle are lowered here to match.
bool is_named(const SurveyRow& row, const std::string& message_lower) {
    if (!row.session_id.empty() && message_lower.find(to_lower_ascii(row.session_id)) != std::string::npos)
        return true;
    if (!row.handle) return false;
    const std::string handle = to_lower_ascii(*row.handle);
    if (message_lower.find(handle) != std::string::npos) return true;
    // A friendly name such as fix-login names its session; a single word such as docs is too common.
    const size_t colon = handle.rfind(':');
    // The part after the last colon may stand in for the whole handle, but only if it has a
    // hyphen. "box:fix-login" is named by "ask fix-login", while "box:docs" needs the full handle
    // in the message.
    const std::string tail = colon == std::string::npos ? handle : handle.substr(colon + 1);
    return tail.find('-') != std::string::npos && message_lower.find(tail) != std::string::npos;
}

std::string whole(double x) { return fmt::format("{:.0f}", x); }

// The unit follows the age: 0.5 hours gives "30m", 47 gives "47h" and 72 gives "3d".
std::string last_active_text(double hours) {
    if (hours < 1.0 / 60.0) return "last active just now";
    if (hours < 1) return fmt::format("last active {}m ago", whole(hours * 60));
    if (hours < 48) return fmt::format("last active {}h ago", whole(hours));
    return fmt::format("last active {}d ago", whole(hours / 24));
}

double two_decimals(double x) { return std::round(x * 100) / 100; }

}  // namespace

std::string_view route_confidence_name(RouteConfidence c) {
    switch (c) {
    case RouteConfidence::Strong:
        return "strong";
    case RouteConfidence::Ambiguous:
        return "ambiguous";
    case RouteConfidence::NoSignal:
        return "no-signal";
    }
    return "no-signal";
}

RouteOutcome route_rank(const RouteInput& input) {
    std::vector<const SurveyRow*> live;
    for (const SurveyRow& row : input.candidates)
        if (!row.archived) live.push_back(&row);
    // Leaving here guarantees at least one ranked entry below, where ranked[0] is read without a
    // check. The note tells an empty set from one that is wholly archived.
    if (live.empty()) {
        const std::string note =
            input.candidates.empty()
                ? "no candidate sessions"
                : fmt::format("all {} candidate session(s) are archived — nothing can receive this",
                              input.candidates.size());
        return {{}, note, RouteConfidence::NoSignal};
    }
    const size_t n = live.size();
    const std::vector<std::string> terms = route_tokens_distinct(input.message);
    std::vector<TermMap> maps;
    maps.reserve(n);
    for (const SurveyRow* row : live) maps.push_back(term_map_of(*row));
    // For each message word, the number of live rows holding it, whatever the field. Archived rows
    // are excluded, so they don't make a word look more common.
    std::vector<size_t> df(terms.size(), 0);
    for (size_t t = 0; t < terms.size(); ++t)
        for (const TermMap& m : maps) df[t] += m.contains(terms[t]) ? 1 : 0;

    const std::string message_lower = to_lower_ascii(input.message);
    std::vector<RankedCandidate> ranked;
    ranked.reserve(n);
    size_t named = 0;
    for (size_t i = 0; i < n; ++i) {
        const SurveyRow& row = *live[i];
        RankedCandidate c;
        c.session_id = row.session_id;
        c.label = row.handle ? fmt::format("{} · {}", *row.handle, row.title) : row.title;
        c.machine = row.machine;
        if (is_named(row, message_lower)) {
            ++named;
            c.score += kNamedBonus;
            c.reasons.push_back({"named",
                                 fmt::format("the message names {} directly", row.handle.value_or(row.session_id)),
                                 kNamedBonus});
        }
        struct Hit {
            size_t term;
            Field field;
            double contribution;
        };
        std::vector<Hit> hits;
        for (size_t t = 0; t < terms.size(); ++t) {
            auto it = maps[i].find(terms[t]);
            if (it == maps[i].end() || df[t] == 0) continue;
            // With 4 live rows, a word held by one gives ln(4), about 1.39, and one held by two
            // gives ln(2), about 0.69. In a title these contribute about 4.16 and 2.08.
            const double idf = std::log(double(n) / double(df[t]));
            if (idf <= 0) continue;  // a word every candidate holds tells none of them apart
            hits.push_back({t, it->second, idf * kFieldWeight[it->second]});
        }
        if (!hits.empty()) {
            for (const Hit& h : hits) c.lexical += h.contribution;
            c.lexical_terms = hits.size();
            c.score += c.lexical;
            // Strongest hits first, so the words quoted are those that counted most; equal ones
            // keep the order of the terms.
            std::stable_sort(hits.begin(), hits.end(),
                             [](const Hit& a, const Hit& b) { return a.contribution > b.contribution; });
            std::string detail = "matches ";
            for (size_t k = 0; k < hits.size() && k < kMaxNamedTerms; ++k)
                detail += fmt::format("{}\"{}\" in {}", k ? ", " : "", terms[hits[k].term], kFieldName[hits[k].field]);
            c.reasons.push_back({"lexical", std::move(detail), c.lexical});
        }
        if (row.last_activity_ms) {
            // A timestamp ahead of now_ms counts as age zero; the unsigned subtraction would
            // otherwise wrap to an enormous age.
            const uint64_t age = input.now_ms > *row.last_activity_ms ? input.now_ms - *row.last_activity_ms : 0;
            const double hours = double(age) / 3'600'000.0;
            const double part = kRecencyWeight * std::exp(-hours / kRecencyDecayHours);
            c.score += part;
            c.reasons.push_back({"recency", last_active_text(hours), part});
        } else {
            c.reasons.push_back({"recency", "no last-activity reading on this row", 0});
        }
        if (row.working) {
            c.score += kMidTurnPenalty;
            c.reasons.push_back({"state", "mid-turn — a message queues behind it", kMidTurnPenalty});
        }
        if (row.hibernating) {
            c.score += kHibernatingPenalty;
            c.reasons.push_back({"state", "hibernating — answers, from cold", kHibernatingPenalty});
        }
        ranked.push_back(std::move(c));
    }
    // Equal scores fall back to the session id, so the order doesn't depend on how the candidates
    // arrived.
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.session_id < b.session_id;
    });

    RouteOutcome out;
    // The order of these tests matters: naming outranks any score gap, and the single-candidate
    // case must come before ranked[1] is read. A lone row also never has a lexical hit, since
    // ln(1/1) is 0.
    if (named == 1) {
        out.note = "the message names its target";
        out.confidence = RouteConfidence::Strong;
    } else if (named > 1) {
        out.note = fmt::format("the message names {} different sessions — pick one", named);
        out.confidence = RouteConfidence::Ambiguous;
    } else if (n == 1) {
        out.note = "the only live candidate — nothing else was in the set";
        out.confidence = RouteConfidence::Strong;
    } else if (ranked[0].lexical <= 0) {
        const bool shared = std::any_of(df.begin(), df.end(), [](size_t d) { return d > 0; });
        out.note = fmt::format("{} — the order below is recency and availability only",
                               shared ? fmt::format("every one of the {} sessions matches the message equally — the "
                                                    "only terms it shares with them are terms they ALL share, which "
                                                    "distinguish nothing",
                                                    n)
                                      : std::string("nothing in the message matches any session's title, project, "
                                                    "path or tags"));
        out.confidence = RouteConfidence::NoSignal;
    } else {
        const double gap = ranked[0].score - ranked[1].score;
        // The lead must reach 15% of the top score and never less than 0.5. A top score of 8 needs
        // a lead of 1.2; a top score of 2 needs 0.5, the floor applying below about 3.33.
        if (gap >= std::max(0.15 * std::abs(ranked[0].score), 0.5)) {
            // A wide lead resting on one matching word stays Ambiguous, since a single rare word
            // can produce it by chance.
            if (ranked[0].lexical_terms < 2) {
                out.note = fmt::format("{:.2f} ahead of the runner-up, but on ONE lexical hit — too thin to call a "
                                       "clear winner. Check it, or name the session.",
                                       gap);
                out.confidence = RouteConfidence::Ambiguous;
            } else {
                out.note = fmt::format("clear winner — {:.2f} ahead of the runner-up", gap);
                out.confidence = RouteConfidence::Strong;
            }
        } else {
            out.note = fmt::format("only {:.2f} separates it from {} — too close to commit", gap, ranked[1].label);
            out.confidence = RouteConfidence::Ambiguous;
        }
    }
    // Moved last, because the notes above still read scores and a label from it.
    out.ranked = std::move(ranked);
    return out;
}

std::string HeuristicRouter::name() const { return std::string(kDefaultRouter); }

std::string HeuristicRouter::about() const {
    for (const RouterEntry& e : router_list())
        if (e.name == kDefaultRouter) return e.description;
    return {};
}

// Ranks without suspending; the input is taken by value, so the coroutine owns the rows that
// route_rank points into.
boost::asio::awaitable<RouteOutcome> HeuristicRouter::route(RouteInput input) const { co_return route_rank(input); }

std::unique_ptr<Router> router_by_name(std::string_view name) {
    if (name.empty() || name == "heuristic" || name == "default") return std::make_unique<HeuristicRouter>();
    return nullptr;
}

// Weights and score are rounded separately, so printed weights may not add up exactly to the
// printed score. "why" joins the same details with semicolons; its fallback text is for outcomes
// built elsewhere, as route_rank gives every candidate a recency reason.
Json route_decision_json(std::string_view router, const RouteOutcome& outcome) {
    Json ranked = Json::array();
    for (const RankedCandidate& c : outcome.ranked) {
        Json reasons = Json::array();
        std::string why;
        for (const RouteReason& r : c.reasons) {
            reasons.push_back(Json{{"kind", r.kind}, {"detail", r.detail}, {"weight", two_decimals(r.weight)}});
            why += (why.empty() ? "" : "; ") + r.detail;
        }
        ranked.push_back(Json{{"sessionId", c.session_id},
                              {"label", c.label},
                              {"machine", c.machine},
                              {"score", two_decimals(c.score)},
                              {"reasons", std::move(reasons)},
                              {"why", c.reasons.empty() ? std::string("no stated reason") : why}});
    }
    return Json{{"router", router},
                {"confidence", route_confidence_name(outcome.confidence)},
                {"note", outcome.note},
                {"ranked", std::move(ranked)}};
}

}  // namespace tarn::workspace
