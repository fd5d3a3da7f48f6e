/*
 * Holds the vocabulary of `tarn issue` as constant tables of verbs and flags, and answers
 * questions about it: which flags a verb accepts, which verbs take a flag, and what to say about
 * an unknown word. issue_flag_rules ties these together by taking a verb's accepted flags and
 * attaching the lookups and hints as callbacks. A second group of functions picks positional words
 * and flag values out of an argument list, relying on the same table of value-taking flags. Apart
 * from the check of the backlog directory, which reads the disk, results depend on the arguments
 * and the tables alone.
 */
#include "issue/verbs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::issue {

namespace {

using Flags = std::span<const std::string_view>;

// The per-verb tables leave out `--json`, which issue_verb_accepted adds for every verb. Their
// order is free, since lookups scan linearly and the accepted list is sorted.
constexpr std::string_view kAdd[] = {"--anyway", "--body",    "--body-file",     "--label",
                                     "--manual", "--no-unverified", "--ready", "--scope",
                                     "--session", "--unverified", "--verify",  "--verify-cmd"};
constexpr std::string_view kList[] = {"--all", "--label", "--mine", "--scope", "--session", "--status"};
constexpr std::string_view kShow[] = {"--revisions"};
constexpr std::string_view kWork[] = {"--branch", "--session"};
constexpr std::string_view kClose[] = {"--base",           "--bears-on",       "--branch",         "--dry-run",
                                       "--evidence",       "--evidence-env",   "--expect-absent",  "--expect-contains",
                                       "--expect-exit",    "--expect-output",  "--force",          "--no-fix",
                                       "--why"};
constexpr std::string_view kEdit[] = {"--body",   "--body-file", "--crew",    "--inline",  "--label",
                                      "--manual", "--no-verify", "--scope",   "--session", "--status",
                                      "--title",  "--triaged",   "--unclaim", "--verify",  "--verify-cmd"};
constexpr std::string_view kAssign[] = {"--brief", "--brief-file", "--session", "--shared", "--to", "--unassign"};
constexpr std::string_view kTriage[] = {"--body",   "--body-file", "--crew",  "--inline", "--label",
                                        "--manual", "--note",      "--title", "--verify", "--verify-cmd"};
constexpr std::string_view kComment[] = {"--body-file", "--dispatch", "--record",     "--no-wake",
                                         "--refutes",   "--confirms", "--confirm-cmd"};
constexpr std::string_view kRetract[] = {"--supersedes"};
constexpr std::string_view kPause[] = {"--blocked", "--option", "--question"};
constexpr std::string_view kResume[] = {"--answer"};
constexpr std::string_view kPending[] = {"--mine", "--session"};

// Aliases share a table, so `ls` follows `list` and `done` follows `close` without a second edit.
// An empty `{}` marks a known verb whose sole accepted flag is `--json`.
constexpr IssueVerbRow kRows[] = {
    {"add", kAdd},         {"list", kList},       {"ls", kList},          {"show", kShow},
    {"work", kWork},       {"close", kClose},     {"done", kClose},       {"ready", {}},
    {"start", {}},         {"reopen", {}},        {"archive", {}},        {"backlog", {}},
    {"edit", kEdit},       {"assign", kAssign},   {"triage", kTriage},    {"comment", kComment},
    {"retract", kRetract}, {"pause", kPause},     {"resume", kResume},    {"pending", kPending},
    {"orphaned", {}},      {"search", {}},        {"guide", {}},
};
static_assert(std::size(kRows) == 23);

// These are the words of kRows plus `help`, hence 24 against 23; a new verb belongs in both
// tables. The order here is the order in which the help text and tied suggestions print them.
constexpr std::string_view kVerbWords[] = {
    "add",     "archive", "assign", "backlog", "close",  "comment", "done",   "edit",
    "guide",   "help",    "list",   "ls",      "orphaned", "pause", "pending", "ready",
    "reopen",  "resume",  "retract", "search", "show",   "start",   "triage", "work"};
static_assert(std::size(kVerbWords) == 24);

// `--why` and `--supersedes` take a value too: their verbs' usage gives each a text, and a switch
// reading would turn that text into a positional word.
constexpr std::string_view kValueFlags[] = {
    "--answer",        "--base",          "--bears-on",      "--blocked",      "--body",         "--body-file",
    "--branch",        "--brief",         "--brief-file",    "--evidence",     "--evidence-env", "--expect-absent",
    "--expect-contains", "--expect-exit", "--expect-output", "--label",        "--no-fix",       "--note",
    "--option",        "--question",      "--confirm-cmd",   "--confirms",     "--refutes",      "--scope",
    "--session",       "--status",        "--supersedes",    "--title",        "--to",           "--unverified",
    "--verify",        "--verify-cmd",    "--why"};
// The count catches an entry added or dropped without thought. A flag that takes a value but is
// absent from this table would have that value read as a positional word by issue_positionals.
static_assert(std::size(kValueFlags) == 33);

constexpr std::string_view kCrewPlane[] = {"--area", "--area-add", "--area-rm", "--area-new", "--brief", "--dir",
                                           "-d",     "--issue",    "--lead",    "--machine",  "-m",      "--name",
                                           "--not-run", "--oracle", "--path",   "--summary"};
static_assert(std::size(kCrewPlane) == 16);

// Every verb of kRows except `add` and `guide`; a new verb has to be placed here by hand if it
// belongs.
constexpr std::string_view kBacklogVerbs[] = {"list",    "ls",      "show",   "work",   "ready",   "start",  "close",
                                              "done",    "reopen",  "archive", "backlog", "edit",  "assign", "triage",
                                              "comment", "retract", "pause",  "resume", "pending", "search", "orphaned"};
static_assert(std::size(kBacklogVerbs) == 21);

// Pairs of verb and flag. Each flag named here is also in that verb's own table above.
constexpr std::pair<std::string_view, std::string_view> kDefaultNaming[] = {
    {"add", "--ready"}, {"comment", "--record"}, {"comment", "--no-wake"}};

template <class R>
bool contains(const R& range, std::string_view w) {
    return std::ranges::find(range, w) != std::end(range);
}

// Exact, case-sensitive match. The pointer refers to the constant table, so it stays valid for the
// whole run; null means the verb has no row, which includes `help`.
const IssueVerbRow* row_of(std::string_view verb) {
    for (const auto& row : kRows)
        if (row.verb == verb) return &row;
    return nullptr;
}

}  // namespace

