/*
 * Turns selector text into typed terms and picks the survey rows that satisfy them.
 * parse_session_selector looks each word up in one of two tables and stores values already
 * lower-cased or converted to milliseconds, so matching has nothing left to reject.
 * select_sessions then groups the terms by kind and asks term_holds about each row. The `match:`
 * term cuts its own value and the row's text with the same tokenizer, which keeps both sides
 * comparable. Apart from a constant stop-word set built on first use, the functions share no
 * state.
 */
#include "workspace/manage/select.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/suggest.hpp"
#include "base/text.hpp"

namespace tarn::workspace {

namespace {

struct BareWord {
    std::string_view word;
    SurveyBucket bucket;
};

// Several words may name one bucket. The lookup compares with a lower-cased word, so entries here
// must be lower-case to be found.
constexpr BareWord kBareWords[] = {
    {"working", SurveyBucket::Working},         {"active", SurveyBucket::Working},
    {"busy", SurveyBucket::Working},            {"idle", SurveyBucket::Idle},
    {"hibernating", SurveyBucket::Hibernating}, {"hibernated", SurveyBucket::Hibernating},
    {"asleep", SurveyBucket::Hibernating},      {"quiet", SurveyBucket::Quiet},
    {"stale", SurveyBucket::Quiet},             {"archived", SurveyBucket::Archived},
};

struct KeyWord {
    std::string_view key;
    SelectorKind kind;
};

// Aliases share a kind and therefore a group: `project:mesh proj:app` accepts either project.
// `quiet` is also a bare word, and the colon decides: `quiet` asks for the bucket, `quiet:3d` for
// an age of at least three days.
constexpr KeyWord kKeys[] = {
    {"project", SelectorKind::Project},
    {"proj", SelectorKind::Project},
    {"tag", SelectorKind::Tag},
    {"dir", SelectorKind::Dir},
    {"path", SelectorKind::Dir},
    {"machine", SelectorKind::Machine},
    {"agent", SelectorKind::Agent},
    {"flavor", SelectorKind::Agent},
    {"session", SelectorKind::Session},
    {"id", SelectorKind::Session},
    {"match", SelectorKind::Match},
    {"about", SelectorKind::Match},
    {"quiet-for", SelectorKind::QuietFor},
    {"quiet", SelectorKind::QuietFor},
    {"active-within", SelectorKind::ActiveWithin},
    {"since", SelectorKind::ActiveWithin},
};

// Words too common to tell one session from another.
const std::unordered_set<std::string_view>& stop_words() {
    // Built on the first call and kept for the life of the program. The views point at string
    // literals, so they never dangle. One-letter words need no entry, because route_tokenize drops
    // runs under two bytes before it looks here.
    static const std::unordered_set<std::string_view> words = {
        "the",     "and",      "for",       "with",       "that",    "this",     "from",    "into",   "are",
        "was",     "you",      "your",      "our",        "can",     "has",      "have",    "how",    "why",
        "what",    "who",      "when",      "not",        "but",     "all",      "any",     "get",    "please",
        "should",  "would",    "could",     "about",      "there",   "their",    "them",    "then",   "than",
        "just",    "session",  "sessions",  "workspace",  "workspaces", "machine", "machines", "agent", "agents",
        "to",      "is",       "it",        "on",         "at",      "in",       "be",      "do",     "of",
        "or",      "if",       "no",        "so",         "up",      "we",       "my",      "me",     "as",
        "by",      "an",       "he",        "us",         "am",
    };
    return words;
}

// Returns a view into the argument, so the caller's string must outlive it. Commas inside the word
// stay: `,tag:a,b,` becomes `tag:a,b`, a single term with the value `a,b`. A word made only of
// commas comes back empty.
std::string_view strip_commas(std::string_view w) {
    while (!w.empty() && w.front() == ',') w.remove_prefix(1);
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    return w;
}

// Only the row's side is lower-cased here. The term's text must already be in lower case, as
// parse_session_selector leaves it, or the comparisons for project, tag, directory, machine and
// agent would miss.
bool term_holds(const SelectorTerm& t, const SurveyRow& row, uint64_t now) {
    switch (t.kind) {
    case SelectorKind::State:
        return survey_bucket(row, now) == t.bucket;
    case SelectorKind::Project:
        // A part of the name is enough: `project:app` holds for a project called MyApp. A row
        // without a project satisfies no project term.
        return row.project && to_lower_ascii(*row.project).find(t.text) != std::string::npos;
    case SelectorKind::Tag:
        // Tags compare whole, unlike projects: `tag:ui` does not hold for a tag `ui-kit`.
        return std::any_of(row.tags.begin(), row.tags.end(),
                           [&](const std::string& tag) { return to_lower_ascii(tag) == t.text; });
    case SelectorKind::Dir:
        return to_lower_ascii(row.directory).find(t.text) != std::string::npos;
    case SelectorKind::Machine:
        return to_lower_ascii(row.machine).find(t.text) != std::string::npos;
    case SelectorKind::Agent:
        return to_lower_ascii(row.agent) == t.text;
    // Case counts here, for the term and the row alike. Only the id may be given by a prefix; a
    // handle must match in full.
    case SelectorKind::Session:
        // A short prefix would name many sessions by accident; four bytes is the least that counts.
        return t.text == row.session_id || (t.text.size() >= 4 && row.session_id.starts_with(t.text)) ||
               (row.handle && t.text == *row.handle);
    case SelectorKind::Match: {
        // A value that leaves no tokens, such as `match:the`, holds for no row, and returning here
        // spares building the row's text.
        const auto wanted = route_tokens_distinct(t.text);
        if (wanted.empty()) return false;
        std::string text = row.title + " " + row.project.value_or("") + " " + row.handle.value_or("") + " " +
                           row.directory + " ";
        for (size_t i = 0; i < row.tags.size(); ++i) text += (i ? " " : "") + row.tags[i];
        const auto have = route_tokenize(text);
        // One shared whole token is enough: `match:login-bug` asks for `login` or `bug`, so a
        // title `Login page` satisfies it.
        return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::find(have.begin(), have.end(), w) != have.end();
        });
    }
    // A row without a recorded activity satisfies neither age term. Both bounds are inclusive, so
    // an age of exactly two hours holds for `quiet-for:2h` and for `active-within:2h`.
    case SelectorKind::QuietFor:
        return row.last_activity_ms && activity_age_ms(*row.last_activity_ms, now) >= t.ms;
    case SelectorKind::ActiveWithin:
        return row.last_activity_ms && activity_age_ms(*row.last_activity_ms, now) <= t.ms;
    }
    return false;
}

}  // namespace

