/*
 * Turns the free text of a test run into counts, and those with the exit status into a judgement.
 * `read_test_run` first looks for the TARGETS summary and has `targets_refusal` weigh it, then
 * walks the lines again for result and error lines. Text that does not parse gives absent values
 * or zero counts, not an error. `judge_run` sees only that reading and the exit status, never the
 * text.
 */
#include "crew/gates/testrun.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::crew {

namespace {

std::optional<uint32_t> read_u32(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits: "12x" stops early and 4294967296 overflows, and both give
    // nothing, not a partial number.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

template <class F>
void each_line(std::string_view text, F&& f) {
    // A closing newline adds no empty line: "a\n" calls `f` once, while "a\n\nb" calls it with
    // "a", "" and "b".
    while (!text.empty()) {
        size_t nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

std::optional<uint32_t> number_after(std::string_view line, std::string_view word) {
    size_t at = line.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim_start(line.substr(at + word.size()));
    size_t b = 0;
    while (b < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[b]))) ++b;
    size_t e = b;
    while (e < rest.size() && std::isdigit(static_cast<unsigned char>(rest[e]))) ++e;
    return read_u32(rest.substr(b, e - b));
}

std::optional<TargetsLine> read_targets_line(std::string_view text) {
    std::optional<std::string_view> found;
    each_line(text, [&](std::string_view l) {
        // The first line with both words is the one read; if it then fails to parse, no later line
        // is tried.
        if (!found && l.find("TARGETS") != std::string_view::npos && l.find("reported") != std::string_view::npos)
            found = l;
    });
    if (!found) return std::nullopt;
    const std::string_view line = *found;
    std::string_view after = trim_start(line.substr(line.find("TARGETS") + 7));
    size_t slash = after.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto reported = read_u32(trim(after.substr(0, slash)));
    std::string_view tail = trim_start(after.substr(slash + 1));
    // "TARGETS 3/5 reported · PASSED 40 · FAILED 0" splits at the slash into 3 and 5, where the
    // blank ends the total, and reads as {3, 5, 40, 0}.
    auto total = read_u32(tail.substr(0, tail.find_first_of(" \t\r")));
    auto passed = number_after(line, "PASSED");
    auto failed = number_after(line, "FAILED");
    if (!reported || !total || !passed || !failed) return std::nullopt;
    return TargetsLine{*reported, *total, *passed, *failed};
}

std::optional<std::string> targets_refusal(const TargetsLine& t) {
    // Failures are told first, so 3 of 5 targets with 2 failed tests is refused for the failures
    // and not for the missing targets.
    if (t.failed > 0) return fmt::format("{} test(s) FAILED — nothing to land", t.failed);
    if (t.passed > 0 && t.total > 0 && t.reported == t.total) return std::nullopt;
    if (t.passed == 0 || t.total == 0)
        return "the gate reported no verdict at all — it was killed, or it never compiled. An absent result is not a "
               "pass.";
    return fmt::format("only {} of {} TARGETS reported. cargo is fail-fast ACROSS TARGETS, so the ones behind the stop "
                       "never ran and appear nowhere in the output — a skip here reads exactly like a pass (#0303).",
                       t.reported, t.total);
}

TestRunReading read_test_run(std::string_view text) {
    TestRunReading r;
    if (auto t = read_targets_line(text)) {
        r.has_targets = true;
        r.targets_refused = targets_refusal(*t).has_value();
    }
    each_line(text, [&](std::string_view raw) {
        std::string_view l = trim_start(raw);
        if (l.starts_with("test result:")) {
            ++r.results;
            if (l.find("FAILED") != std::string_view::npos) ++r.failed_results;
        } else if (l.starts_with("error")) {
            ++r.error_lines;
        }
    });
    return r;
}

// The order of the tests is the rule. Exit 0 and 1 settle it whatever the text says; a run killed
// or ended otherwise is still judged when its text shows a failure or a refused summary. Exit 101
// with 3 of 5 targets is thus `Judged`, and with 5 of 5 passing it is `NoVerdict`.
RunJudgement judge_run(std::optional<int> exit, const TestRunReading& r) {
    using K = RunJudgement::Kind;
    if (exit == 0) return {K::AllRan};
    if (exit == 1) return {K::Judged};
    if (r.targets_refused || r.failed_results > 0) return {K::Judged};
    // 76: the suite judged the tree and the gate was killed while cleaning up.
    if (exit == 76 && r.has_targets) return {K::AllRan};
    if (r.has_targets || r.results > 0) return {K::NoVerdict, exit};
    // Error lines count only when no target gave a result, since the output of a suite that did
    // run may hold such lines too.
    if (r.error_lines > 0) return {K::DidNotBuild, exit};
    return {K::NoVerdict, exit};
}

}  // namespace tarn::crew
