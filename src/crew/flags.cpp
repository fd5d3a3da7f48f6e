/*
 * Holds the table of value-taking flags and reads a verb's arguments against it. The lookups and
 * `positionals` share that table, so a flag's arity is decided in one place. Both refusals go
 * through `value_uses`, which pairs each flag with the word after it, while `flag`, `flag_all` and
 * `has` search for the names their caller passes. `resolve_fence_op` comes after such reading: it
 * takes the four fence values already extracted and picks one operation.
 */
#include "crew/flags.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

namespace tarn::crew {

namespace {

// Each array lists every spelling of one flag. The first spelling is the group's key in
// `refuse_repeated_value_flags`, so it must be unique across the groups.
constexpr std::string_view kArea[] = {"--area"};
constexpr std::string_view kAreaAdd[] = {"--area-add"};
constexpr std::string_view kAreaRm[] = {"--area-rm"};
constexpr std::string_view kAreaNew[] = {"--area-new"};
constexpr std::string_view kBase[] = {"--base"};
constexpr std::string_view kBrief[] = {"--brief"};
constexpr std::string_view kBriefFile[] = {"--brief-file"};
constexpr std::string_view kBodyFile[] = {"--body-file"};
constexpr std::string_view kDir[] = {"--dir", "-d"};
constexpr std::string_view kEvidence[] = {"--evidence"};
constexpr std::string_view kIssue[] = {"--issue"};
constexpr std::string_view kLead[] = {"--lead"};
constexpr std::string_view kMachine[] = {"--machine", "-m"};
constexpr std::string_view kName[] = {"--name"};
constexpr std::string_view kNotRun[] = {"--not-run"};
constexpr std::string_view kOracle[] = {"--oracle"};
constexpr std::string_view kPath[] = {"--path"};
constexpr std::string_view kSummary[] = {"--summary"};

// A value flag left out of this table would have its value read as a positional and its repeats go
// unnoticed. The groups are views of the arrays above, which live as long as the program.
const std::array<FlagGroup, 18> kValueFlags{
    FlagGroup(kArea),     FlagGroup(kAreaAdd), FlagGroup(kAreaRm),   FlagGroup(kAreaNew), FlagGroup(kBase),
    FlagGroup(kBrief),    FlagGroup(kBriefFile), FlagGroup(kBodyFile), FlagGroup(kDir),   FlagGroup(kEvidence),
    FlagGroup(kIssue),    FlagGroup(kLead),    FlagGroup(kMachine),  FlagGroup(kName),    FlagGroup(kNotRun),
    FlagGroup(kOracle),   FlagGroup(kPath),    FlagGroup(kSummary),
};

constexpr std::string_view kRepeatable[] = {"--issue"};

bool is_one_of(std::string_view word, Names names) {
    return std::ranges::find(names, word) != names.end();
}

// One pass over the arguments as the refusals read them: each value-flag word with the value after
// it (empty when nothing follows), that value skipped.
struct ValueUse {
    FlagGroup group;
    std::string typed;
    std::string value;
};

// The word after a value flag is its value even when it looks like a flag: `--issue --issue` is
// one use with the value `--issue`. A flag at the very end is kept with an empty value, so the
// repeat check still counts it.
std::vector<ValueUse> value_uses(Args args) {
    std::vector<ValueUse> out;
    for (size_t i = 0; i < args.size(); ++i) {
        auto group = value_flag_group(args[i]);
        if (!group) continue;
        std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
        out.push_back({*group, args[i], std::move(value)});
        ++i;
    }
    return out;
}

bool has_space(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

std::span<const FlagGroup> value_flags() { return kValueFlags; }
std::span<const std::string_view> repeatable_value_flags() { return kRepeatable; }

std::optional<FlagGroup> value_flag_group(std::string_view name) {
    for (FlagGroup g : kValueFlags)
        if (std::ranges::find(g, name) != g.end()) return g;
    return std::nullopt;
}

bool is_value_flag(std::string_view name) { return value_flag_group(name).has_value(); }

std::vector<std::string_view> value_flag_names() {
    std::vector<std::string_view> out;
    for (FlagGroup g : kValueFlags) out.insert(out.end(), g.begin(), g.end());
    return out;
}

// One repeatable spelling makes the whole group repeatable, aliases included.
bool group_is_repeatable(FlagGroup group) {
    return std::ranges::any_of(group, [](std::string_view f) { return std::ranges::find(kRepeatable, f) != std::end(kRepeatable); });
}

// The search stops at the first match: `--base a --base b` gives `a`. If that match is the last
// word the result is nothing, the same as when the flag is absent.
std::optional<std::string> flag(Args args, Names names) {
    for (size_t i = 0; i < args.size(); ++i)
        if (is_one_of(args[i], names)) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

std::vector<std::string> flag_all(Args args, Names names) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        // A match in last place has no value and adds nothing, so the result can be shorter than
        // the number of times the flag was typed.
        if (!is_one_of(args[i], names) || i + 1 >= args.size()) continue;
        out.push_back(args[i + 1]);
        ++i;
    }
    return out;
}

bool has(Args args, Names names) {
    return std::ranges::any_of(args, [&](const std::string& a) { return is_one_of(a, names); });
}

std::vector<std::string> positionals(Args args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The value is skipped together with its flag, so `--name x fix` leaves only `fix`, and a
        // value that begins with a dash is not examined.
        if (is_value_flag(a)) {
            ++i;
            continue;
        }
        // Other flags drop only their own word: `--yes fix` still yields `fix`. A lone `-` is kept
        // as a positional.
        if (a.starts_with("-") && a.size() > 1) continue;
        out.push_back(a);
    }
    return out;
}

Result<void> refuse_repeated_value_flags(Args args) {
    struct Seen {
        std::string typed;
        std::vector<std::string> values;
    };
    // Keyed by the group's first spelling; `order` keeps first appearance.
    std::map<std::string_view, Seen> seen;
    std::vector<std::string_view> order;
    for (ValueUse& use : value_uses(args)) {
        // Aliases meet under one key: `-d a --dir b` is counted as two uses of `--dir`, and the
        // message names `-d`, the form typed first. The key views constant text, so it stays valid
        // after `use` is gone.
        auto key = use.group.front();
        auto [it, fresh] = seen.try_emplace(key, Seen{use.typed, {}});
        if (fresh) order.push_back(key);
        it->second.values.push_back(std::move(use.value));
    }
    // The map sorts by name, so walking `order` instead makes the refusal name the repeated flag
    // that appeared first on the command line. Only that one is reported.
    for (std::string_view key : order) {
        const Seen& s = seen[key];
        // The lookup cannot come back empty, because each key is itself a spelling from the table.
        if (s.values.size() < 2 || group_is_repeatable(*value_flag_group(key))) continue;
        std::vector<std::string> shown;
        for (const std::string& v : s.values) shown.push_back(v.empty() ? "<nothing>" : fmt::format("`{}`", v));
        return failf("`{}` was given {} times, with {} — and only the first would have been used, silently. Pass it "
                     "once.\n  Give one value, or combine them if the flag takes a list.",
                     s.typed, s.values.size(), fmt::join(shown, " then "));
    }
    return {};
}

std::vector<std::string> separated_values(std::string_view flag, std::string_view value) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes `size()` so that a trailing comma ends the loop cleanly: for `a,` the
    // second round starts at 2, finds an empty item and stops. With `--issue` and `12,,15` the
    // result is `--issue 12` and `--issue 15`.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
        if (!item.empty()) out.push_back(fmt::format("{} {}", flag, item));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

Result<void> refuse_separator_joined_value_flags(Args args) {
    for (const ValueUse& use : value_uses(args)) {
        if (!group_is_repeatable(use.group)) continue;
        // White space marks the value as prose that merely contains a comma, so `12,15` is refused
        // while `fix a, then b` passes.
        if (use.value.find(',') == std::string::npos || has_space(use.value)) continue;
        return failf("`{0}` takes ONE value per occurrence, and `{1}` holds a `,` — so the whole string would have "
                     "been looked up as a single value and reported back as a MISSING one, blaming the store for a "
                     "separator. Nothing was written.\n  `{0}` is REPEATABLE: say it once per value, and every value "
                     "reaches the work.\n  Try:  {2}",
                     use.typed, use.value, fmt::join(separated_values(use.typed, use.value), " "));
    }
    return {};
}

Result<FenceChoice> resolve_fence_op(const std::optional<std::string>& area, const std::optional<std::string>& add,
                                     const std::optional<std::string>& rm, const std::optional<std::string>& add_new) {
    struct Row {
        const std::optional<std::string>* value;
        FenceOp op;
        std::string_view flag;
        std::string_view form;
        std::string_view meaning;
    };
    // Each row ties a parameter to its operation and its wording, so a further fence flag needs a
    // row here as well as a parameter. The rows point at the caller's optionals and copy nothing.
    const Row rows[] = {
        {&area, FenceOp::Replace, "--area", "\"<glob>,…\"", "the fence becomes EXACTLY this list"},
        {&add, FenceOp::Add, "--area-add", "\"<glob>,…\"", "grant these IN ADDITION to what is already fenced"},
        {&rm, FenceOp::Remove, "--area-rm", "\"<glob>,…\"", "withdraw these, leave the rest fenced"},
        {&add_new, FenceOp::AddNew, "--area-new", "\"<path>,…\"", "grant these IN ADDITION, as paths NOT WRITTEN YET (#0969)"},
    };
    std::vector<const Row*> given;
    for (const Row& r : rows)
        if (r.value->has_value()) given.push_back(&r);
    if (given.empty()) return FenceChoice{};
    if (given.size() == 1) return FenceChoice{*given.front()->value, given.front()->op};
    std::vector<std::string_view> names;
    std::string lines;
    // `--area` with `--area-rm` gives "--area and --area-rm", followed by one line for each saying
    // what it would have done.
    for (const Row* r : given) {
        names.push_back(r->flag);
        lines += fmt::format("\n  {} {}: {}", r->flag, r->form, r->meaning);
    }
    return failf("REFUSING: {} were given together and they mean DIFFERENT fences — NOTHING was changed.{}\nPick one.",
                 fmt::join(names, " and "), lines);
}

}  // namespace tarn::crew