// The first bad word ends the parse and the terms read before it are discarded, so a caller never
// acts on half a selector. Repeated terms are kept; being alternatives of one kind, they change
// nothing.
Result<SessionSelector> parse_session_selector(std::string_view text) {
    SessionSelector out;
    for (const std::string& raw : split_whitespace(text)) {
        // This view points into `raw`, so whatever a term keeps has to be copied into its own
        // string.
        const std::string_view word = strip_commas(raw);
        if (word.empty()) continue;
        // Only the first colon separates key from value: `dir:c:/work` gives the key `dir` and the
        // value `c:/work`.
        const size_t colon = word.find(':');
        if (colon == std::string_view::npos) {
            const std::string lower = to_lower_ascii(word);
            auto bare = std::find_if(std::begin(kBareWords), std::end(kBareWords),
                                     [&](const BareWord& b) { return b.word == lower; });
            if (bare == std::end(kBareWords))
                return failf("unknown selector term '{}' — bare terms: working, idle, hibernating, quiet, archived; "
                             "keyed terms: project:, tag:, dir:, machine:, agent:, session:, match:, quiet-for:, "
                             "active-within:\n(`all` and `*` were removed on purpose: a message to every session "
                             "wakes every agent and costs a turn apiece. Name the set you mean.)",
                             lower);
            out.terms.push_back({SelectorKind::State, bare->bucket, "", 0});
            continue;
        }
        const std::string key = to_lower_ascii(word.substr(0, colon));
        const std::string_view value = word.substr(colon + 1);
        if (value.empty()) return failf("selector '{}' has no value after ':'", word);
        auto k = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const KeyWord& e) { return e.key == key; });
        if (k == std::end(kKeys)) return failf("unknown selector key '{}:' in '{}'", key, word);
        // The bucket is a filler for keyed terms; term_holds reads it for State terms alone.
        SelectorTerm term{k->kind, SurveyBucket::Working, "", 0};
        if (k->kind == SelectorKind::QuietFor || k->kind == SelectorKind::ActiveWithin) {
            auto ms = parse_since_duration(value);
            if (!ms) return fail(ms.error());
            term.ms = *ms;
        } else {
            term.text = k->kind == SelectorKind::Session ? std::string(value) : to_lower_ascii(value);
        }
        out.terms.push_back(std::move(term));
    }
    if (out.terms.empty())
        return fail("empty selector — name the set you mean, e.g. \"project:mesh working\"");
    return out;
}

