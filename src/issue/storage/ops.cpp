/*
 * Turns the words of an issue command into store reads, patches and message texts. A search runs
 * from search_terms through issue_search_run to search_empty_lines, which explains a miss from the
 * per-term counts gathered on the way. Resume and retract take the store lock before they load,
 * and both write their change through issue_update. The questions about who holds an issue are
 * answered from its `owner` and `session`, and no state is kept here between calls.
 */
#include "issue/storage/ops.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::issue {

// No word gives kind none, which stays distinct from `all`. `all` and `open` are tested here
// because issue_status_word does not know them. Other words go through it, so an alias is stored
// as its status: `done` filters on `archived`.
Result<ListFilter> list_filter_word(const std::optional<std::string>& word) {
    if (!word) return ListFilter{};
    if (*word == "all") return ListFilter{ListFilter::Kind::all, ""};
    if (*word == "open") return ListFilter{ListFilter::Kind::open, ""};
    if (auto s = issue_status_word(*word)) return ListFilter{ListFilter::Kind::status, *s};
    return fail(fmt::format(
        "issue list --status '{}' is not a status. Use one of: {}.\n(Refused rather than answered: an unknown filter "
        "matches nothing, and an empty list is indistinguishable from a cleared backlog — #0561.)",
        *word, "ready, in_progress, paused, archived, open, all"));
}

// Splits at blanks outside quotes and at each quote mark, even inside a word: `Foo"Bar baz"` gives
// `foo` and `bar baz`. Blank pieces are dropped, so `""` adds no term, while repeated terms are
// kept. A quote that is never closed runs to the end of the query as one quoted term.
std::vector<SearchTerm> search_terms(std::string_view query) {
    std::vector<SearchTerm> out;
    std::string piece;
    bool quoted = false;
    auto end_piece = [&](bool as_quoted) {
        const std::string_view t = trim(piece);
        // The lowered copy is for matching; the display copy keeps the typed case and gets its
        // quotes back for messages.
        if (!t.empty())
            out.push_back({to_lower_ascii(t), as_quoted ? fmt::format("\"{}\"", t) : std::string(t)});
        piece.clear();
    };
    for (char c : query) {
        if (c == '"') {
            // The piece ends under the old state before the flag flips; the other order would show
            // `foo` in `foo"bar"` as quoted.
            end_piece(quoted);
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
            end_piece(false);
        } else {
            piece += c;
        }
    }
    end_piece(quoted);
    return out;
}

// Uses search_terms itself, so it agrees with issue_search_run on what counts as a term. A query
// of blanks gets no `in` part, while one such as `""` is echoed as JSON.
std::optional<std::string> search_terms_refusal(std::string_view query) {
    if (!search_terms(query).empty()) return std::nullopt;
    const std::string in = trim(query).empty() ? std::string() : " in " + json_compact(Json(std::string(query)));
    return fmt::format(
        "tarn issue search: no search terms{}. Nothing was scanned, so an empty result would have said \"no issues "
        "match\" — and that is not what happened.\n  usage: tarn issue search \"<term> [term …]\"   # every term "
        "must appear somewhere in the issue\n  to list the backlog instead of searching it: tarn issue list [--all] "
        "[--json]",
        in);
}

// Matches against the rendered file text, so header keys and values count as well as the body:
// `paused` finds an issue by its status line. Header text is matched in its JSON-escaped form.
SearchResult issue_search_run(const fs::path& root, std::string_view query) {
    SearchResult r;
    r.terms = search_terms(query);
    r.hits.assign(r.terms.size(), 0);
    IssueFilter all;
    all.include_archived = true;
    const auto issues = issue_list(root, all);
    // Whatever is not archived counts as open here, paused issues included. The counts are taken
    // before the early return, so they are filled in even without terms.
    for (const Issue& i : issues) (i.status == "archived" ? r.archived : r.open)++;
    if (r.terms.empty()) return r;
    for (const Issue& i : issues) {
        const std::string text = to_lower_ascii(issue_render(i));
        bool every = true;
        // Goes on after a missing term, because search_empty_lines needs the full count of each
        // one. An issue holding `login` but not `zebra` adds 1 and 0 to their hits and is no
        // match.
        for (size_t t = 0; t < r.terms.size(); ++t) {
            if (text.find(r.terms[t].lower) != std::string::npos)
                r.hits[t]++;
            else
                every = false;
        }
        if (every) r.matches.push_back(i);
    }
    return r;
}

