/*
 * Holds the judgements on text that a close relies on: what a verify command would start, whether
 * the running build contains the fix, and whether evidence states a count or a desktop-sized
 * viewport. Apart from the questions put to git about ancestry and distance, the code works on the
 * values passed in and keeps no state. Commands go through one simple word splitter, and the
 * viewport readers share a digit test and a word list, so a change there shifts several answers at
 * once. A reading that fails comes back as no value or CannotTell, not as a guess.
 */
#include "issue/closing/verifychecks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "issue/closing/closelock.hpp"
#include "crew/git.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

bool vc_digit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because std::isalnum is undefined for negative values, which bytes above 127
// become where char is signed.
bool vc_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `./bin/tarn` gives `tarn`, a word without a slash comes back whole, and `bin/` gives an empty
// view.
std::string_view vc_file_name(std::string_view word) {
    const size_t slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The words of a command line, split at white space and at the shell's own separators.
std::vector<std::string_view> vc_command_words(std::string_view command) {
    // The views point into `command` and must not outlive it. Quotes are plain separators, so `sh
    // -c 'cd x && cargo test'` gives sh, -c, cd, x, cargo and test, and a program inside a nested
    // command is seen.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= command.size(); ++i) {
        const char c = i < command.size() ? command[i] : ' ';
        if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '|' || c == '&' || c == '(' || c == ')' ||
            c == '`' || c == '"' || c == '\'') {
            if (i > start) out.push_back(command.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Refuses values that do not fit instead of wrapping them: 4294967295 passes, 4294967296 gives
// nothing.
std::optional<uint32_t> vc_u32(std::string_view digits) {
    auto n = parse_u64_decimal(digits);
    if (!n || *n > 0xffffffffu) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// Accepts a full 40-digit commit id only; an abbreviated id fails.
bool vc_hex40(std::string_view s) {
    return s.size() == 40 && std::ranges::all_of(s, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string vc_cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

}  // namespace

// Looks at each word, not just the first, so `cd x && ./tarn issue list` counts. The file name
// must be equal, so `tarn-helper` does not.
bool verify_runs_self(std::string_view command) {
    return std::ranges::any_of(vc_command_words(command), [](std::string_view w) { return vc_file_name(w) == "tarn"; });
}

// The text returned is the reason shown to the user. A gate script counts by its name wherever it
// stands in the line. Otherwise verify_cmd_program must find a program, and `test` or `nextest`
// must come after the first `cargo`: `cargo +nightly test` matches, `cargo build` does not.
std::optional<std::string> verify_gate_class(std::string_view command) {
    const auto words = vc_command_words(command);
    for (std::string_view w : words)
        if (vc_file_name(w).starts_with("cargo-test-gate"))
            return fmt::format("it runs the repo gate ({})", vc_file_name(w));
    if (!verify_cmd_program(command)) return std::nullopt;
    auto cargo = std::ranges::find_if(words, [](std::string_view w) { return vc_file_name(w) == "cargo"; });
    if (cargo != words.end() &&
        std::any_of(cargo + 1, words.end(), [](std::string_view w) { return w == "test" || w == "nextest"; }))
        return "it carries `cargo test`";
    return std::nullopt;
}

// The build is the descendant and the revision the ancestor asked about, so Merged means that the
// build contains the revision. Swapping the two would turn the answer round.
MergeAnswer build_contains_commit(const fs::path& dir, std::string_view revision, std::string_view build_commit) {
    const std::string build(trim(build_commit));
    if (!vc_hex40(build) || revision.empty()) return MergeAnswer::CannotTell;
    // Both must resolve first. A commit this clone does not have then reads as CannotTell and not
    // as NotMerged, which is the answer a refusal rests on.
    if (!crew::commit_resolves(dir, build) || !crew::commit_resolves(dir, revision)) return MergeAnswer::CannotTell;
    switch (crew::is_ancestor(dir, revision, build)) {
        case crew::Ancestry::Yes: return MergeAnswer::Merged;
        case crew::Ancestry::No: return MergeAnswer::NotMerged;
        case crew::Ancestry::Unknown: break;
    }
    return MergeAnswer::CannotTell;
}

// Counts commits reachable from the branch but not from the build, limited to those that touch
// `connector/`. The number only fills out a message, so a failure here just leaves it out.
std::optional<uint64_t> connector_commits_behind(const fs::path& root, std::string_view build_commit,
                                                 std::string_view branch) {
    if (branch.starts_with('-')) return std::nullopt;
    // The `--` keeps the revision range apart from the path, so git cannot take one for the other.
    auto out = crew::git_quiet(root, {"rev-list", "--count", fmt::format("{}..{}", build_commit, branch), "--",
                                      "connector/"});
    if (!out) return std::nullopt;
    return parse_u64_decimal(*out);
}

// Refuses only if a command runs `tarn`, a branch is named, and git plainly says the build lacks
// its tip. CannotTell lets the close go on, so a build that carries no full commit id does not
// refuse.
std::optional<std::string> stale_self_binary_refusal(const fs::path& root, std::string_view id,
                                                     const std::vector<std::string>& commands,
                                                     const std::optional<std::string>& branch,
                                                     std::string_view build_commit) {
    // The first matching command is the one quoted in the refusal.
    auto it = std::ranges::find_if(commands, [](const std::string& c) { return verify_runs_self(c); });
    if (it == commands.end()) return std::nullopt;
    const std::string b = branch ? std::string(trim(*branch)) : std::string();
    if (b.empty()) return std::nullopt;
    if (build_contains_commit(root, b, build_commit) != MergeAnswer::NotMerged) return std::nullopt;
    // Asked only once the refusal is certain, so a close that passes does not pay for this git
    // run.
    const auto behind = connector_commits_behind(root, trim(build_commit), b);
    return fmt::format(
        "Refusing to close #{0}: the verify would run a `tarn` that predates this fix. This `tarn` was built from "
        "{1}{2}, which does not contain the tip of `{3}` — so\n  $ {4}\nwould test the INSTALLED BINARY, not the "
        "merged source. A FAIL there says nothing about the fix, and a PASS says less: an absence check run against a "
        "binary that predates the regression it was written to catch passes vacuously, and a green verify has no "
        "counterparty.\n(`tarn machine swap <binary> --yes` to roll this box onto the fix, then close — or pass --force "
        "to close without running the verify at all, which is recorded as such.)",
        id, vc_cut(trim(build_commit), 12),
        behind ? fmt::format(" ({} connector commit(s) behind `{}`)", *behind, b) : std::string(), b, *it);
}

// Counts artifacts and cited items only. Items that ran or were asserted are not mentioned, so a
// list of just those gives "nothing resolved". Two artifacts alone give "2 files that exist", a
// single one "1 file that exists".
std::string evidence_resolution_summary(const std::vector<EvidenceItem>& items) {
    const auto files = std::ranges::count_if(
        items, [](const EvidenceItem& i) { return std::holds_alternative<EvidenceItem::Artifact>(i.v); });
    const auto cited =
        std::ranges::count_if(items, [](const EvidenceItem& i) { return std::holds_alternative<EvidenceItem::Cited>(i.v); });
    std::vector<std::string> parts;
    if (files > 0) parts.push_back(fmt::format("{} file{} that exist{}", files, files == 1 ? "" : "s", files == 1 ? "s" : ""));
    if (cited > 0)
        parts.push_back(fmt::format("{} recorded verbatim because {} shell substitution a close will not execute", cited,
                                    cited == 1 ? "it contains" : "they contain"));
    if (parts.empty()) return "nothing resolved";
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string revert_line(std::string_view id, std::string_view fix, std::string_view revert) {
    return fmt::format("· #{0}: {1} claims #{0} as its fix, but {2} REVERTS it — so the fix is NOT in the tree and \nthis "
                       "issue owes WORK, not a close. Read the revert first: it says why the fix came out, \nwhich is "
                       "usually most of what the next attempt needs.",
                       id, vc_cut(fix, 8), vc_cut(revert, 8));
}

// The date is cut to ten characters, which leaves the day of an ISO timestamp.
std::string id_reuse_line(std::string_view id, std::string_view sha, std::string_view date) {
    return fmt::format("· #{0}: ignored {1} ({2}) — predates this issue, id reuse. The subject claims #{0}, but the "
                       "commit is older than the issue, so it cannot be its fix; the four-digit id space has been "
                       "reused. Nothing else claims #{0}, so its row stands.",
                       id, vc_cut(sha, 8), vc_cut(date, 10));
}

// True as soon as one output holds a character that is not a digit: `42` is numeric, while `-1`,
// `4.2` and `42` with a trailing newline are not. An empty output counts as numeric, because
// all_of holds for an empty range. Items of other kinds are passed over.
bool evidence_output_not_numeric(const std::vector<EvidenceItem>& items) {
    auto not_digits = [](std::string_view out) { return !std::ranges::all_of(out, vc_digit); };
    return std::ranges::any_of(items, [&](const EvidenceItem& i) {
        if (auto* r = std::get_if<EvidenceItem::Ran>(&i.v)) return not_digits(r->output);
        if (auto* a = std::get_if<EvidenceItem::Asserted>(&i.v)) return not_digits(a->output);
        return false;
    });
}

// Finds the first number that is followed by blanks and then a letter, as a count of things is. In
// `exits 0, 12 tests pass` the 0 is followed by a comma and is dropped, so the answer is 12.
std::optional<uint64_t> criterion_count(std::string_view criterion) {
    for (size_t i = 0; i < criterion.size();) {
        // A digit right after a letter, a digit or a dot does not start a number: the 2 in `v2
        // runs` and the 5 in `1.5 seconds` are both skipped.
        if (!vc_digit(criterion[i]) || (i > 0 && (vc_alnum(criterion[i - 1]) || criterion[i - 1] == '.'))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < criterion.size() && vc_digit(criterion[j])) ++j;
        size_t k = j;
        while (k < criterion.size() && (criterion[k] == ' ' || criterion[k] == '\t')) ++k;
        if (k > j && k < criterion.size() && std::isalpha(static_cast<unsigned char>(criterion[k])))
            if (auto n = parse_u64_decimal(criterion.substr(i, j - i))) return n;
        i = j;
    }
    return std::nullopt;
}

// Returns the first `<digits>x<digits>` whose halves both fit 32 bits: `at 1280x900.` gives 1280,
// 900 and the text `1280x900`. Only a small x is recognised, so callers pass lowered text.
std::optional<SizeToken> size_token(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (!vc_digit(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && vc_digit(text[j])) ++j;
        if (j + 1 < text.size() && text[j] == 'x' && vc_digit(text[j + 1])) {
            size_t k = j + 1;
            while (k < text.size() && vc_digit(text[k])) ++k;
            auto w = vc_u32(text.substr(i, j - i));
            auto h = vc_u32(text.substr(j + 1, k - j - 1));
            if (w && h) return SizeToken{*w, *h, std::string(text.substr(i, k - i))};
        }
        // Goes on after the first run of digits, not after the whole pair. If the first number of
        // `99999999999x800x600` is too large, 800x600 is still found.
        i = j;
    }
    return std::nullopt;
}

namespace {

// Entries must be lower case and free of punctuation, because they are compared with whole pieces
// from vc_alnum_pieces. A new entry needs the array count raised too.
constexpr std::array<std::string_view, 9> kViewportWords = {"at",     "viewport", "viewports",  "size",      "window",
                                                            "screen", "resolution", "dimensions", "desktop"};

// Splits at everything that is not a letter or digit: `--window-size=1280x900` gives window, size
// and 1280x900, so a size token stays in one piece.
std::vector<std::string> vc_alnum_pieces(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (vc_alnum(c)) cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!cur.empty()) out.push_back(std::exchange(cur, {}));
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The number after a word N: in the first word containing N, the rest after N (leading ':' and
// '=' dropped) must start with digits; else the next word's leading digits; else later words.
std::optional<uint32_t> vc_number_after(const std::vector<std::string>& words, std::string_view name) {
    auto leading = [](std::string_view s) -> std::optional<uint32_t> {
        size_t n = 0;
        while (n < s.size() && vc_digit(s[n])) ++n;
        if (n == 0) return std::nullopt;
        return vc_u32(s.substr(0, n));
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const size_t at = words[i].find(name);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(words[i]).substr(at + name.size());
        while (!rest.empty() && (rest.front() == ':' || rest.front() == '=')) rest.remove_prefix(1);
        // `width=1440` is answered from the same word. In `--width 1440` nothing follows the name,
        // so the next word supplies the number, and so it does in `widths: 1440`, where the rest
        // starts with a letter.
        if (auto n = leading(rest)) return n;
        if (i + 1 < words.size())
            if (auto n = leading(words[i + 1])) return n;
    }
    return std::nullopt;
}

// No viewport counts as not desktop, and the height plays no part.
bool vc_desktop(const std::optional<Viewport>& v) { return v && v->width >= kDesktopFloor; }

}  // namespace

// Whole pieces are compared, so `size: 10` matches, while `format` does not although it contains
// `at`.
bool names_viewport_word(std::string_view text) {
    return std::ranges::any_of(vc_alnum_pieces(text), [](const std::string& p) {
        return std::ranges::find(kViewportWords, p) != kViewportWords.end();
    });
}

// Expects lowered text. It first looks for two numbers right after viewport, window or screen,
// then for width and height named separately, of which both are needed. `viewport: 1280x900` is
// answered by the first way, `--width 1280 --height 900` by the second.
std::optional<Viewport> viewport_from_words(std::string_view lower) {
    for (std::string_view key : {"viewport", "window", "screen"}) {
        // Each occurrence is tried, since an early mention may lead to no numbers: in `window
        // opened, window 1366x768` only the second one gives a pair.
        for (size_t at = lower.find(key); at != std::string_view::npos; at = lower.find(key, at + 1)) {
            size_t i = at + key.size();
            // "window size: 1366, 768": a viewport word right after the keyword still introduces the numbers.
            size_t w = i;
            while (w < lower.size() && (lower[w] == ' ' || lower[w] == '\t')) ++w;
            size_t e = w;
            while (e < lower.size() && std::isalpha(static_cast<unsigned char>(lower[e]))) ++e;
            // `size` in the example above is stepped over. In `window shows 2 of 3` the word is
            // not a viewport word, so i stays in front of it and the scan below stops at once
            // without a number.
            if (e > w && names_viewport_word(lower.substr(w, e - w))) i = e;
            std::vector<uint32_t> numbers;
            // Stops at the first character that cannot stand between two sizes, so that numbers
            // from later prose are not joined up: `window 1280 wide and 900 high` collects only
            // 1280, which is no pair.
            while (i < lower.size()) {
                const char c = lower[i];
                if (vc_digit(c)) {
                    size_t j = i;
                    while (j < lower.size() && vc_digit(lower[j])) ++j;
                    // A number too large for 32 bits is left out of the list, but the scan still
                    // moves past its digits.
                    if (auto n = vc_u32(lower.substr(i, j - i))) numbers.push_back(*n);
                    i = j;
                } else if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '=' || c == 'x') {
                    ++i;
                } else {
                    break;
                }
            }
            if (numbers.size() >= 2) return Viewport{numbers[0], numbers[1]};
        }
    }
    // The second way splits at braces, quotes and commas but leaves ':' and '=' in the words,
    // where vc_number_after can step over them. `{width: 1440, height: 900}` becomes `width:`,
    // `1440`, `height:` and `900`.
    std::vector<std::string> words;
    std::string cur;
    for (char c : lower) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ',' || c == '{' || c == '}') {
            if (!cur.empty()) words.push_back(std::exchange(cur, {}));
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    auto width = vc_number_after(words, "width");
    if (!width) return std::nullopt;
    auto height = vc_number_after(words, "height");
    if (!height) return std::nullopt;
    return Viewport{*width, *height};
}

// Tries three readings, from the most exact to the loosest: a size token, a pair given in words,
// then the bare word `desktop`. The first two must reach kDesktopFloor, and one that is too narrow
// falls through to the next instead of ending the search.
std::optional<std::string> viewport_of_text(std::string_view text) {
    const std::string lower = to_lower_ascii(text);
    if (auto t = size_token(lower); t && t->width >= kDesktopFloor) return t->text;
    if (auto v = viewport_from_words(lower); vc_desktop(v)) return fmt::format("{}x{}", v->width, v->height);
    const auto pieces = vc_alnum_pieces(lower);
    if (std::ranges::find(pieces, "desktop") != pieces.end()) return "desktop";
    return std::nullopt;
}

// Printed output is full of numbers, so a size counts only when a viewport word introduces it. If
// 1280 reaches the floor, `shot at 1280x900` is accepted and its whole line returned, trimmed,
// while `saved 1280x900` is not.
std::optional<std::string> viewport_line(const std::optional<std::string>& output) {
    if (!output) return std::nullopt;
    for (const std::string& line : split(*output, '\n')) {
        const std::string lower = to_lower_ascii(line);
        const auto words = split_whitespace(lower);
        for (size_t i = 0; i < words.size(); ++i) {
            auto t = size_token(words[i]);
            if (!t || t->width < kDesktopFloor) continue;
            // The part of the word in front of the size, such as `size=` in `size=1280x900`. The
            // token was cut from this same word, so the find succeeds.
            const std::string before = words[i].substr(0, words[i].find(t->text));
            if (names_viewport_word(before) || (i > 0 && names_viewport_word(words[i - 1])))
                return std::string(trim(line));
        }
        // Takes in sizes written without a token, such as `viewport: 1280, 900`.
        if (names_viewport_word(lower) && vc_desktop(viewport_from_words(lower))) return std::string(trim(line));
    }
    return std::nullopt;
}

// Builds the message only; whether to refuse is decided by the caller. `printed` is the number of
// items that gave output and picks the wording for none, one or several.
std::string viewport_refusal(std::string_view id, std::string_view surface, const std::vector<std::string>& items,
                             size_t printed) {
    const std::string clause =
        printed == 0   ? std::string("and not one item produced output to state it in")
        : printed == 1 ? std::string("and the 1 item that printed anything did not state one either")
                       : fmt::format("and none of the {} items that printed anything stated one either", printed);
    std::string text = fmt::format(
        "Refusing to close #{}: this issue has a UI surface ({}), and landed is not reachable — QIRO was landed, "
        "deployed and working while invisible on desktop. No --evidence COMMAND names a desktop viewport (a "
        "<width>x<height> with width ≥ {}, `--width W --height H`, or `desktop`), {} — so nothing here shows a human "
        "can FIND it at their size.\nEither answers it: name the size on the command line, or print it from the harness "
        "on a line that introduces it (`… at 1280x900`, `viewport: 1280x900`). A harness that is hard-wired to a "
        "desktop size should print it — that is the stronger evidence of the two, because it is what RAN rather than "
        "what was typed.",
        id, surface, kDesktopFloor, clause);
    // Adds at most one hint, for the first item that comes near to naming a viewport: a size
    // token, or a width or height without the other.
    for (const std::string& item : items) {
        const std::string lower = to_lower_ascii(item);
        std::optional<std::string> note;
        // The width is not tested again here. The text calls any token too narrow, so the caller
        // must already have found no desktop size in these items.
        if (auto t = size_token(lower))
            note = fmt::format("`{}` is a viewport, but {} is narrower than the {}px desktop floor — a walk at {}x{} "
                               "passes while a human at 1440 cannot find the feature. Run it at a desktop size; do not "
                               "rewrite the token.",
                               t->text, t->width, kDesktopFloor, t->width, t->height);
        else if (lower.find("width") != std::string::npos && lower.find("height") == std::string::npos)
            note = "names a width but no height — half a viewport is not a viewport. Add `--height H` (or write the pair "
                   "as 1440x900).";
        else if (lower.find("height") != std::string::npos && lower.find("width") == std::string::npos)
            note = "names a height but no width — this gate reads the WIDTH, so add `--width W` (or write the pair as "
                   "1440x900).";
        if (note) {
            text += fmt::format("\nClosest match: \"{}\" — {}", item, *note);
            break;
        }
    }
    return text;
}

}  // namespace tarn::issue
