// `--evidence` items at close: the flags that attach expectations and criterion clauses to an item,
// running one item and judging what it printed (a file that exists, a command that ran, one recorded
// verbatim because it holds a shell substitution, one whose expectations held), the classifiers
// that tell a harness that never ran or a filter that selected nothing from a real pass or failure,
// and the texts a close records about them: the per-item blocks, the summary, the staleness gate
// of the tree they ran in and the prepass that lets passing evidence stand in for the stored verify.
// Items run through the verify runner; the renderers are pure. Blocking; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn::issue {

struct Expectations {
    std::vector<std::string> contains;
    std::vector<std::string> absent;
    std::optional<std::string> output;
    std::optional<int32_t> exit;
    bool empty() const { return contains.empty() && absent.empty() && !output && !exit; }
};

// One expectation record per `--evidence` item, by position.
std::expected<std::vector<Expectations>, std::string> evidence_expectations_parse(std::span<const std::string> words);
// (item text, clause numbers) per item.
std::expected<std::vector<std::pair<std::string, std::vector<uint64_t>>>, std::string> evidence_bears_on_parse(
    std::span<const std::string> words);
// The items themselves: the value after each `--evidence`, in order.
std::vector<std::string> evidence_items_of(std::span<const std::string> words);

// "exit == 3 and output contains \"x\"", or "nothing".
std::string expectations_describe(const Expectations& e);

struct EvidenceItem {
    struct Artifact { std::string path; uint64_t bytes = 0; };
    struct Ran { std::string command, output; };
    struct Cited { std::string text, token; };
    struct Asserted { std::string command, output, asserted; std::optional<int32_t> exit_code; };
    std::variant<Artifact, Ran, Cited, Asserted> v;
    bool executed() const { return std::holds_alternative<Ran>(v) || std::holds_alternative<Asserted>(v); }
};

struct ItemOutcome {
    std::string item;                 // trimmed
    std::optional<EvidenceItem> pass;  // set, or `refusal` is
    std::string refusal;
};

std::vector<ItemOutcome> evidence_items_run(const std::vector<std::string>& items,
                                            const std::vector<Expectations>& expectations,
                                            const std::filesystem::path& dir);
// `Asserted`, or the refusal.
std::variant<EvidenceItem, std::string> evidence_expect_check(std::string_view item, const Expectations& e,
                                                               std::string_view output, std::optional<int32_t> exit);

std::optional<std::string> evidence_ran_no_tests(std::string_view output);
std::optional<std::string> evidence_failure_kind(std::string_view output);
std::optional<std::string> evidence_shell_syntax_error(std::string_view output);
std::optional<std::string> shell_substitution(std::string_view item);
std::vector<uint64_t> text_numbers(std::string_view text);
std::optional<std::string> evidence_prose_reason(std::string_view item, const std::filesystem::path& dir);

// The records.
std::string tree_independent_note(std::string_view command);
std::string evidence_item_block(const EvidenceItem& item);
std::string evidence_summary(const std::vector<EvidenceItem>& items);
std::string evidence_checked_line(std::string_view id, std::string_view tree_line,
                                  const std::vector<EvidenceItem>& items);
std::string evidence_naming_hint(std::string_view id);
// Failures are (item, refusal) pairs in item order.
std::string evidence_failures_refusal(std::string_view id, const std::vector<std::pair<std::string, std::string>>& fails,
                                      std::string_view tree_line);

// How far `tree` trails the base: (commits behind, the ref measured against).
std::optional<std::pair<uint64_t, std::string>> tree_behind_base(const std::filesystem::path& tree,
                                                                 std::string_view base);
struct Staleness {
    enum Kind { Info, StaleForced, Refused } kind = Info;
    std::string text;    // the line to print, or the refusal
    std::string record;  // StaleForced: the record paragraph
};
Staleness evidence_staleness_gate(std::string_view id, const std::filesystem::path& tree, std::string_view tree_label,
                                  std::string_view base, bool force, bool live);

// Added to the refusal of a failed verify command when the tree trails the base.
std::string tree_not_fix_note(const std::filesystem::path& tree, std::string_view base);

// A forced close of items that did not all pass: the blocks, and 0 when something ran and passed,
// 1 when a refused item really ran, else 2.
std::pair<std::string, int> evidence_failure_note(const std::vector<std::string>& items,
                                                  const std::vector<Expectations>& expectations,
                                                  const std::filesystem::path& dir);

struct ReusedVerdict { std::string verdict, from, targets, selection; };
std::optional<std::string> close_on_gate_verdict(std::string_view command, std::string_view tree_line,
                                                 const std::optional<ReusedVerdict>& reused, std::string_view trailing);
std::optional<std::string> gate_verdict_reuse_notice(std::string_view id, std::string_view reason,
                                                     std::string_view command,
                                                     const std::optional<ReusedVerdict>& reused);
// "n/m": yes when n == m > 0, no when they differ or are 0, nothing when it cannot be read.
std::optional<bool> targets_all_ran(std::string_view targets);

struct CommitRow { std::string sha, subject; };
// (rows whose subject claims the issue, the others), each in order.
std::pair<std::vector<CommitRow>, std::vector<CommitRow>> commits_claiming_issue(const std::vector<CommitRow>& rows,
                                                                                 std::string_view id);
std::string commit_lines(const std::vector<CommitRow>& rows);

}  // namespace tarn::issue
