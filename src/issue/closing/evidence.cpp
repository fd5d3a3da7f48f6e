/*
 * Turns the evidence arguments of a close into checked items and the texts written about them. One
 * grammar walk over the words yields items, expectations and clause numbers, with items and
 * expectations paired by index. An item is then sorted into file, substitution, prose or command,
 * and only a command is run; its output is tested for runs that checked nothing or never started
 * before a pass is granted. The remaining functions word blocks, summaries and refusals, measure
 * how far a tree is behind its base and describe a reused verdict. No state is kept between calls.
 */
#include "issue/closing/evidence.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "issue/command.hpp"
#include "issue/storage/criterion.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/tracking/history.hpp"
#include "issue/closing/verifyrun.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Each of these flags takes one value and belongs to the item before it. A flag added here is
// accepted by the walk at once, but `evidence_expectations_parse` ignores it until its own chain
// of comparisons names it.
constexpr std::string_view kEvAttached[] = {"--bears-on", "--expect-absent", "--expect-contains", "--expect-exit",
                                            "--expect-output"};

bool ev_is_attached(std::string_view w) {
    return std::ranges::find(kEvAttached, w) != std::end(kEvAttached);
}

// One leading plus is stripped because std::from_chars does not accept it, and a second plus is
// refused. The whole text must be consumed and fit 32 bits: " +1 " gives 1, while "1x", an empty
// text and "3000000000" give nothing.
std::optional<int32_t> ev_parse_i32(std::string_view text) {
    std::string_view s = trim(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The grammar walk shared by the parsers: `on_item` for each item, `on_flag` for each attached flag
// with its value while an item is open; the structural refusal otherwise.
template <class OnItem, class OnFlag>
std::optional<std::string> ev_walk(std::span<const std::string> words, OnItem on_item, OnFlag on_flag,
                                   bool bears_on_wording) {
    // True while an item is open. Several flags in a row keep it open, so in `--evidence A
    // --expect-exit 1 --bears-on 2` both flags belong to A. Any other word closes it: in
    // `--evidence A --force --expect-exit 1` the last flag follows no item and is refused.
    bool attached = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--evidence") {
            // An `--evidence` at the very end ends the walk without a refusal, and what was
            // gathered before it stands.
            if (i + 1 >= words.size()) break;
            // The next word is taken as the item whatever it looks like, so an item that starts
            // with dashes is not read as a flag.
            on_item(words[++i]);
            attached = true;
        } else if (ev_is_attached(w)) {
            // With the `--bears-on` wording only that flag's structural mistakes are refused. A
            // stray expectation flag is passed over, and the walk made for
            // `evidence_expectations_parse` is the one that reports it. That other walk passes
            // false and refuses a misplaced flag of either sort.
            const bool wanted = !bears_on_wording || w == "--bears-on";
            if (i + 1 >= words.size()) {
                if (!wanted) break;
                if (bears_on_wording)
                    return std::string("--bears-on needs a value: the clause number(s) the preceding --evidence item "
                                       "bears on, e.g. --bears-on 1,2");
                return fmt::format("{0} needs a value: it attaches to the --evidence item immediately before it, "
                                   "e.g. --evidence \"<cmd>\" {0} <value>",
                                   w);
            }
            // The value is consumed before the test for an open item, so the value of a flag that
            // is passed over is not read as the next word of the grammar.
            const std::string& value = words[++i];
            if (!attached) {
                if (!wanted) continue;
                if (bears_on_wording)
                    return fmt::format("--bears-on {} does not follow an --evidence item. It attaches to the item "
                                       "immediately before it: --evidence \"<cmd>\" --bears-on 1",
                                       value);
                return fmt::format("{0} {1} does not follow an --evidence item. It attaches to the item immediately "
                                   "before it: --evidence \"<cmd>\" {0} <value>",
                                   w, value);
            }
            // Reached only while an item is open, that is after `on_item` has run at least once;
            // the callbacks count on this when they use the last entry of their list. A text
            // returned by the callback ends the walk as its refusal.
            if (auto r = on_flag(w, value)) return r;
        } else {
            attached = false;
        }
    }
    return std::nullopt;
}

// A positive count of `word`: at some occurrence, optional spaces preceded by a number above 0.
bool ev_positive_count(std::string_view text, std::string_view word) {
    // Every occurrence is tried, so "0 passed" followed later by "3 passed" counts as positive.
    // For "10 passed" the walk goes back over the space, collects "10" and finds a digit other
    // than 0. "0 passed" holds only zeros, and "all passed" has no digits at all, so both move on
    // to the next occurrence. Looking at the digits instead of converting them means a very long
    // number cannot overflow.
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        size_t p = at;
        while (p > 0 && text[p - 1] == ' ') --p;
        size_t digits_end = p;
        while (p > 0 && text[p - 1] >= '0' && text[p - 1] <= '9') --p;
        if (p == digits_end) continue;
        std::string_view digits = text.substr(p, digits_end - p);
        if (digits.find_first_not_of('0') != std::string_view::npos) return true;
    }
    return false;
}