// A selector without terms would select each row that is not archived, since there would be no
// group to fail. parse_session_selector rules that out by refusing such text.
std::vector<SurveyRow> select_sessions(const SessionSelector& selector, std::span<const SurveyRow> rows,
                                       uint64_t now_ms) {
    // This only lets archived rows into the test; they must still satisfy the groups. Without the
    // bare term, even `session:` with the exact id of an archived session selects nothing.
    const bool with_archived = std::any_of(selector.terms.begin(), selector.terms.end(), [](const SelectorTerm& t) {
        return t.kind == SelectorKind::State && t.bucket == SurveyBucket::Archived;
    });
    // The distinct kinds in the selector. `project:mesh project:app working` gives two groups,
    // Project and State.
    std::vector<SelectorKind> groups;
    for (const SelectorTerm& t : selector.terms)
        if (std::find(groups.begin(), groups.end(), t.kind) == groups.end()) groups.push_back(t.kind);
    std::vector<SurveyRow> out;
    for (const SurveyRow& row : rows) {
        if (row.archived && !with_archived) continue;
        // Each group needs one term that holds. In the example above, a working row of project
        // `app` passes through the second project term, while an idle row of `mesh` fails the
        // State group.
        const bool all = std::all_of(groups.begin(), groups.end(), [&](SelectorKind g) {
            return std::any_of(selector.terms.begin(), selector.terms.end(),
                               [&](const SelectorTerm& t) { return t.kind == g && term_holds(t, row, now_ms); });
        });
        if (all) out.push_back(row);
    }
    return out;
}

// Collects letters and digits into a run and closes it at any other character. `Fix the login-bug
// #7` gives `fix`, `login` and `bug`: `the` is a stop word and `7` is a single byte.
std::vector<std::string> route_tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string run;
    auto flush = [&] {
        // The size is in bytes, so a lone `a` is dropped while a lone letter encoded in two or
        // more bytes is kept.
        if (run.size() >= 2) {
            std::string lower = to_lower_ascii(run);
            if (!stop_words().contains(lower)) out.push_back(std::move(lower));
        }
        run.clear();
    };
    for (char32_t c : utf8_chars(text)) {
        if (is_alnum_char(c)) {
            append_utf8(run, uint32_t(c));
        } else {
            flush();
        }
    }
    // A text that ends in a letter or digit has no separator to close its last run, which would be
    // lost without this call.
    flush();
    return out;
}

std::vector<std::string> route_tokens_distinct(std::string_view text) {
    std::vector<std::string> out;
    for (std::string& t : route_tokenize(text))
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    return out;
}

Result<uint64_t> parse_since_duration(std::string_view word) {
    const std::string_view w = trim_unicode(word);
    if (w.empty()) return fail("empty duration");
    std::string_view number = w;
    // A word ending in a digit keeps this unit and its whole text as the number: `45` is 45 ×
    // 1,000 = 45,000.
    std::string unit = "s";
    if (!(w.back() >= '0' && w.back() <= '9')) {
        // The unit is the last character, which may take several bytes.
        size_t start = w.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(w[start]) & 0xC0) == 0x80) --start;
        number = w.substr(0, start);
        unit = to_lower_ascii(w.substr(start));
    }
    const auto not_a_duration = [&] { return failf("'{}' is not a duration — try 90m, 2h, 3d", word); };
    // The count is judged before the unit, so the message about an unknown unit appears only after
    // a valid number.
    auto n = parse_u64_decimal(number);
    if (!n) return not_a_duration();
    static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
        {"s", 1'000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}, {"w", 604'800'000}};
    auto u = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& e) { return e.first == unit; });
    if (u == std::end(kUnits)) return failf("unknown duration unit '{}' — one of s, m, h, d, w", unit);
    // A count too large for milliseconds is no duration a session could have.
    if (*n > std::numeric_limits<uint64_t>::max() / u->second) return not_a_duration();
    // The check above divides the maximum by the unit because an unsigned product that is too
    // large wraps round without notice; past it the product is exact, as in `90m`: 90 × 60,000 =
    // 5,400,000.
    return *n * u->second;
}

}  // namespace tarn::workspace