std::span<const IssueVerbRow> issue_verb_rows() { return kRows; }
std::span<const std::string_view> issue_verb_words() { return kVerbWords; }
std::span<const std::string_view> issue_value_flags() { return kValueFlags; }
std::span<const std::string_view> crew_plane_flags() { return kCrewPlane; }
bool issue_backlog_verb(std::string_view verb) { return contains(kBacklogVerbs, verb); }
// Narrower than "accepts `--session`": `list` and `pending` take that flag as well, yet answer
// false here.
bool issue_session_ref_verb(std::string_view verb) {
    return verb == "add" || verb == "assign" || verb == "edit" || verb == "work";
}
std::span<const std::pair<std::string_view, std::string_view>> default_naming_flags() { return kDefaultNaming; }

// An empty word counts as a request for help.
bool issue_help_word(std::string_view word) {
    return word.empty() || word == "help" || word == "--help" || word == "-h";
}

bool issue_value_flag(std::string_view flag) { return contains(kValueFlags, flag); }

// Null means an unknown verb, which differs from a known verb without flags of its own: `ready`
// yields just `--json`. That flag is appended before the sort so that it lands in its sorted
// place.
std::optional<std::vector<std::string>> issue_verb_accepted(std::string_view verb) {
    const IssueVerbRow* row = row_of(verb);
    if (!row) return std::nullopt;
    std::vector<std::string> out(row->flags.begin(), row->flags.end());
    out.emplace_back("--json");
    std::ranges::sort(out);
    return out;
}

// Aliases are reported separately, so `--why` gives `close` and `done`. `--json` gives an empty
// list, because it stands in no row.
std::vector<std::string> issue_verbs_taking_flag(std::string_view flag) {
    std::vector<std::string> out;
    for (const auto& row : kRows)
        if (contains(row.flags, flag)) out.emplace_back(row.verb);
    return out;
}

// Returns an empty string when there is nothing to add; otherwise the text starts with a line
// break so it can be appended straight to a message.
std::string issue_flag_hint(std::string_view flag) {
    if (flag == "--orphaned")
        return "\n  Open issues owned by a session that no longer exists are a VERB, not a filter: `tarn issue "
               "orphaned` (it asks the workspace, so it needs a credential).";
    if (flag == "--note")
        return "\n  To leave a durable note on an issue: `tarn issue comment <id> \"…\"` (appends, and delivers it "
               "to the session working the issue), or `tarn issue triage <id> --note \"…\"`.";
    if (!contains(kCrewPlane, flag)) return {};
    std::string hint = fmt::format("\n  `{}` is a flag of the CREW plane (`tarn feature …`), not of `tarn issue`.", flag);
    // The prefix test covers `--area` and its `-add`, `-rm` and `-new` forms, which get the extra
    // paragraph on top of the general hint.
    if (flag.starts_with("--area"))
        hint += "\n  It is NOT the same concept as `--scope`, so there is deliberately no alias: `--area` fences the "
                "PATHS a crew child may commit, while `--scope` takes `project` or `session` and decides who can "
                "SEE the issue. `--scope connector` is not a scope.";
    return hint;
}