bool ev_starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return s.starts_with(p); });
}
bool ev_contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts, [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// Added to both refusals that follow a match of `evidence_failure_kind`, whether or not the item
// carried an expectation. It is inserted as a format argument, so braces in it would be printed as
// they stand.
constexpr std::string_view kEvHarnessNote =
    "⚠ This says nothing about the fix — the harness itself never ran, so the result is UNKNOWN, not FAILED. "
    "`--force` is the wrong tool here: it records the close as closed-WITHOUT-verifying, and forcing past this one is "
    "how forcing past a REAL failure becomes routine.\n"
    "  RETRY — a concurrent `tarn`, a peer's rebase or a `git checkout` rewrites the very tree a verify-cmd is "
    "compiling, and cargo reports that as a compile error in your code (#0419) — or fix the harness and run it "
    "again.\n"
    "  ⚠ If it keeps happening, a retry is the wrong tool too: in a checkout several sessions share, HEAD moves every "
    "few minutes and \"once the tree is quiet\" is not a state that arrives (#0668). Run the verify where nobody else "
    "moves it — your own crew worktree, or `git worktree add <dir> <sha>` on the commit you are closing against.";

std::string ev_proves_nothing(std::string_view item, std::string_view note, std::string_view output) {
    return fmt::format("--evidence `{}` proves nothing — it {}\n{}", item, note, output);
}

// The order of the tests is the rule to keep. An existing path, a text with a substitution and
// prose all leave before `verify_cmd_run`, so moving the run up would execute text that was meant
// to be recorded or refused. Each return sets either the refusal or the pass, never both, and the
// trimmed item is kept in the outcome in either case.
ItemOutcome ev_run_one(const std::string& raw, const Expectations& e, const fs::path& dir) {
    ItemOutcome out;
    out.item = std::string(trim(raw));
    const std::string& item = out.item;
    auto refuse = [&](std::string text) {
        out.refusal = std::move(text);
        return out;
    };
    auto pass = [&](EvidenceItem it) {
        out.pass = std::move(it);
        return out;
    };
    if (item.empty()) return refuse("an empty --evidence item proves nothing");

    std::error_code ec;
    // A relative item is looked up under `dir`, the same directory the command would run in, and
    // not under the current directory of the process.
    const fs::path as_path = fs::path(item).is_absolute() ? fs::path(item) : dir / item;
    if (fs::exists(as_path, ec)) {
        if (!e.empty())
            return refuse(fmt::format(
                "--evidence `{}` names a file that EXISTS, so nothing ran — there is no output and no exit code for "
                "`{}` to be checked against. An expectation belongs on the COMMAND that produces or inspects the "
                "file; cite that command as its own --evidence item.",
                item, expectations_describe(e)));
        // A directory or other special file is recorded with 0 bytes. When the size cannot be
        // read, std::filesystem::file_size returns the largest value of its type and sets `ec`,
        // which is why `ec` is tested once more before the number is stored.
        const uint64_t bytes = fs::is_regular_file(as_path, ec) ? fs::file_size(as_path, ec) : 0;
        return pass({EvidenceItem::Artifact{as_path.string(), ec ? 0 : bytes}});
    }
    if (auto token = shell_substitution(item)) {
        // Without an expectation the text is kept as Cited, which counts as a pass although
        // nothing ran; the later texts say so openly. With an expectation there is no output to
        // compare, so the item is refused instead.
        if (e.empty()) {
            print_err(fmt::format("  --evidence `{}` was NOT run: it contains `{}`, which a shell would have expanded "
                                  "or executed. Recorded verbatim instead. If it is prose, that is where it belongs; "
                                  "if it is a command, cite it without substitution.\n",
                                  item, *token));
            return pass({EvidenceItem::Cited{item, *token}});
        }
        return refuse(fmt::format(
            "--evidence `{}` contains `{}`, so it is recorded VERBATIM and never run (#0503) — and you also asked for "
            "`{}`. An expectation on an item that cannot execute can never hold, so this refuses rather than ignoring "
            "the flag. Rewrite the command without substitution: comparing its output to a literal is exactly what "
            "--expect-output / --expect-contains / --expect-exit are for.",
            item, *token, expectations_describe(e)));
    }
    if (auto reason = evidence_prose_reason(item, dir))
        return refuse(fmt::format("--evidence `{}` is PROSE, not a command: {}", item, *reason));

    const VerifyRun run = verify_cmd_run(item, dir);
    const std::string& o = run.output;
    // Shared by the succeeding and the failing path: the text alternative of the check becomes the
    // refusal and the item alternative becomes the pass.
    auto judged = [&](std::optional<int32_t> code) {
        auto r = evidence_expect_check(item, e, o, code);
        if (auto* refusal = std::get_if<std::string>(&r)) return refuse(*refusal);
        return pass(std::get<EvidenceItem>(r));
    };
    if (!run.failed) {
        // Tested before the expectations, because a run that selected no test also exits 0 and
        // would otherwise satisfy `--expect-exit 0`.
        if (auto note = evidence_ran_no_tests(o)) return refuse(ev_proves_nothing(item, *note, o));
        if (e.empty()) return pass({EvidenceItem::Ran{item, o}});
        return judged(0);
    }
    // A failed command is judged only when the expectation can be about a failure: a non-zero exit
    // code, or an expected output that is not blank. A guard cited with `--expect-exit 1` that
    // exits 1 goes on to `judged`. An item with only `--expect-contains` does not enter here and
    // ends in the plain refusal below, even if the text was printed.
    if ((e.exit && *e.exit != 0) || (e.output && !trim(*e.output).empty())) {
        // A missing command makes the shell exit non-zero too. Without this test a mistyped name
        // could satisfy `--expect-exit 127` and be recorded as a guard that refused its input.
        if (auto line = evidence_failure_kind(o))
            return refuse(fmt::format("--evidence `{}` expected `{}`, but it COULD NOT BE RUN — so the non-zero exit is "
                                      "the harness, not the thing under test.\n  matched: {}\n{}\n{}",
                                      item, expectations_describe(e), *line, kEvHarnessNote, o));
        if (auto note = evidence_ran_no_tests(o)) return refuse(ev_proves_nothing(item, *note, o));
        // The real exit code is passed on, so an item with only an expected output can pass with,
        // say, code 3, and that code is recorded with it.
        return judged(run.exit_code);
    }
    // Kept apart from the refusal below so that a run that never started is reported as unknown
    // and not as a failed check.
    if (auto line = evidence_failure_kind(o))
        return refuse(fmt::format("--evidence `{}` COULD NOT BE RUN, so it neither proves nor disproves anything — this "
                                  "is not a verdict on the citation.\n  matched: {}\n{}\n{}",
                                  item, *line, kEvHarnessNote, o));
    return refuse(fmt::format(
        "--evidence `{}` did not pass — it is neither a file that exists nor a command that succeeds here:\n{}", item,
        o));
}

}  // namespace

// Makes the same walk as the two parsers, so entry i here is the item that entry i of the
// expectations belongs to. A refusal of the walk is dropped, and the items read before it are
// returned.
std::vector<std::string> evidence_items_of(std::span<const std::string> words) {
    std::vector<std::string> items;
    (void)ev_walk(words, [&](const std::string& v) { items.push_back(v); },
                  [](std::string_view, std::string_view) { return std::optional<std::string>(); }, true);
    return items;
}