// Expects a result without matches. One term needs just the summary; with several, each gets a
// line with its own count, padded to the widest display.
std::vector<std::string> search_empty_lines(const SearchResult& r) {
    std::vector<std::string> out;
    const std::string summary = fmt::format("scanned {} open + {} archived", r.open, r.archived);
    if (r.terms.size() == 1) {
        out.push_back(fmt::format("No issues match {} ({}).", r.terms[0].display, summary));
        return out;
    }
    std::string joined;
    size_t width = 0;
    for (const auto& t : r.terms) {
        joined += (joined.empty() ? "" : ", ") + t.display;
        width = std::max(width, t.display.size());
    }
    out.push_back(fmt::format("No issues match all of: {} ({}).", joined, summary));
    bool any_zero = false;
    for (size_t t = 0; t < r.terms.size(); ++t) {
        std::string line = fmt::format("  {:<{}}  matched {}", r.terms[t].display, width, r.hits[t]);
        if (r.hits[t] == 0) {
            line += "   <- this term is what emptied the result";
            any_zero = true;
        }
        out.push_back(std::move(line));
    }
    // With counts such as 3 and 5 but no match, no single term is to blame, only the combination.
    if (!any_zero && !r.terms.empty())
        out.push_back("  every term matches something on its own — no issue matches ALL of them; drop the narrowest one");
    return out;
}

// An unknown id gives an empty optional, not an error. The lock result lives until the return, so
// the check, the note and the patch happen under one hold.
Result<std::optional<Issue>> issue_resume(const fs::path& root, std::string_view id,
                                          const std::optional<std::string>& answer) {
    auto lock = issue_store_lock(root);
    if (!lock) return fail(lock.error());
    if (!issue_load(root, id)) return std::optional<Issue>();
    const std::string a = answer ? std::string(trim(*answer)) : std::string();
    auto noted = issue_append_followup(root, id, a.empty() ? std::string("▶ Resumed.")
                                                           : fmt::format("▶ Resumed — your answer: {}", a));
    // The note goes in first: if it fails, the patch is not applied and the status and question
    // stay as they were.
    if (!noted) return noted;
    IssuePatch p;
    p.status = "in_progress";
    p.answer = a.empty() ? std::optional<std::string>() : std::optional<std::string>(a);
    // A resumed issue no longer waits on a question or a block, so both are assigned an empty
    // value instead of being left out of the patch.
    p.question = std::optional<Json>();
    p.blocked = std::optional<std::string>();
    return issue_update(root, id, p);
}

// Puts the newest retraction at the top of the body and keeps the old text below it. An unknown id
// gives an empty optional, and blank text returns the issue as loaded, with nothing written.
Result<std::optional<Issue>> issue_retract(const fs::path& root, std::string_view id, std::string_view text,
                                           const std::optional<std::string>& supersedes) {
    auto lock = issue_store_lock(root);
    if (!lock) return fail(lock.error());
    auto issue = issue_load(root, id);
    if (!issue) return std::optional<Issue>();
    if (trim(text).empty()) return issue;
    std::string head = fmt::format("⚠ RETRACTED · {}\n\n{}", now_iso(), trim(text));
    if (supersedes && !trim(*supersedes).empty()) {
        head += "\n\nNo longer true:\n\n";
        // Each line gets its own mark, so a claim of several lines stays one block quote. The last
        // newline is trimmed afterwards because the joins below bring their own.
        for (const auto& l : split(*supersedes, '\n')) head += "> " + l + "\n";
        head = std::string(trim_end(head));
    }
    const std::string old = issue->body ? std::string(trim(*issue->body)) : std::string();
    IssuePatch p;
    // The heading is added only on the first retraction of an existing text. Retracting A and then
    // B gives B, A, one `## Superseded` and the old body.
    if (old.empty())
        p.body = head;
    else if (old.starts_with("⚠ RETRACTED"))
        p.body = head + "\n\n" + old;
    else
        p.body = head + "\n\n## Superseded\n\n" + old;
    return issue_update(root, id, p);
}

