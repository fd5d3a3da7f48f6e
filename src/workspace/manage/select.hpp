// Naming a set of the workspace's sessions by what the survey knows of them: the selector grammar
// ("project:mesh project:app working" is (project mesh OR app) AND working), the matching of survey
// rows, the word tokens that selectors share with the router, and duration words such as 90m.
// There is no term for every session: a message to all of them wakes every agent and costs each a
// turn, so the caller names the set. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "foundation/manager.hpp"

namespace tarn::workspace {

// Each kind is its own group: terms of one kind are alternatives, different kinds must all hold.
enum class SelectorKind : uint8_t {
    State,
    Project,
    Tag,
    Dir,
    Machine,
    Agent,
    Session,
    Match,
    QuietFor,
    ActiveWithin,
};

struct SelectorTerm {
    SelectorKind kind = SelectorKind::State;
    SurveyBucket bucket = SurveyBucket::Working;  // State
    std::string text;                             // lower-cased, except Session's, kept as written
    uint64_t ms = 0;                              // QuietFor, ActiveWithin
};

// The terms in the order written; never empty once parsed.
struct SessionSelector {
    std::vector<SelectorTerm> terms;
};

// Parses white-space separated terms (commas at a word's ends are dropped). The error message is
// what the command prints: an unknown bare term or key, a key without a value, a bad duration, or
// a text with no terms at all.
Result<SessionSelector> parse_session_selector(std::string_view text);

// The rows the selector names, in the rows' order. Archived rows take part only when the selector
// holds the bare term `archived`. `now_ms` judges the state and age terms.
std::vector<SurveyRow> select_sessions(const SessionSelector& selector, std::span<const SurveyRow> rows,
                                       uint64_t now_ms);

// The words of a text as the router and `match:` compare them: maximal runs of letters and digits
// (of any script), lower-cased in ASCII only, runs under 2 bytes and common stop words dropped;
// in text order, repeats kept.
std::vector<std::string> route_tokenize(std::string_view text);
// The same without repeats, each at its first place.
std::vector<std::string> route_tokens_distinct(std::string_view text);

// 30s, 90m, 2h, 3d, 1w (unit case ignored; a bare number is seconds) in milliseconds; the error
// message says what was wrong with the word.
Result<uint64_t> parse_since_duration(std::string_view word);

}  // namespace tarn::workspace