// Gives one entry for each `--evidence`, also for an item without flags, which is what keeps the
// indexes in step with the items. Repeated `--expect-contains` and `--expect-absent` add up and
// must all hold, while a repeated `--expect-output` or `--expect-exit` replaces the earlier value.
// The first refusal discards the whole list.
std::expected<std::vector<Expectations>, std::string> evidence_expectations_parse(std::span<const std::string> words) {
    std::vector<Expectations> out;
    auto refusal = ev_walk(
        words, [&](const std::string&) { out.emplace_back(); },
        [&](std::string_view flag, const std::string& value) -> std::optional<std::string> {
            // The last entry is the open item, and it exists because the walk reports a flag only
            // after an item. A `--bears-on` arrives here as well, matches none of the comparisons
            // and changes nothing.
            Expectations& e = out.back();
            if (flag == "--expect-contains") e.contains.push_back(value);
            else if (flag == "--expect-absent") e.absent.push_back(value);
            else if (flag == "--expect-output") e.output = value;
            else if (flag == "--expect-exit") {
                auto code = ev_parse_i32(value);
                if (!code)
                    return fmt::format("--expect-exit {0}: `{0}` is not an exit code. Pass the number the command is "
                                       "expected to exit with — 0 for a command that must succeed, 1 for a guard that "
                                       "must REFUSE its input.",
                                       value);
                e.exit = *code;
            }
            return std::nullopt;
        },
        false);
    if (refusal) return std::unexpected(*refusal);
    return out;
}

// The result keeps the order of the items, and the same item text cited twice stays two entries.
// An item without the flag has an empty list of numbers. Whether a number matches an existing
// clause is not checked here.
std::expected<std::vector<std::pair<std::string, std::vector<uint64_t>>>, std::string> evidence_bears_on_parse(
    std::span<const std::string> words) {
    std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
    auto refusal = ev_walk(
        words, [&](const std::string& item) { out.push_back({item, {}}); },
        [&](std::string_view flag, const std::string& value) -> std::optional<std::string> {
            // The walk reports the expectation flags of an open item too; they are passed over
            // here.
            if (flag != "--bears-on") return std::nullopt;
            for (const auto& part : split(value, ',')) {
                const std::string_view p = trim(part);
                // Empty parts are skipped, so "1,,3" and "1, 3," both give 1 and 3. Repeating the
                // flag on one item appends to the same list.
                if (p.empty()) continue;
                auto n = parse_u64_decimal(p);
                if (!n)
                    return fmt::format("--bears-on {}: `{}` is not a clause number. Pass the 1-based number(s) of the "
                                       "criterion clause(s), comma-separated.",
                                       value, p);
                out.back().second.push_back(*n);
            }
            return std::nullopt;
        },
        true);
    if (refusal) return std::unexpected(*refusal);
    return out;
}

// Used in refusals and stored with an asserted item, so both show the same wording. An exit code
// of 1 and the contained text "denied" give: exit == 1 and output contains "denied".
std::string expectations_describe(const Expectations& e) {
    std::vector<std::string> parts;
    if (e.exit) parts.push_back(fmt::format("exit == {}", *e.exit));
    if (e.output) parts.push_back("output == " + debug_quoted(*e.output));
    for (const auto& c : e.contains) parts.push_back("output contains " + debug_quoted(c));
    for (const auto& a : e.absent) parts.push_back("output does NOT contain " + debug_quoted(a));
    if (parts.empty()) return "nothing";
    return fmt::format("{}", fmt::join(parts, " and "));
}

std::variant<EvidenceItem, std::string> evidence_expect_check(std::string_view item, const Expectations& e,
                                                               std::string_view output, std::optional<int32_t> exit) {
    // Holds the first mismatch. The tests go in the order exit code, whole output, contained
    // texts, absent texts, and each is skipped once this is set, so a refusal names a single
    // cause.
    std::optional<std::string> m;
    const std::string_view out = trim(output);
    if (e.exit) {
        // An exit code that was asked for but never came counts as a mismatch; skipping the
        // comparison would let a killed command pass.
        if (!exit)
            m = fmt::format("--expect-exit {}, but the command never returned an exit code — it was killed by a "
                            "signal, or could not be started. There is nothing to compare, so this is NOT recorded as "
                            "satisfied.",
                            *e.exit);
        else if (*exit != *e.exit)
            m = fmt::format("--expect-exit {}, but the command exited {}", *e.exit, *exit);
    }
    // Both sides are trimmed, so a printed "4" with a line break after it meets an expected "4".
    // The contained and absent texts are searched in the untrimmed output instead, where spaces
    // and line breaks count.
    if (!m && e.output && out != trim(*e.output)) {
        const std::string_view want = trim(*e.output);
        m = fmt::format("--expect-output {}, but it printed {}.{}", debug_quoted(*e.output), debug_quoted(out),
                        out.find(want) != std::string_view::npos
                            ? " The expected text IS in the output but is not the whole of it — --expect-contains is "
                              "the flag for that."
                            : "");
    }
    if (!m)
        for (const auto& c : e.contains)
            if (output.find(c) == std::string_view::npos) {
                m = fmt::format("--expect-contains {}, but it is not in the output", debug_quoted(c));
                break;
            }
    // Has to stand before the search for absent texts, because in an empty output that search
    // finds nothing and every such expectation would hold. Output made of blanks alone counts as
    // empty here, since `out` is trimmed.
    if (!m && !e.absent.empty() && out.empty()) {
        std::vector<std::string> quoted;
        for (const auto& a : e.absent) quoted.push_back(debug_quoted(a));
        m = fmt::format("--expect-absent {}, but the command printed NOTHING — and nothing contains nothing, so this "
                        "would have passed without proving a thing. An empty read, a deleted file and a mistyped path "
                        "all print nothing and all look exactly like the text being gone. Cite a command that PRINTS "
                        "the thing you are asserting about (`git show <rev>:<path>`, `cat <file>`), not one that "
                        "searches it.",
                        fmt::join(quoted, ", "));
    }
    if (!m)
        for (const auto& a : e.absent)
            if (output.find(a) != std::string_view::npos) {
                m = fmt::format("--expect-absent {}, but it IS in the output — the claim this close says was retired "
                                "is still there.",
                                debug_quoted(a));
                break;
            }
    if (m)
        return fmt::format("--evidence `{}` RAN, and the expectation carried with it was REFUTED — {}\nIt is reported "
                           "as a FAILED evidence item and not as a pass that printed something nobody read; that "
                           "distinction is the whole of #0848. Fix the thing, fix the expectation, or drop it — "
                           "`--force` still closes, and records the refutation.\noutput:\n{}",
                           item, *m, output);
    // The description and the exit code travel with the item, so the block written later can tell
    // what was held without the expectations at hand.
    return EvidenceItem{EvidenceItem::Asserted{std::string(item), std::string(output), expectations_describe(e), exit}};
}