// The owner comes before the session, and a blank value counts as absent: a blank owner with
// session `s1` gives `s1`.
std::optional<std::string> issue_worker(const Issue& i) {
    for (const auto* w : {&i.owner, &i.session})
        if (*w && !trim(**w).empty()) return std::string(trim(**w));
    return std::nullopt;
}

// Blank text, a status other than in_progress, or no worker yields kind none with an empty
// session. The sender is trimmed as the worker is, so stray blanks do not turn self into worker.
NotifyTarget issue_notify_target(const Issue& i, const std::optional<std::string>& sender, std::string_view text) {
    if (trim(text).empty() || i.status != "in_progress") return {};
    auto worker = issue_worker(i);
    if (!worker) return {};
    if (sender && trim(*sender) == *worker) return {NotifyTarget::Kind::self, *worker};
    return {NotifyTarget::Kind::worker, *worker};
}

namespace {

std::string sender_text(const std::optional<std::string>& sender) {
    return sender ? fmt::format("session `{}`", trim(*sender)) : std::string("the user");
}

// The last line ends in a newline too; the wake texts add another, which leaves the blank line
// that closes the block quote.
std::string quoted(std::string_view text) {
    std::string out;
    for (const auto& l : split(trim(text), '\n')) out += fmt::format("> {}\n", l);
    return out;
}

}  // namespace

std::string comment_wake_text(std::string_view id, std::string_view title, const std::optional<std::string>& sender,
                              std::string_view text) {
    return fmt::format(
        "Follow-up on issue #{0} — \"{1}\" — which you are working. From {2}:\n\n{3}\nThis may change the brief you "
        "were dispatched with. Read the full record with `tarn issue show {0}` and adjust what you are building "
        "before you continue.",
        id, title, sender_text(sender), quoted(text));
}

// Describes the layout issue_retract writes, so a change to its order or heading has to be made
// here as well.
std::string retraction_wake_text(std::string_view id, std::string_view title,
                                 const std::optional<std::string>& sender, std::string_view text) {
    return fmt::format(
        "⚠ RETRACTION on issue #{0} — \"{1}\" — which you are working. From {2}:\n\n{3}\nPart of the brief you were "
        "dispatched with is NO LONGER TRUE. Stop before your next change, re-read the issue with `tarn issue show "
        "{0}` (the correction is at the top of the description, the original is kept below it under `## "
        "Superseded`), and discard any plan that rests on the retracted claim.",
        id, title, sender_text(sender), quoted(text));
}

// Speaks of the comment above, so it has to be placed after the comment it is about.
std::string issue_delivery_failed_note(std::string_view session, std::string_view cause) {
    return fmt::format(
        "⚠ DELIVERY FAILED — the comment above was NOT seen by `{}`, the session working this          issue. Cause: "
        "{}\n\n         So that session is still working from the brief it had BEFORE that comment, and anything "
        "the          comment asked for has not been picked up. Recorded here rather than only in the sender's     "
        "     terminal, because a reader of this issue would otherwise reasonably assume the worker was          told "
        "(#0386).",
        session, cause);
}

// Sets both fields because issue_worker prefers the owner: with the session alone, an earlier
// owner would still count as the worker.
IssuePatch assign_to_session_patch(const std::string& sid) {
    IssuePatch p;
    p.session = std::optional<std::string>(sid);
    p.owner = std::optional<std::string>(sid);
    return p;
}