// Suggests the nearest verbs for an unknown word, keeping every verb tied at the smallest
// distance. For "lst" both `list` and `ls` are one edit away, so both are named.
std::string issue_verb_dispatch(std::string_view word) {
    std::string text = fmt::format("Unknown: tarn issue {}.", word);
    const std::u32string w = utf8_chars(word);
    std::vector<std::string_view> best;
    size_t best_d = SIZE_MAX;
    for (std::string_view verb : kVerbWords) {
        const std::u32string v = utf8_chars(verb);
        const size_t d = osa_distance(w, v);
        // Roughly one edit is allowed per three characters of the longer word. The floor of 3 lets
        // very short words have one edit too: "l" against `ls` has distance 1, and 3 is not above
        // 3, while the bare length 2 would reject it.
        const size_t l = std::max<size_t>(std::max(w.size(), v.size()), 3);
        if (3 * d > l) continue;
        // A strictly better distance drops the earlier candidates, and the equality test below
        // then adds this verb, whether it set the new best or tied with it.
        if (d < best_d) {
            best_d = d;
            best.clear();
        }
        if (d == best_d) best.push_back(verb);
    }
    if (!best.empty()) {
        std::vector<std::string> named;
        for (auto v : best) named.push_back(fmt::format("`tarn issue {}`", v));
        text += fmt::format(" Did you mean {}?", fmt::join(named, " or "));
    } else {
        text += "\n  To FILE a new issue the verb is `add`: tarn issue add \"<title>\"";
    }
    text += "\n  All verbs:";
    for (size_t i = 0; i < std::size(kVerbWords); ++i) {
        if (i > 0 && i % 5 == 0) text += "\n           ";
        text += ' ';
        text += kVerbWords[i];
    }
    return text;
}

// Null for a verb without a row. The callbacks capture nothing and read constant tables, so the
// returned rules do not depend on `verb` outliving the call.
std::optional<FlagRules> issue_flag_rules(std::string_view verb) {
    auto accepted = issue_verb_accepted(verb);
    if (!accepted) return std::nullopt;
    FlagRules rules = flag_rules_new(fmt::format("tarn issue {}", verb), std::move(*accepted));
    rules.takes_value = [](std::string_view f) { return issue_value_flag(f); };
    rules.elsewhere = [](std::string_view f) { return issue_verbs_taking_flag(f); };
    rules.extra_note = [](std::string_view f) { return issue_flag_hint(f); };
    return rules;
}

// Keeps the words that are neither flags nor flag values. The words `--title x 7 -- --json` give
// `7` and `--json`: `x` is skipped as a value, and everything after `--` is taken literally. Words
// with a single dash stay in the result.
std::vector<std::string> issue_positionals(std::span<const std::string> words) {
    std::vector<std::string> out;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            out.insert(out.end(), words.begin() + long(i) + 1, words.end());
            break;
        }
        if (w.starts_with("--")) {
            // Skips the value as well. If the flag is the last word, the index simply runs past
            // the end and the loop stops. A joined form such as `--label=x` is not in the table,
            // so it does not swallow the next word.
            if (issue_value_flag(w)) ++i;
            continue;
        }
        out.push_back(w);
    }
    return out;
}

bool args_have_flag(std::span<const std::string> words, std::string_view flag) { return contains(words, flag); }

// Looks at the first occurrence only, and returns the following word as it is, even when it looks
// like a flag. An absent flag and a flag in last place both give null; use args_have_flag to tell
// them apart.
std::optional<std::string> args_next_after(std::span<const std::string> words, std::string_view flag) {
    auto it = std::ranges::find(words, flag);
    if (it == words.end() || it + 1 == words.end()) return std::nullopt;
    return *(it + 1);
}

// Gathers the values of a repeatable flag in order: `--label a --label b` gives `a` and `b`. The
// `i + 1` bound leaves out a flag in last place, which has no value.
std::vector<std::string> flag_values(std::span<const std::string> words, std::string_view flag) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == flag) out.push_back(words[i + 1]);
    return out;
}

// Yields at most one pair per flag, `--session` before `--to` whatever their order on the command
// line. Blank values, `me` and `.` are left out, so what remains names some session explicitly.
std::vector<std::pair<std::string, std::string>> session_ref_values(std::span<const std::string> words) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view flag : {"--session", "--to"}) {
        auto v = args_next_after(words, flag);
        if (!v) continue;
        // Trimmed before the comparison, so a padded " me " is recognised too and the stored value
        // carries no padding.
        std::string value(trim(*v));
        if (value.empty() || value == "me" || value == ".") continue;
        out.emplace_back(std::string(flag), std::move(value));
    }
    return out;
}

// Depends on the wording of the error, so a change to either phrase where the message is built
// must be matched here. A message that also says "did not answer" is excluded, because then the
// session was not established as unknown.
bool error_is_session_unknown(std::string_view error) {
    return error.starts_with("no session matching") && error.find("did not answer") == std::string_view::npos;
}

// True only when `.tarnkit` can be opened as a directory and holds at least one entry, since an
// iterator over an empty directory equals the end iterator. The `error_code` overload turns a
// missing or unreadable directory into false instead of an exception.
bool backlog_dir_usable(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root / ".tarnkit", ec);
    return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace tarn::issue