// Runs the items one after another, and a refusal does not stop the rest, so outcome i belongs to
// item i and the failures can be reported together. When the list of expectations is shorter, the
// items beyond its end are run with none.
std::vector<ItemOutcome> evidence_items_run(const std::vector<std::string>& items,
                                            const std::vector<Expectations>& expectations, const fs::path& dir) {
    std::vector<ItemOutcome> out;
    const Expectations none;
    for (size_t i = 0; i < items.size(); ++i)
        out.push_back(ev_run_one(items[i], i < expectations.size() ? expectations[i] : none, dir));
    return out;
}

std::optional<std::string> evidence_ran_no_tests(std::string_view output) {
    const std::string low = to_lower_ascii(output);
    // One positive count clears the whole output. A cargo run prints a result line for each test
    // binary, and several of them may say "0 passed; 0 failed" while another binary ran the
    // selected test.
    if (ev_positive_count(low, "passed")) return std::nullopt;
    auto note = [](std::string_view p, bool cargo) {
        return fmt::format(
            "RAN and exited 0, but its output says it selected NOTHING to check (\"{}\", and no passing test anywhere "
            "in the output). A filter that matches no test exits 0 and prints `ok`, so this is a green that could not "
            "have gone red — it would pass with the fix deleted.\n{}",
            p,
            cargo ? "⚠ cargo's filter is a SUBSTRING of the FULL test path, and a unit test in a `tests` module is "
                    "`tarnkit::<module>::tests::<name>` — a filter written `<module>::<name>`, which is how a human "
                    "says it, matches nothing."
                  : "⚠ vitest's `-t` matches a test's NAME, not an issue id and not a file: `-t '#0376'` selects "
                    "nothing unless some `it(...)` literally contains `#0376`, and a run that selects nothing SKIPS "
                    "the whole file and exits 0. Filter on words the test name actually has, or drop `-t` and name "
                    "the file.");
    };
    // The phrases are searched in the lowered text, so they must be written in lower case and with
    // exactly the spaces the tool prints.
    for (std::string_view phrase : {"0 passed; 0 failed", "0 passed, 0 failed", "no tests found", "no test files found",
                                    "no tests ran", "0 tests", "tests 0 passed", "test files  0 passed"}) {
        // The character before a match must not be a digit: "10 tests" contains "0 tests", but the
        // 1 before it shows that it is the tail of a larger number. The search then goes on,
        // because a real "0 tests" may follow.
        for (size_t at = low.find(phrase); at != std::string::npos; at = low.find(phrase, at + 1))
            if (at == 0 || !(low[at - 1] >= '0' && low[at - 1] <= '9')) return note(phrase, true);
    }
    // The second pass finds runs that skipped everything they saw. "Tests  3 skipped (3)" becomes
    // a line starting with "tests " that holds a positive count of "skipped", so the line is
    // quoted in the note. Only lines with a summary prefix are looked at; a program that prints "2
    // ignored" in the middle of ordinary text is not taken for a test summary.
    for (const auto& raw : split(low, '\n')) {
        const std::string_view line = trim(raw);
        if (!ev_starts_with_any(line, {"test result:", "tests ", "tests:", "test files ", "test suites:"})) continue;
        for (std::string_view w : {"skipped", "todo", "ignored", "filtered out", "deselected"})
            if (ev_positive_count(line, w)) return note(line, false);
    }
    return std::nullopt;
}

// Answers with the line that shows the command never got to its work, trimmed but in its original
// case so that it can be quoted. Nothing means that no such line was recognised, not that the
// command worked.
std::optional<std::string> evidence_failure_kind(std::string_view output) {
    // If a test passed, the harness did run, and an error line in that output may have been
    // printed by a test.
    if (ev_positive_count(to_lower_ascii(output), "passed")) return std::nullopt;
    for (const auto& raw : split(output, '\n')) {
        const std::string_view line = trim(raw);
        const std::string low = to_lower_ascii(line);
        // The patterns must stand at the start of a line, so a message that quotes one further
        // along does not match. A shell prefix alone is not enough and needs one of the three
        // causes as well: "sh: foo: command not found" matches, "bash: warning: something" does
        // not.
        if (ev_starts_with_any(low, {"error: could not compile", "error: linking with", "error: failed to load manifest",
                                     "error: could not find `cargo.toml`", "error: cannot find module",
                                     "error [err_module_not_found]", "(could not run verify-cmd:"}) ||
            (ev_starts_with_any(low, {"sh:", "/bin/sh:", "bash:", "zsh:"}) &&
             ev_contains_any(low, {"command not found", "no such file or directory", "permission denied"})))
            return std::string(line);
    }
    return std::nullopt;
}

std::optional<std::string> evidence_shell_syntax_error(std::string_view output) {
    if (ev_positive_count(to_lower_ascii(output), "passed")) return std::nullopt;
    for (const auto& raw : split(output, '\n')) {
        const std::string_view line = trim(raw);
        const std::string low = to_lower_ascii(line);
        if (ev_starts_with_any(low, {"sh:", "/bin/sh:", "bash:", "zsh:", "dash:"}) &&
            ev_contains_any(low, {"syntax error", "unexpected token", "unexpected end of file", "unterminated",
                                  "parse error"}))
            return std::string(line);
    }
    return std::nullopt;
}