// An owner sees the issue whatever its scope. Otherwise scope `session` needs a matching session,
// while in other scopes an issue without a session is visible to everyone.
bool issue_visible_to(const Issue& i, std::string_view sid) {
    if (i.owner && *i.owner == sid) return true;
    if (i.scope == "session") return i.session && *i.session == sid;
    return !i.session || *i.session == sid;
}

// One matching field is enough to be a holder: with owner `a` and session `b`, the answer is false
// for both and true for `c`. An issue nobody holds gives false.
bool issue_held_by_other(const Issue& i, std::string_view sid) {
    bool any = false;
    for (const auto* w : {&i.owner, &i.session}) {
        if (!*w || trim(**w).empty()) continue;
        any = true;
        if (trim(**w) == trim(sid)) return false;
    }
    return any;
}

std::optional<IssueOracleView> first_paused_issue(const std::vector<Issue>& issues,
                                                  const std::optional<std::string>& sid) {
    for (const Issue& i : issues) {
        if (i.status != "paused") continue;
        // Visibility alone is not enough: outside scope `session`, an issue owned by `b` with no
        // session is visible to `a` but still held by `b`. Without a sid, the first paused issue
        // in list order wins.
        if (sid && (!issue_visible_to(i, *sid) || issue_held_by_other(i, *sid))) continue;
        return issue_oracle_view(i);
    }
    return std::nullopt;
}

// Example: `1970-01-02T00:00:01.5Z` is one day and one second, 86401 s, plus 500 ms, so 86401500.
std::optional<uint64_t> iso_to_ms(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.mmm]Z
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto num = [&](size_t at, size_t n) { return parse_u64_decimal(s.substr(at, n)); };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    uint64_t ms = 0;
    std::string_view rest = s.substr(19);
    if (rest.starts_with(".")) {
        size_t k = 1;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
        std::string frac(rest.substr(1, k - 1));
        // Pads or cuts to three digits, so `.5` means 500 ms and `.1234` means 123.
        frac.resize(3, '0');
        ms = parse_u64_decimal(frac).value_or(0);
        rest = rest.substr(k);
    }
    if (rest != "Z") return std::nullopt;
    using namespace std::chrono;
    const sys_days day = year_month_day{year(int(*y)), month(unsigned(*mo)), std::chrono::day(unsigned(*d))};
    const int64_t secs = int64_t(day.time_since_epoch().count()) * 86400 + int64_t(*h * 3600 + *mi * 60 + *se);
    // A time before 1970 does not fit the unsigned result and becomes 0, which is still a value
    // and not a failed read.
    if (secs < 0) return 0;
    return uint64_t(secs) * 1000 + ms;
}

std::optional<IssueOracleView> first_recent_close(const std::vector<Issue>& issues, std::optional<uint64_t> since) {
    for (const Issue& i : issues) {
        if (i.status != "archived") continue;
        // A missing or zero `since` sets no cutoff. An issue is passed over only if its stamp
        // reads and lies before the cutoff, so an unreadable or equal one still counts as recent.
        if (since && *since != 0 && i.closed)
            if (auto at = iso_to_ms(*i.closed); at && *at < *since) continue;
        return issue_oracle_view(i);
    }
    return std::nullopt;
}

std::string close_evidence_hint(std::string_view id) {
    return fmt::format(
        "  tarn issue close {0} --evidence \"<a command that proves it, run here>\" \\\n                       "
        "[--evidence \"<a path to a screenshot/report that exists>\"]\nEach item is RUN (or, if it names a file that "
        "exists, recorded with its size); the command and its output are written onto the issue. Prose is not "
        "evidence and is REFUSED BEFORE the shell sees it (#0573) — a written account is a COMMENT, not a check:\n  "
        "tarn issue comment {0} --record \"<a written account of the fix>\"\n`--force` still closes, loudly and on "
        "the record.",
        id);
}

}  // namespace tarn::issue
