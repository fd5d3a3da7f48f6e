/*
 * Turns the words of an add command into one stored issue, or into a refusal text handed back to
 * the caller. issue_add settles the body, title, owner and scope first, then checks the verify
 * command, compares the draft with the backlog, asks about unmeasured claims and passes the
 * finished request to issue_create. Each check returns early, so their order decides which refusal
 * a filer with several mistakes sees. The duplicate sweep splits texts into terms, weighs them by
 * rarity across the open issues and the draft, and scores each pair by cosine. No state is kept
 * here between calls; arguments and results carry everything.
 */
#include "issue/add.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "issue/storage/criterion.hpp"
#include "issue/storage/store.hpp"
#include "issue/storage/title.hpp"
#include "issue/verbs.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Entries must be lower case and at least three letters long to have an effect, because
// similarity_terms compares them after lower-casing and dropping shorter runs. The assertion below
// pins their number, so adding or removing a word means changing 64 too.
constexpr std::string_view kStopWords[] = {
    "and",   "are",   "been",  "being", "but",   "can",  "did",   "does",   "doing", "for",   "from", "had",
    "has",   "have",  "having", "her",  "his",   "how",  "into",  "its",    "more",  "most",  "nor",  "not",
    "off",   "once",  "only",  "other", "our",   "out",  "over",  "own",    "same",  "she",   "should", "some",
    "such",  "than",  "that",  "the",   "their", "them", "then",  "there",  "these", "they",  "this", "those",
    "too",   "under", "very",  "was",   "were",  "what", "when",  "where",  "which", "who",   "why",  "will",
    "with",  "would", "you",   "your"};
static_assert(std::size(kStopWords) == 64);

constexpr double kSimilarAt = 0.13;
// Counted in characters, not bytes. The long-body refusal in issue_add also spells out 600 in its
// text, so both have to change together.
constexpr size_t kLongBody = 600;

constexpr std::string_view kUsage =
    "usage: tarn issue add \"<title or text>\" [--ready] [--label x] [--verify-cmd \"npm test\"] [--scope "
    "project|session] [--body \"…\" | --body-file <path>] [--unverified \"<your diagnosis>\" | --no-unverified] "
    "[--anyway]";