// Returns the first piece of the text that a shell would expand, or nothing. For `echo 'a $b' \$c
// $HOME` the quoted part is jumped over, the escaped dollar is skipped and the answer is "$HOME".
std::optional<std::string> shell_substitution(std::string_view s) {
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Inside single quotes the shell expands nothing, so the scan jumps to the closing quote.
        // Without a closing quote the search ends there with nothing found.
        if (c == '\'') {
            const size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            i = close;
        } else if (c == '\\') {
            // Steps over the escaped character, so a dollar or backtick after a backslash is not
            // reported. Double quotes have no branch of their own because the shell still expands
            // inside them.
            ++i;
        } else if (c == '`') {
            return std::string("`");
        } else if (c == '$' && i + 1 < s.size()) {
            // The piece returned is what the messages quote: `$(date)` gives "$(", `$HOME/x` gives
            // "$HOME" and `$?` gives "$?". A dollar followed by something else, such as the
            // closing quote in `grep "end$"`, is an ordinary character and the scan goes on. The
            // size test above keeps a dollar at the very end from reading past the text.
            const char n = s[i + 1];
            if (n == '(' || n == '{') return std::string(s.substr(i, 2));
            if (word_char(n)) {
                size_t end = i + 1;
                while (end < s.size() && word_char(s[end])) ++end;
                return std::string(s.substr(i, end - i));
            }
            if (std::string_view("@*?#!$").find(n) != std::string_view::npos) return std::string(s.substr(i, 2));
        }
    }
    return std::nullopt;
}

// Collects the plain counts in a text, sorted and without duplicates. "fixed 12 of 12 in #40, 3x
// on 2024-05-01, 7." gives 7 and 12: the punctuation around 7 is stripped, #40 starts with a hash,
// 3x is not all digits and the date contains dashes.
std::vector<uint64_t> text_numbers(std::string_view text) {
    std::vector<uint64_t> out;
    for (const auto& word : split_whitespace(text)) {
        // The hash is kept while punctuation is stripped, because the test below needs it to
        // recognise a reference and drop it.
        auto keep = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '#'; };
        size_t b = 0, e = word.size();
        while (b < e && !keep(word[b])) ++b;
        while (e > b && !keep(word[e - 1])) --e;
        const std::string_view w = std::string_view(word).substr(b, e - b);
        if (w.empty() || w.front() == '#' || w.find_first_of("-/:") != std::string_view::npos) continue;
        auto n = parse_u64_decimal(w);
        if (!n || w.find_first_not_of("0123456789") != std::string_view::npos) continue;
        // 0, 1 and the numbers from 1990 to 2100 are dropped even when they stand alone, so a
        // caller never sees them in the result.
        if (*n < 2 || (*n >= 1990 && *n <= 2100)) continue;
        out.push_back(*n);
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// An answer means that the item must not reach the shell. `ev_run_one` asks before running, and
// `evidence_failure_note` asks again to tell whether an item ran, so the answer should depend on
// nothing but the item and the directory.
std::optional<std::string> evidence_prose_reason(std::string_view item, const fs::path& dir) {
    if (item.find('\n') != std::string_view::npos)
        return std::string("it spans more than one line, so at most its first line could be the command — join the "
                           "steps with `&&` if you really meant a script");
    // This call answers with something only when it objects to the item; an empty answer is what
    // lets the item through.
    if (!verify_cmd_runnable(item, dir)) return std::nullopt;
    const auto words = split_whitespace(item);
    return fmt::format(
        "its first word `{}` is not a command in {} — and an --evidence item is HANDED TO A SHELL, so a sentence that "
        "happens to be valid shell would have executed with your privileges before anything could tell you it was "
        "prose. A written account belongs on the issue as a comment (`tarn issue comment <id> --record \"<the "
        "account>\"`), which records it durably and runs nothing",
        words.empty() ? std::string() : words.front(), dir.string());
}

// Returns a warning to append to the block of an item whose command reads a git ref, or an empty
// text, so callers can add it without a test. Only the wording of the command is looked at and
// nothing is run, so it is a guess from the shape of the words.
std::string tree_independent_note(std::string_view command) {
    const auto words = split_whitespace(command);
    auto unquoted = [](std::string_view w) {
        while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
        while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
        return w;
    };
    // Without a git word there is no ref to speak of, and a word such as `host:dir/file` would be
    // mistaken for one. Surrounding quotes are stripped first, and a full path such as
    // `/usr/bin/git` counts too.
    if (!std::ranges::any_of(words, [&](const std::string& w) {
            auto u = unquoted(w);
            return u == "git" || u.ends_with("/git");
        }))
        return {};
    auto allowed = [](std::string_view s) {
        return std::ranges::all_of(s, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._/-~^").find(c) != std::string_view::npos;
        });
    };
    for (const auto& w : words) {
        if (w.starts_with('-') || w.find("://") != std::string::npos || w.find_first_of("\"'") != std::string::npos)
            continue;
        // Splits at the first colon. `git show main:src/a.cpp` yields "main" and "src/a.cpp" and
        // is reported. A second colon, characters outside the allowed set, or a left side that
        // starts like a path rule the word out.
        const size_t colon = w.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view r = std::string_view(w).substr(0, colon), p = std::string_view(w).substr(colon + 1);
        if (r.empty() || p.empty() || p.find(':') != std::string_view::npos) continue;
        if (!allowed(r) || !allowed(p) || r.front() == '.' || r.front() == '/') continue;
        // The right side must contain a slash or a dot to count as a path, so `HEAD:Makefile` gets
        // no note.
        if (p.find_first_of("/.") == std::string_view::npos) continue;
        return fmt::format(
            "\n\n⚠ TREE-INDEPENDENT BY CONSTRUCTION (#0901): this command names `{}`, so it read that REF and not the "
            "tree it happened to run in — it would have given the same answer in any checkout, including one that "
            "predates this issue's fix. That is what makes it immune to the staleness gate, and also what makes it "
            "SILENT about this branch: it shows the ref carries what was asserted, NOT that this issue's fix is what "
            "put it there. Evidence that ran in a tree carrying the fix says the second thing; this does not.",
            w);
    }
    return {};
}

// Builds the text that goes onto the issue. Each kind of item opens with different words, so a
// reader can tell a file that was only found and a text that was only recorded from a command that
// ran.
std::string evidence_item_block(const EvidenceItem& item) {
    if (auto* a = std::get_if<EvidenceItem::Artifact>(&item.v)) return fmt::format("Artifact: `{}` — {} bytes", a->path, a->bytes);
    if (auto* r = std::get_if<EvidenceItem::Ran>(&item.v)) {
        const std::string n = tree_independent_note(r->command);
        // A command without output gets its own form, which avoids an empty line inside the fence
        // and says outright that nothing was printed.
        if (r->output.empty()) return fmt::format("Ran, exit 0 (no output):\n\n```\n$ {}\n```{}", r->command, n);
        return fmt::format("Ran, exit 0:\n\n```\n$ {}\n{}\n```{}", r->command, r->output, n);
    }
    if (auto* c = std::get_if<EvidenceItem::Cited>(&item.v))
        return fmt::format("Cited, NOT RUN — it contains `{}`, which a shell would have expanded or executed, so it "
                           "was recorded instead of run:\n\n```\n{}\n```",
                           c->token, c->text);
    // Asserted is what remains after the three tests above. Another alternative added to the
    // variant needs its own branch before this line, because std::get throws when a different one
    // is held.
    const auto& s = std::get<EvidenceItem::Asserted>(item.v);
    return fmt::format("Ran and ASSERTED — {} HELD{}:\n\n```\n$ {}\n{}\n```{}", s.asserted,
                       s.exit_code ? fmt::format(" (exit {})", *s.exit_code) : std::string(), s.command, s.output,
                       tree_independent_note(s.command));
}