// Works on decoded characters because some of these code points are also UTF-8 continuation bytes:
// "à" is C3 A0, and a byte test for A0 would take it for a no-break space.
bool has_whitespace(std::string_view s) {
    for (char32_t c : utf8_chars(s))
        if (c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
            (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
            return true;
    return false;
}

// The text of an open issue for the sweep: its body before the first follow-up, else its original.
std::string sweep_text(const Issue& issue) {
    std::string_view body = issue.body ? std::string_view(*issue.body) : std::string_view();
    constexpr std::string_view marker = "---\n**Follow-up";
    size_t cut = std::string_view::npos;
    // The marker has to begin a line. For "abc\n---\n**Follow-up" the search finds the line feed
    // at 3 and cuts at 4, leaving "abc" after the trim. A body that begins with the marker is cut
    // to nothing, so the original text is used instead.
    if (body.starts_with(marker)) cut = 0;
    else if (auto at = body.find(std::string("\n") + std::string(marker)); at != std::string_view::npos) cut = at + 1;
    if (cut != std::string_view::npos) body = body.substr(0, cut);
    std::string text(trim(body));
    if (text.empty()) text = issue.original.value_or("");
    return text;
}

using Counts = std::map<std::string, double>;

// A title word counts three times as much as one in the text, so a word used once in both gets 4.
// Absent terms have no entry at all, which keeps the logarithm in similar_open_issues away from
// zero.
Counts document(std::string_view title, std::string_view text) {
    Counts c;
    for (auto& t : similarity_terms(title)) c[t] += 3;
    for (auto& t : similarity_terms(text)) c[t] += 1;
    return c;
}

std::string unverified_section(std::string_view text) {
    return fmt::format(
        "\n\n## UNVERIFIED — the filer's own diagnosis. NOT a requirement. (#1034)\n\nThe filer did NOT measure the "
        "following. It is offered because it may save you time, and it carries no authority: if you measure it to "
        "be wrong, say so and carry on — you have FINISHED, not deviated. The DONE WHEN clauses are the only thing "
        "you must satisfy.\n\n{}\n",
        text);
}

std::string with_newline(std::string text) {
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

}  // namespace

Result<std::optional<std::string>> issue_body_file(std::span<const std::string> words, std::string_view verb) {
    if (!args_have_flag(words, "--body-file")) return std::optional<std::string>{};
    auto path = args_next_after(words, "--body-file");
    if (!path)
        return failf("refusing: --body-file was given with no path after it. Nothing was written.\n  tarn issue {} "
                     "--body-file <path>",
                     verb);
    std::ifstream in(*path, std::ios::binary);
    std::error_code ec;
    // Opening a directory can succeed on Linux and fail only at the first read, so it is tested
    // separately. When the open itself failed, the condition short-circuits before is_directory
    // runs, which leaves errno as the open set it for the message below.
    if (!in || fs::is_directory(*path, ec)) {
        const std::string why = in ? "Is a directory" : std::strerror(errno);
        return failf("refusing: --body-file {} could not be read: {}. Nothing was written.", *path, why);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (trim(text.str()).empty())
        return failf("refusing: --body-file {} is empty (or only whitespace), and filing it would create\nthe "
                     "content-free issue #0786 is about. Nothing was written.",
                     *path);
    return std::optional<std::string>(text.str());
}

// A relative word is looked up from the process's current directory, so the same body can be
// refused in one place and accepted in another: "src" is a path where a src directory exists and
// plain text elsewhere. A path containing a space is taken as text.
std::optional<std::string> looks_like_path(std::string_view text) {
    const std::string p(trim(text));
    std::error_code ec;
    if (p.empty() || has_whitespace(p) || !fs::exists(p, ec)) return std::nullopt;
    return p;
}

Result<std::optional<std::string>> issue_body_from_flags(std::span<const std::string> words, std::string_view verb) {
    const bool text_flag = args_have_flag(words, "--body");
    if (text_flag && args_have_flag(words, "--body-file"))
        return failf("refusing: --body and --body-file are two sources for one field, and both were given. Nothing "
                     "was written.\n  the file:  tarn issue {0} --body-file <path>\n  the text:  tarn issue {0} "
                     "--body \"<the note>\"",
                     verb);
    if (auto body = args_next_after(words, "--body")) {
        if (auto p = looks_like_path(*body))
            return failf("refusing: --body looks like a PATH, not issue text ({0} exists on disk).\nNothing was "
                         "written. --body takes TEXT, and will not read a file for you: a body that is\nlegitimately "
                         "a path string would then vanish.\n  did you mean:     tarn issue {1} --body-file {0}\n  or "
                         "pass the text: tarn issue {1} --body \"$(cat {0})\"",
                         *p, verb);
        return std::optional<std::string>(*body);
    }
    return issue_body_file(words, verb);
}

// The comparison is exact, so "Project" is refused. An absent scope passes because issue_add picks
// the default itself, once it knows whether there is an owner.
std::optional<std::string> issue_scope_check(const std::optional<std::string>& scope) {
    if (!scope || *scope == "project" || *scope == "session") return std::nullopt;
    return fmt::format(
        "refusing: --scope {} is not a scope. Nothing was written.\n  accepted: project session\n  `--scope` decides "
        "WHO CAN SEE the issue, not which paths or area it covers. Put an area in the title or body; to fence a crew "
        "child's paths, that is `tarn feature assign --area <glob>`.",
        *scope);
}

Result<std::optional<std::string>> session_flag_value(std::span<const std::string> words, std::string_view verb,
                                                      const std::optional<std::string>& current_session) {
    auto value = args_next_after(words, "--session");
    if (!value) return std::optional<std::string>{};
    const std::string_view word = trim(*value);
    if (word != "me" && word != ".") return value;
    if (!current_session)
        return failf("issue {} --session {}: there is no current session here (TARNKIT_SESSION_ID is unset).", verb,
                     word);
    return current_session;
}

// "Fix the 404 in add.cpp" gives "fix", "add" and "cpp": "the" is a stop word, "404" is all digits
// and "in" is too short. Repeats are kept, since document turns them into counts.
std::vector<std::string> similarity_terms(std::string_view text) {
    std::vector<std::string> out;
    const std::u32string chars = utf8_chars(text);
    size_t i = 0;
    while (i < chars.size()) {
        while (i < chars.size() && !is_alnum_char(chars[i])) ++i;
        size_t j = i;
        while (j < chars.size() && is_alnum_char(chars[j])) ++j;
        if (j - i >= 3) {
            std::string term;
            for (char32_t c : lower_chars(std::u32string_view(chars).substr(i, j - i))) append_utf8(term, c);
            const bool digits = std::ranges::all_of(term, [](char c) { return c >= '0' && c <= '9'; });
            if (!digits && std::ranges::find(kStopWords, term) == std::end(kStopWords)) out.push_back(std::move(term));
        }
        i = j;
    }
    return out;
}

// With one open issue titled "login crash" and a draft titled "login crash page", both without
// text, n is 2. The shared words weigh 2.10 × ln(3/2.5) = 0.38 each and "page" 2.10 × ln(3/1.5) =
// 1.45. After scaling, the shared words are 0.71 each in the open issue and 0.25 each in the
// draft, so the score is about 0.35, above the threshold.
std::vector<SimilarIssue> similar_open_issues(const std::vector<Issue>& open, std::string_view title,
                                              std::string_view text) {
    std::vector<Counts> docs;
    for (const Issue& issue : open) docs.push_back(document(issue.title, sweep_text(issue)));
    // The draft goes in last and weights keeps the same order: index k matches open[k], and back()
    // is the draft. Counting it also means n is at least 1 with an empty backlog.
    docs.push_back(document(title, text));
    const double n = double(docs.size());
    std::map<std::string, double> df;
    for (const Counts& d : docs)
        for (const auto& [term, _] : d) df[term] += 1;
    std::vector<std::map<std::string, double>> weights;
    for (const Counts& d : docs) {
        std::map<std::string, double> w;
        double sum = 0;
        for (const auto& [term, count] : d) {
            // Repetition counts logarithmically: 1 use gives 1, and 3 give 2.10. The rarity factor
            // stays above zero even for a term found in every document, because df is at most n
            // and (n + 1) / (n + 0.5) is above 1. Shared common words therefore add a little and
            // never subtract.
            const double v = (std::log(count) + 1) * std::log((n + 1) / (df[term] + 0.5));
            w[term] = v;
            sum += v * v;
        }
        // Scaling to unit length turns the dot product below into a cosine, so a long body gains
        // nothing by its length alone. A document without terms has sum 0 and is left empty, which
        // avoids dividing by zero.
        if (sum > 0)
            for (auto& [_, v] : w) v /= std::sqrt(sum);
        weights.push_back(std::move(w));
    }
    const auto& fresh = weights.back();
    std::vector<SimilarIssue> similar;
    for (size_t k = 0; k < open.size(); ++k) {
        double score = 0;
        std::vector<std::pair<double, std::string>> shared;
        for (const auto& [term, v] : fresh) {
            auto it = weights[k].find(term);
            if (it == weights[k].end()) continue;
            const double product = v * it->second;
            score += product;
            if (product > 0) shared.emplace_back(product, term);
        }
        if (score < kSimilarAt) continue;
        std::ranges::sort(shared, [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        SimilarIssue s{open[k].id, open[k].title, score, {}};
        for (size_t m = 0; m < shared.size() && m < 5; ++m) s.matched.push_back(shared[m].second);
        similar.push_back(std::move(s));
    }
    std::ranges::sort(similar, [](const SimilarIssue& a, const SimilarIssue& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    if (similar.size() > 3) similar.resize(3);
    return similar;
}

std::string similar_refusal(const std::vector<SimilarIssue>& similar) {
    const bool one = similar.size() == 1;
    std::string text = fmt::format("issue add: this may already be filed — {} open issue{} look{} similar:\n\n",
                                   similar.size(), one ? "" : "s", one ? "s" : "");
    for (const SimilarIssue& s : similar) {
        const std::string title = utf8_length(s.title) > 96 ? std::string(utf8_prefix(s.title, 95)) + "…" : s.title;
        text += fmt::format("  #{}  (similarity {:.2f})  {}\n", s.id, s.score, title);
        if (!s.matched.empty()) text += fmt::format("        matched on: {}\n", fmt::join(s.matched, ", "));
        text += fmt::format("        read it:    tarn issue show {}\n", s.id);
    }
    text +=
        "\nNOTHING WAS WRITTEN. Similarity is lexical and this backlog reuses its vocabulary heavily, so a\nnamed "
        "candidate is a prompt to look, not a verdict — if yours is genuinely different, re-run with\n--anyway and it "
        "will be filed unchanged.\n";
    return text;
}

std::optional<std::string> issue_add(const fs::path& root, std::span<const std::string> words,
                                     const std::optional<std::string>& current_session,
                                     const std::optional<std::string>& lead_session, bool json) {
    auto body = issue_body_from_flags(words, "add");
    if (!body) return with_newline(body.error().message);

    NewIssue request;
    std::string text;  // what the sweep and the long-body rule read
    // The first positional is the title. With a title given, the flag text becomes the body;
    // without one, that text becomes `original` and the title is derived from it, leaving `body`
    // unset. The unverified section later relies on this split.
    const auto positionals = issue_positionals(words);
    if (!positionals.empty()) {
        auto title = title_refusal(positionals.front());
        if (!title) return with_newline(title.error().message);
        request.title = *title;
        request.body = *body;
        text = body->value_or("");
    } else {
        const std::string trimmed(trim(body->value_or("")));
        if (trimmed.empty()) return with_newline(std::string(kUsage));
        auto title = derive_title(trimmed);
        if (!title) return with_newline(title.error().message);
        request.title = *title;
        request.original = trimmed;
        text = trimmed;
    }

    auto named = session_flag_value(words, "add", current_session);
    if (!named) return with_newline(named.error().message);
    const std::optional<std::string> owner = named->or_else([&] { return current_session; });
    const auto scope_flag = args_next_after(words, "--scope");
    if (auto refusal = issue_scope_check(scope_flag)) return with_newline(*refusal);
    std::string scope = scope_flag.value_or(owner ? "session" : "project");
    std::optional<std::string> redirected_from;
    // Catches both an explicit session scope and one that came from the default. It has to run
    // before the ownership check, so that a crew child without a session is redirected and not
    // refused.
    if (lead_session && scope == "session") {
        scope = "project";
        redirected_from = lead_session;
    }
    if (scope == "session" && !owner)
        return with_newline(
            "issue add --scope session needs a session to own it, and there is none here (TARNKIT_SESSION_ID is "
            "unset). Pass --session <id>, or use --scope project for a shared issue.");
    request.scope = scope;
    // A project issue is stored without owner or session, even when --session named one.
    if (scope == "session") {
        request.session = owner;
        request.owner = owner;
    }

    if (auto refusal = verify_cmd_check(words, root)) return with_newline(*refusal);

    // --anyway skips just this sweep; the later checks still apply. The draft is compared before
    // the unverified section is added, so that section's fixed wording is not among its terms.
    if (!args_have_flag(words, "--anyway")) {
        std::vector<Issue> open;
        for (Issue& issue : issue_list(root, IssueFilter{}))
            if (issue_status_normalize(issue.status) != "archived") open.push_back(std::move(issue));
        auto similar = similar_open_issues(open, request.title, text);
        if (!similar.empty()) return similar_refusal(similar);
    }

    const bool unverified = args_have_flag(words, "--unverified");
    if (unverified && args_have_flag(words, "--no-unverified"))
        return with_newline(
            "refusing: --unverified and --no-unverified contradict each other. Nothing was written.\n  --unverified "
            "\"<text>\" files a diagnosis you did NOT verify; --no-unverified says there is none to file.\n  Pass "
            "exactly one.");
    const auto diagnosis = args_next_after(words, "--unverified");
    if (unverified && (!diagnosis || trim(*diagnosis).empty()))
        return with_newline(
            "refusing: --unverified was given no text. Nothing was written.\n  If you have a diagnosis, put it in the "
            "flag: --unverified \"<what you think is wrong, and why>\".\n  If you have none, say so with "
            "--no-unverified — this is deliberately NOT a section you must fill, because a guess forced out of a filer "
            "who has none is exactly the bad input the split exists to label.");
    if (!unverified && !args_have_flag(words, "--no-unverified")) {
        // With a positional title, text is just the body, so a long title alone is not questioned.
        // 599 characters pass and 600 are asked.
        const size_t n = utf8_length(trim(text));
        if (n >= kLongBody)
            return with_newline(fmt::format(
                "refusing: this body is {} characters and says nothing about which parts you MEASURED and which you "
                "GUESSED. Nothing was written.\n\n  A root cause, a diagnosis or a suggested implementation you did "
                "not verify is worth filing — two of the four that prompted this pointed at the right file — but it "
                "must not arrive in the same voice as your measurements. Four times on 2026-10-14 a crew child paid a "
                "measurement to refute an unlabelled guess in a brief, and in one case following it would have landed "
                "a regression.\n\n  Pass one of:\n    --unverified \"<your diagnosis>\"   files it under a heading "
                "saying it is NOT a requirement, so a child who refutes it has FINISHED rather than deviated.\n    "
                "--no-unverified                   \"everything in this body I measured.\" Adds nothing to the "
                "issue.\n\n  Bodies under 600 characters are not asked.",
                n));
    }
    // The section joins whichever field holds the issue's text: `original` when the title was
    // derived, `body` when a title came with a body. A title alone leaves both unset, so the
    // section becomes the body, without its leading blank lines.
    if (unverified) {
        const std::string section = unverified_section(trim(*diagnosis));
        if (request.original) *request.original += section;
        else if (request.body) *request.body += section;
        else request.body = std::string(trim_start(section));
    }

    request.labels = flag_values(words, "--label");
    request.status = "ready";
    request.verify = verify_clause_from_flags(words);
    auto created = issue_create(root, request);
    if (!created) return fmt::format("error: {}\n", created.error().message);

    std::string notice;
    if (redirected_from) {
        notice = fmt::format(
            "Not filed with --scope session: this session is a crew child of lead {0}, and a crew session is ARCHIVED "
            "as soon as its feature is done — a session-scoped issue is private to this session, so it would be "
            "archived with it and nobody, your lead included, would ever read it.\nFiled as --scope project instead: "
            "#{1} — shared, no owner, no session, so your lead and every other session can see it (`tarn issue list`) "
            "and `tarn issue work {1}` can claim it.\nProgress and blockers still go straight to your lead with `tarn "
            "feature report \"…\"` (add --blocker when you are stuck).",
            *redirected_from, created->id);
        // Flushing before and after the notice keeps its place among the standard output when both
        // streams go to one terminal. The notice itself goes to standard error, so standard output
        // gets a single result line from here in both modes.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", notice.c_str());
        std::fflush(stderr);
    }
    std::string line;
    if (json) {
        Json value = issue_to_json(*created, true);
        if (redirected_from) value["crewScopeRedirect"] = notice;
        line = json_compact(value);
    } else {
        line = fmt::format("Created #{} ({}): {}", created->id, created->status, created->title);
    }
    // Both forms pass through terminal_safe, because the title is text the filer chose and may be
    // printed on a terminal.
    line = terminal_safe(line);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    return std::nullopt;
}

}  // namespace tarn::issue