std::string evidence_summary(const std::vector<EvidenceItem>& items) {
    size_t asserted = 0, files = 0, cited = 0;
    // Counts by exit code, yet only 0 occurs, because `ev_run_one` makes a Ran item only from a
    // command that succeeded. A command with an expectation ends as Asserted and is counted there.
    std::map<int32_t, size_t> ran;
    for (const auto& it : items) {
        if (std::holds_alternative<EvidenceItem::Asserted>(it.v)) ++asserted;
        else if (std::holds_alternative<EvidenceItem::Artifact>(it.v)) ++files;
        else if (std::holds_alternative<EvidenceItem::Cited>(it.v)) ++cited;
        else ++ran[0];
    }
    // Kinds with a count of zero are left out. Two asserted items and one file give "2 RUN and
    // ASSERTED, 1 file(s) cited, asserted nothing".
    std::vector<std::string> parts;
    if (asserted) parts.push_back(fmt::format("{} RUN and ASSERTED", asserted));
    for (const auto& [code, n] : ran) parts.push_back(fmt::format("{} ran with `exit == {}` ENFORCED but output unchecked", n, code));
    if (files) parts.push_back(fmt::format("{} file(s) cited, asserted nothing", files));
    if (cited) parts.push_back(fmt::format("{} recorded verbatim, NOT run, asserted nothing", cited));
    if (parts.empty()) return "nothing resolved";
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string evidence_checked_line(std::string_view id, std::string_view tree_line, const std::vector<EvidenceItem>& items) {
    std::string text = fmt::format("#{}: {} evidence item(s) checked in {} — {}", id, items.size(), tree_line,
                                   evidence_summary(items));
    const bool any_asserted = std::ranges::any_of(
        items, [](const EvidenceItem& i) { return std::holds_alternative<EvidenceItem::Asserted>(i.v); });
    const bool any_ran =
        std::ranges::any_of(items, [](const EvidenceItem& i) { return std::holds_alternative<EvidenceItem::Ran>(i.v); });
    // The warning is about the list as a whole: a single asserted item drops it, even when others
    // ran with their output unchecked. A list of only files and cited texts does not get it
    // either, since no exit code was enforced there.
    if (!any_asserted && any_ran)
        text += "\n⚠ `exit == 0` WAS enforced on every item that ran, so one that reports its finding by EXITING — "
                "`set -e`, an explicit `exit 1`, a test runner — has already been held to it, and a failure would have "
                "refused this close. What was NOT checked is what they PRINTED: for an item whose exit code is the same "
                "whatever it finds — `cat`, `echo`, `git log`, `grep -c` — printing 0 and printing 4 both record as a "
                "pass (#0848, #0858). --expect-output / --expect-contains / --expect-absent / --expect-exit compare the "
                "output; they attach to the item before them, like --bears-on.";
    return text;
}

// Shared by both forms of `evidence_failures_refusal`. The id is used twice, so both commands
// shown can be copied as they stand.
std::string evidence_naming_hint(std::string_view id) {
    return fmt::format(
        "  tarn issue close {0} --evidence \"<a command that proves it, run here>\" \\\n"
        "                       [--evidence \"<a path to a screenshot/report that exists>\"]\n"
        "Each item is RUN (or, if it names a file that exists, recorded with its size); the command and its output "
        "are written onto the issue. Prose is not evidence and is REFUSED BEFORE the shell sees it (#0573) — a "
        "written account is a COMMENT, not a check:\n  tarn issue comment {0} --record \"<a written account of the "
        "fix>\"\n`--force` still closes, loudly and on the record.",
        id);
}

// Takes pairs of item and refusal, already filtered to the failures, in the order they should be
// shown.
std::string evidence_failures_refusal(std::string_view id, const std::vector<std::pair<std::string, std::string>>& fails,
                                      std::string_view tree_line) {
    const std::string hint = evidence_naming_hint(id);
    // A lone refusal from `ev_run_one` is printed by itself, without a heading or the item on a
    // line of its own. From two on, each refusal stands under its item, and the tree and the hint
    // follow once at the end.
    if (fails.size() == 1)
        return fmt::format("Refusing to close #{}: {}\n  tried in {}\n{}", id, fails[0].second, tree_line, hint);
    std::string text = fmt::format(
        "Refusing to close #{}: {} --evidence item(s) did not pass. ALL of them RAN before this refusal — stopping at "
        "the first discarded outcomes that had already been paid for, not work it saved (#1054).\n",
        id, fails.size());
    for (const auto& [item, refusal] : fails) text += fmt::format("\n  ✗ {}\n    {}\n", item, refusal);
    return text + fmt::format("  tried in {}\n{}", tree_line, hint);
}

// Counts the commits the base has and the tree's HEAD lacks; commits only the tree has do not
// count, so a branch that is ahead gives 0. Nothing means the distance could not be measured,
// which callers must keep apart from 0. No fetch is made, so the remote branch is taken as this
// repository last saw it.
std::optional<std::pair<uint64_t, std::string>> tree_behind_base(const fs::path& tree, std::string_view base) {
    std::optional<std::string> ref;
    // The remote branch is tried first because the local one may itself be behind. The ref that
    // was used is returned with the count, so the messages name what was really compared.
    for (std::string candidate : {"origin/" + std::string(base), std::string(base)}) {
        // git would read a name that starts with a dash as an option. Only the second candidate
        // can have that form, as the first always starts with "origin/".
        if (candidate.starts_with('-')) continue;
        // The suffix makes git resolve the name down to a commit, so an annotated tag works and a
        // name that leads to something else fails here rather than in the count.
        if (crew::git_quiet(tree, {"rev-parse", "--verify", "--quiet", candidate + "^{commit}"})) {
            ref = candidate;
            break;
        }
    }
    if (!ref) return std::nullopt;
    auto count = crew::git_quiet(tree, {"rev-list", "--count", "HEAD.." + *ref});
    if (!count) return std::nullopt;
    auto n = parse_u64_decimal(trim(*count));
    if (!n) return std::nullopt;
    return std::pair{*n, *ref};
}

// Decides before any evidence runs whether this tree may answer for the fix. The cases go from
// declared independent, over not measurable and up to date, to behind; only the last one looks at
// `force`. The third value is filled for a forced close alone and holds a text worded to stand
// above the evidence.
Staleness evidence_staleness_gate(std::string_view id, const fs::path& tree, std::string_view label,
                                  std::string_view base, bool force, bool live) {
    // The declaration is taken at its word and the distance is not measured. It also comes before
    // `force`, so a close with both is reported as Info and leaves no staleness text.
    if (live)
        return {Staleness::Info,
                fmt::format("#{}: the --evidence runs in {} and was declared tree-independent (`--evidence-env live`), "
                            "so its distance from `{}` is not being gated on (#0901).",
                            id, label, base),
                {}};
    auto behind = tree_behind_base(tree, base);
    // A base that does not resolve does not stop the close, because that would block every
    // repository without such a ref; the notice says that the distance is unknown.
    if (!behind)
        return {Staleness::Info,
                fmt::format("#{}: the --evidence runs in {} — ⚠ its distance from `{}` could NOT be measured (that ref "
                            "does not resolve there), so nothing below rules out an answer from a tree that predates "
                            "the fix (#0901).",
                            id, label, base),
                {}};
    const auto& [n, ref] = *behind;
    if (n == 0) return {Staleness::Info, fmt::format("#{}: the --evidence runs in {} — up to date with `{}` (#0901).", id, label, ref), {}};
    // With 3 commits missing and `force` given, the notice and the text for the record both name
    // the 3 commits and the ref. The first is worded for a run still to come, the second for one
    // that has taken place.
    if (force)
        return {Staleness::StaleForced,
                fmt::format("⚠ #{0}: the --evidence is running in {1}, which is {2} commit(s) behind `{3}`, and --force was "
                            "given. A pass here is a pass in a tree that PREDATES whatever landed in those {2} "
                            "commit(s); it is recorded as such on the issue (#0901).",
                            id, label, n, ref),
                fmt::format("⚠ EVIDENCE RAN IN A STALE TREE (#0901) — the evidence below ran in {0}, which was {1} "
                            "commit(s) behind `{2}` at close time, and --force was given. Whatever it proves, it proves "
                            "about a tree that does NOT carry those {1} commit(s) — read every verdict here as "
                            "answering for the older tree, not for `{2}`.",
                            label, n, ref)};
    // Built with the distance and the resolved ref, so the repairs shown name the ref that was
    // measured, such as origin/main, and not the bare base. The third value stays empty, as there
    // is no override to record.
    return {Staleness::Refused,
            fmt::format(
                "Refusing to close #{0}: the --evidence is about to run in {1}, which is {2} commit(s) behind `{3}` — so "
                "it would answer for a tree that PREDATES whatever landed in those {2} commit(s), and this close is "
                "claiming the fix is one of them. A grep for a fix that HAS landed returns 0 there, and 0 is "
                "indistinguishable from the fix not existing.\nTwo repairs, best first:\n  1. `tarn issue close {0} "
                "--branch <branch>` — a RECORDED fix branch is what lets the close find a tree that carries the fix and "
                "run the evidence THERE, instead of here. This is the one most closes want and the one nothing tells you "
                "about until a refusal does, which is why it is first (#0901).\n     ⚠ Name the branch THE FIX IS ON, "
                "not the base. The tree is found by searching `git worktree list` for one checked out on that branch — "
                "so `--branch {3}` finds only this tree, the stale one, and you land right back here. Your current "
                "directory is NOT consulted: running this close from a worktree that carries the fix does nothing by "
                "itself.\n     ⚠ AND IF THE FIX LANDED ON `{3}` ITSELF there is no separate branch to name, so this "
                "repair cannot apply at all — go to 2, or advance this tree.\n  2. `--evidence-env live`, with each "
                "item pointed at the REF instead of a working tree — `git grep <pattern> {3} -- <paths>`, or `git show "
                "{3}:<path> | grep -c <pattern>`. Such an item answers for the LANDED state whichever tree runs it.\n  "
                "   ⚠ THE FLAG IS THE PART THAT MATTERS: writing ref-based items WITHOUT `--evidence-env live` changes "
                "nothing and you get this same refusal, because this check gates on the DECLARATION and never inspects "
                "your items. That is deliberate (#0635) — tree-independence is the closer's claim, not something "
                "measured — but it does mean the two halves are useless apart.\n     ⚠ And the declaration buys less "
                "than repair 1: such an item is tree-INDEPENDENT, so it proves the ref carries the pattern, NOT that "
                "THIS issue's fix is what put it there.\n⚠ Do NOT instead loosen the --expect-* flags until this "
                "passes: the weakest evidence that passes in a {2}-behind tree is evidence that proves nothing anywhere, "
                "which is the failure this gate exists to prevent (#0901).\n--force closes anyway and records the "
                "staleness ON the issue, so the override stays readable later.",
                id, label, n, ref),
            {}};
}

// A suffix for a failed check. It is empty when the tree is up to date and also when the distance
// is unknown, so it speaks up only with a measured number of missing commits.
std::string tree_not_fix_note(const fs::path& tree, std::string_view base) {
    auto behind = tree_behind_base(tree, base);
    if (!behind || behind->first == 0) return {};
    return fmt::format(
        "\n⚠ THIS MAY BE THE TREE, NOT THE FIX: it ran {0} commit(s) behind `{1}`, so a fix that landed in those {0} "
        "commit(s) is not present here and the command failed for that reason rather than for this issue's. Settle it "
        "against the base before believing this refusal — e.g. `git grep <pattern> {1} -- <paths>`, or run it in a "
        "tree that carries the fix — and if it passes there, close with --force citing that as evidence (#0776).",
        behind->first, behind->second);
}

// Runs the items itself and returns their blocks with a code: 0 when at least one pass was really
// executed, 1 when something ran but no executed item passed, 2 when nothing ran. One success is
// enough for 0, even beside failures, whose blocks are still in the text.
std::pair<std::string, int> evidence_failure_note(const std::vector<std::string>& items,
                                                  const std::vector<Expectations>& expectations, const fs::path& dir) {
    const auto outcomes = evidence_items_run(items, expectations, dir);
    std::vector<std::string> blocks;
    bool passed = false, really_ran = false;
    for (const auto& o : outcomes) {
        if (o.pass) {
            // A pass alone is not enough, since a text recorded without running passes as well;
            // `executed` makes the difference.
            passed = passed || o.pass->executed();
            blocks.push_back(evidence_item_block(*o.pass));
            continue;
        }
        std::error_code ec;
        const fs::path as_path = fs::path(o.item).is_absolute() ? fs::path(o.item) : dir / o.item;
        // An outcome does not say why it was refused, so this repeats the tests that make
        // `ev_run_one` leave before the run: empty item, prose, existing path, substitution. A new
        // early exit there needs its counterpart here, or an item that never ran would be recorded
        // as one that ran and failed.
        const bool ran = !o.item.empty() && !evidence_prose_reason(o.item, dir) && !fs::exists(as_path, ec) &&
                         !shell_substitution(o.item);
        really_ran = really_ran || ran;
        blocks.push_back(fmt::format("{}\n\n```\n$ {}\n```\n\n{}",
                                     ran ? "⚠ EVIDENCE RAN AND FAILED (--force)" : "⚠ EVIDENCE CITED BUT NOT RUN", o.item,
                                     o.refusal));
    }
    // A failing command next to a line of prose gives 1, and the line of prose alone gives 2. An
    // empty list also gives 2, with an empty text.
    return {fmt::format("{}", fmt::join(blocks, "\n\n")), passed ? 0 : really_ran ? 1 : 2};
}

// The text recorded on the issue when an earlier verdict stands in for the run; nothing without
// such a verdict, which tells the caller to use the normal wording. `trailing` is appended as it
// is, after a single line break. Whether the verdict fits the tree is not checked here, so it must
// have been settled before the call.
std::optional<std::string> close_on_gate_verdict(std::string_view command, std::string_view tree_line,
                                                 const std::optional<ReusedVerdict>& r, std::string_view trailing) {
    if (!r) return std::nullopt;
    return fmt::format("✓ CLOSED ON A REUSED GATE VERDICT — the verify-cmd was NOT re-run, because the gate's ledger "
                       "already held a verdict for this exact tree.\n\n```\n$ {}\n```\n\nverdict {} from {} — targets "
                       "{}, selection {}; transfer EXACT HOLDS against {}, so the tree judged by that run IS the tree "
                       "this close is about (#0819).\n{}",
                       command, r->verdict, r->from, r->targets, r->selection, tree_line, trailing);
}

// The counterpart of `close_on_gate_verdict` for the person closing: it names the issue and the
// reason, but not the tree line. Both depend on the same optional, so for one close they appear
// together or not at all.
std::optional<std::string> gate_verdict_reuse_notice(std::string_view id, std::string_view reason,
                                                     std::string_view command, const std::optional<ReusedVerdict>& r) {
    if (!r) return std::nullopt;
    return fmt::format("#{}: NOT running this verify-cmd — {}, and the gate's own ledger already judged THIS EXACT "
                       "TREE.\n  $ {}\n  reused: verdict {} from {} — targets {}, selection {}\n  transfer: EXACT HOLDS "
                       "— the tree in hand IS the tree that was judged, which is the only transfer that is sufficient "
                       "on its own.\nThis is the close CONSUMING that verdict, not skipping the gate: re-running it "
                       "could only re-measure the identical tree (#0819).",
                       id, reason, command, r->verdict, r->from, r->targets, r->selection);
}

// Reads a text of the form "ran/all". "12/12" gives true and "11/12" false. "0/0" is false as
// well, because a run without targets proves nothing although the numbers agree. A text without a
// slash or with something other than numbers gives nothing, which is not the same as false.
std::optional<bool> targets_all_ran(std::string_view targets) {
    const size_t slash = targets.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ran = parse_u64_decimal(trim(targets.substr(0, slash)));
    auto all = parse_u64_decimal(trim(targets.substr(slash + 1)));
    if (!ran || !all) return std::nullopt;
    return *ran == *all && *ran > 0;
}

// Splits the commits in two: first those whose subject claims the issue, then the others. Each row
// lands in exactly one list and keeps its place relative to its neighbours. The id is compared as
// text, so it must be written the way `claimed_issue_ids` returns it; "7" and "0007" would not
// match.
std::pair<std::vector<CommitRow>, std::vector<CommitRow>> commits_claiming_issue(const std::vector<CommitRow>& rows,
                                                                                 std::string_view id) {
    std::pair<std::vector<CommitRow>, std::vector<CommitRow>> out;
    for (const auto& row : rows) {
        const auto ids = claimed_issue_ids(row.subject);
        (std::ranges::find(ids, id) != ids.end() ? out.first : out.second).push_back(row);
    }
    return out;
}

// One indented line for each commit without a line break at the end, so an empty list gives an
// empty text and the caller adds its own separators.
std::string commit_lines(const std::vector<CommitRow>& rows) {
    std::vector<std::string> lines;
    for (const auto& row : rows) lines.push_back(fmt::format("  {}  {}", short_sha(row.sha), row.subject));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tarn::issue
