#include "crew/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/suggest.hpp"
#include "crew/members/assign.hpp"
#include "crew/spawn/brieffile.hpp"
#include "crew/members/check.hpp"
#include "crew/flags.hpp"
#include "crew/guard/report.hpp"
#include "crew/guard/uncommitted.hpp"
#include "crew/help.hpp"
#include "crew/landing/land.hpp"
#include "crew/landing/merge.hpp"
#include "crew/reap/verb.hpp"
#include "crew/gates/reportdone.hpp"
#include "crew/members/roster.hpp"
#include "crew/spawn/start.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "remote/servicecall.hpp"

namespace tarn::crew {

namespace {

Result<void> check_usage(std::string_view, Args rest) {
    if (positionals(rest).empty())
        return failf("Usage: tarn feature check <child-id> [--json] [-m <machine>]\n       tarn feature check "
                     "--all [--json]     (every child, one call)");
    return {};
}

struct CheckArgs {
    std::string child, lead;
    bool json = false;
};
// Read outside the coroutine: a braced name list inside a co_await expression is destroyed twice.
CheckArgs check_args(Args rest) {
    return {positionals(rest).front(), flag(rest, {"--lead"}).value_or(""), has(rest, {"--json"})};
}

struct CheckAllArgs {
    bool all = false, json = false;
    std::optional<std::string> lead;
};
CheckAllArgs check_all_args(Args rest) {
    return {has(rest, {"--all", "-a"}), has(rest, {"--json"}), flag(rest, {"--lead"})};
}

boost::asio::awaitable<Result<void>> check_verb(std::string_view verb, Args rest) {
    const CheckAllArgs all = check_all_args(rest);
    if (all.all) co_return co_await feature_check_all(all.lead, all.json);
    if (auto u = check_usage(verb, rest); !u) co_return u;
    CheckArgs a = check_args(rest);
    co_return co_await feature_check(a.child, a.lead, a.json);
}

// Read outside the coroutine, like the check arguments.
FeatureMergeArgs merge_args(Args rest) {
    FeatureMergeArgs a;
    a.child_ref = positionals(rest).front();
    a.lead = flag(rest, {"--lead"}).value_or("");
    a.no_gate = has(rest, {"--no-gate"});
    a.force_wake = has(rest, {"--force-wake"});
    a.force = has(rest, {"--force"});
    a.push = has(rest, {"--push"});
    a.strict_area = has(rest, {"--strict-area"});
    return a;
}

Result<void> merge_usage(Args rest) {
    if (positionals(rest).empty())
        return failf(
            "Usage: tarn feature merge <child-id|branch|worktree-path>\n       [--push] [--force] [-m <machine>]\n"
            "       The argument may be a session id, a branch, or a worktree path — a tree\n       whose session is "
            "gone is named by the latter two (#1059).\n       --push  land a FAST-FORWARD by moving the base on "
            "the remote (a ref update:\n               no checkout, no working tree, so a peer's uncommitted "
            "edits cannot\n               be touched). Publishes — which is why it is not the default.");
    return {};
}

boost::asio::awaitable<Result<void>> merge_verb(std::string_view, Args rest) {
    if (auto u = merge_usage(rest); !u) co_return u;
    co_return co_await feature_merge(merge_args(rest));
}

Result<FenceChoice> fence_of(Args rest) {
    return resolve_fence_op(flag(rest, {"--area"}), flag(rest, {"--area-add"}), flag(rest, {"--area-rm"}),
                            flag(rest, {"--area-new"}));
}

constexpr std::string_view kAssignUsage =
    "Usage: tarn feature assign <child-id> [--issue <id>]… [--name \"<label>\"] [--area | --area-add | --area-rm "
    "\"<glob>,…\" | --area-new \"<path>,…\"] [--strict-area] [--exact-area] [--retake] [--brief \"<text>\" | "
    "\"<brief>\"]";

// The assignment as typed: the child, the brief from --brief, --brief-file or the other words, and the flags.
Result<AssignOpts> assign_opts(Args rest) {
    auto words = positionals(rest);
    if (words.empty()) return failf("{}", kAssignUsage);
    auto f = fence_of(rest);
    if (!f) return std::unexpected(f.error());
    auto file = brieffile::read_body_file("--brief-file", flag(rest, {"--brief-file"}), has(rest, {"--brief-file"}),
                                          "assigned");
    if (!file) return std::unexpected(file.error());
    std::vector<std::string> brief_words(words.begin() + 1, words.end());
    auto brief = brieffile::resolve_body(flag(rest, {"--brief"}), "--brief", *file, "--brief-file",
                                         fmt::format("{}", fmt::join(brief_words, " ")), "assigned");
    if (!brief) return std::unexpected(brief.error());
    AssignOpts o;
    o.child_ref = words.front();
    o.lead = flag(rest, {"--lead"});
    o.issue_ids = flag_all(rest, {"--issue"});
    o.area = f->value;
    o.area_op = f->op;
    o.strict_area = has(rest, {"--strict-area"});
    o.exact_area = has(rest, {"--exact-area"});
    o.retake = has(rest, {"--retake"});
    o.name = flag(rest, {"--name"});
    o.extra = *brief;
    return o;
}

boost::asio::awaitable<Result<void>> assign_verb(std::string_view, Args rest) {
    auto o = assign_opts(rest);
    if (!o) co_return std::unexpected(o.error());
    co_return co_await feature_assign(std::move(*o));
}

constexpr std::string_view kList[] = {"--json", "--all", "--fences"};
constexpr std::string_view kCheck[] = {"--json", "--all"};
constexpr std::string_view kMerge[] = {"--no-gate", "--force-wake", "--force", "--push", "--strict-area"};
constexpr std::string_view kAssign[] = {"--issue",     "--area",       "--area-add", "--area-rm",
                                        "--area-new",  "--strict-area", "--exact-area", "--retake",
                                        "--name",      "--brief",      "--brief-file"};
constexpr std::string_view kReport[] = {"--blocker", "--body-file"};
constexpr std::string_view kDone[] = {"--summary", "--evidence", "--not-run"};
constexpr std::string_view kReap[] = {"--all", "--yes", "--branches", "--base", "--size-live"};
constexpr std::string_view kWorktree[] = {"--base"};
constexpr std::string_view kGuard[] = {"--install", "--print", "--json", "--all", "--path", "--uncommitted", "--held", "--live"};
constexpr std::string_view kLand[] = {"--base", "--oracle", "--rebase", "--finish"};
constexpr std::string_view kStart[] = {"--dir",      "--base",    "--no-worktree", "--oracle",  "--issue",
                                       "--no-issue", "--name",    "--area",        "--area-add", "--area-rm",
                                       "--area-new", "--brief-file", "--report-on-stop", "--no-report-on-stop"};

boost::asio::awaitable<Result<void>> start_verb(std::string_view verb, Args rest);

// The flags are read before the coroutine, which cannot brace-initialise the name lists.
ListOpts list_opts(Args rest) {
    return {flag(rest, {"--lead"}), has(rest, {"--json"}), has(rest, {"--all"}), has(rest, {"--fences"})};
}

boost::asio::awaitable<Result<void>> list_verb(std::string_view, Args rest) {
    co_return co_await feature_list(list_opts(rest));
}

// The report's text from --body-file or the words (a coroutine cannot brace-initialise the flag
// name lists, so the flags are read here).
Result<std::string> report_text(Args rest) {
    auto file = brieffile::read_body_file("--body-file", flag(rest, {"--body-file"}), has(rest, {"--body-file"}),
                                          "reported");
    if (!file) return std::unexpected(file.error());
    std::string words;
    for (const std::string& w : positionals(rest)) words += (words.empty() ? "" : " ") + w;
    return brieffile::resolve_body(std::nullopt, "", *file, "--body-file", words, "reported");
}

boost::asio::awaitable<Result<void>> report_verb(std::string_view, Args rest) {
    auto body = report_text(rest);
    if (!body) co_return std::unexpected(body.error());
    const bool blocker = has(rest, {"--blocker"});
    co_return co_await feature_report(*body, blocker);
}

struct DoneFlags {
    std::optional<std::string> summary, evidence, not_run;
};
DoneFlags done_flags(Args rest) { return {flag(rest, {"--summary"}), flag(rest, {"--evidence"}), flag(rest, {"--not-run"})}; }

boost::asio::awaitable<Result<void>> done_verb(std::string_view, Args rest) {
    DoneFlags f = done_flags(rest);
    co_return co_await feature_done(f.summary, f.evidence, f.not_run);
}

Result<void> reap_verb(std::string_view, Args rest) {
    return reap::feature_reap(positionals(rest), {has(rest, {"--all"}), has(rest, {"--yes"}), has(rest, {"--branches"}),
                                                  has(rest, {"--size-live"}), flag(rest, {"--base"})});
}

Result<void> worktree_verb(std::string_view, Args rest) { return feature_worktree(flag(rest, {"--base"})); }

Result<void> guard_verb(std::string_view, Args rest) {
    // The pre-commit hook's question about its live siblings, not a view for a person.
    if (has(rest, {"--uncommitted"})) {
        guard::answer_uncommitted();
        return {};
    }
    if (has(rest, {"--held"})) {
        guard::answer_held(has(rest, {"--live"}));
        return {};
    }
    GuardOptions o;
    o.install = has(rest, {"--install"});
    o.print = has(rest, {"--print"});
    o.json = has(rest, {"--json"});
    o.all = has(rest, {"--all"});
    o.path = flag(rest, {"--path"});
    if (auto p = positionals(rest); !p.empty()) o.subject = std::string(p.front());
    if (const char* sid = std::getenv("TARNKIT_SESSION_ID"); sid && *sid) o.this_session = sid;
    return feature_guard(o);
}

Result<void> land_verb(std::string_view, Args rest) {
    return feature_land(flag(rest, {"--base"}), flag(rest, {"--oracle"}), has(rest, {"--rebase"}),
                        has(rest, {"--finish"}));
}

constexpr VerbRow kVerbRows[] = {
    {"list", kList, nullptr, list_verb},     {"ls", kList, nullptr, list_verb},
    {"check", kCheck, nullptr, check_verb},  {"merge", kMerge, nullptr, merge_verb},
    {"assign", kAssign, nullptr, assign_verb}, {"report", kReport, nullptr, report_verb},
    {"done", kDone, nullptr, done_verb},         {"reap", kReap, reap_verb},
    {"worktree", kWorktree, worktree_verb}, {"guard", kGuard, guard_verb},
    {"land", kLand, land_verb},         {"start", kStart, nullptr, start_verb},
};

constexpr std::string_view kGlobalFlags[] = {"--machine", "--lead"};

constexpr std::string_view FEATURE_VERBS[] = {"start", "assign", "list",  "ls",   "check", "merge",
                                              "report", "done",  "reap", "guard", "land", "worktree"};

boost::asio::awaitable<Result<void>> start_verb(std::string_view, Args rest) {
    auto f = fence_of(rest);
    if (!f) co_return std::unexpected(f.error());
    if (has(rest, {"--report-on-stop"}))
        plat::print_err("Note: --report-on-stop is now the DEFAULT (#1291) and this flag does nothing. Every child "
                  "reports one line when it stops; pass --no-report-on-stop to silence one.\n");
    auto file = brieffile::read_body_file("--brief-file", flag(rest, {"--brief-file"}), has(rest, {"--brief-file"}),
                                          "started");
    if (!file) co_return std::unexpected(file.error());
    auto words = positionals(rest);
    auto brief = brieffile::resolve_body(std::nullopt, "", *file, "--brief-file", fmt::format("{}", fmt::join(words, " ")),
                                         "started");
    if (!brief) co_return std::unexpected(brief.error());
    StartOpts o;
    o.brief = *brief;
    o.lead = flag(rest, {"--lead"});
    o.directory = flag(rest, {"--dir", "-d"});
    o.base = flag(rest, {"--base"});
    o.no_worktree = has(rest, {"--no-worktree"});
    o.oracle = flag(rest, {"--oracle"});
    o.issues = flag_all(rest, {"--issue"});
    o.name = flag(rest, {"--name"});
    o.no_issue = has(rest, {"--no-issue"});
    o.area = f->value;
    o.area_op = f->op;
    o.silent_on_stop = has(rest, {"--no-report-on-stop"});
    co_return co_await feature_start(std::move(o));
}

// The other verbs of the family that accept a flag this verb refused.
std::vector<std::string> verbs_accepting(std::string_view verb, std::string_view flag) {
    std::vector<std::string> out;
    for (const VerbRow& row : kVerbRows) {
        if (row.verb == verb || std::ranges::find(row.flags, flag) == row.flags.end()) continue;
        out.emplace_back(fmt::format("`{}`", row.verb));
    }
    return out;
}

// Whether `-m`/`--machine` names a machine other than this computer. A machine id that cannot be
// read means this one cannot be told from the named one, so the note is due.
bool names_another_machine(const std::string& named) {
    if (named.empty()) return false;
    auto own = this_machine_id();
    if (!own) return true;
    return named != *own && named != fmt::format("{}{}", remote::kMachinePrefix, *own);
}

}  // namespace

std::span<const VerbRow> verb_rows() { return kVerbRows; }

std::vector<std::string> accepted_flags(std::string_view verb) {
    std::vector<std::string> out(std::begin(kGlobalFlags), std::end(kGlobalFlags));
    out.emplace_back("--help");
    for (const VerbRow& row : kVerbRows)
        if (row.verb == verb) out.insert(out.end(), row.flags.begin(), row.flags.end());
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<bool> crew_preflight(std::string_view sub, std::span<const std::string> words) {
    // Help comes before every refusal, so `--help` never runs a verb and a malformed flag beside
    // it still gets the usage.
    if (words.empty() || sub.empty() || args_have_help_flag(words)) {
        plat::print_out(fmt::format("{}\n", FEATURE_HELP));
        return true;
    }
    Args rest = words.subspan(1);
    if (auto r = refuse_repeated_value_flags(rest); !r) return std::unexpected(r.error());
    if (auto r = refuse_separator_joined_value_flags(rest); !r) return std::unexpected(r.error());
    FlagRules rules = flag_rules_new(fmt::format("tarn feature {}", sub), accepted_flags(sub));
    rules.takes_value = [](std::string_view f) { return is_value_flag(f); };
    // The hint goes after the did-you-mean, so a near spelling and the verbs that take the flag
    // are both named.
    std::string verb(sub);
    rules.extra_note = [verb](std::string_view f) -> std::string {
        auto others = verbs_accepting(verb, f);
        if (others.empty()) return {};
        return fmt::format("\n  `{}` is a flag of: {}. It does nothing here.", f, fmt::join(others, ", "));
    };
    if (auto r = flag_rules_check(rules, rest); !r) return std::unexpected(r.error());
    return false;
}

boost::asio::awaitable<Result<void>> cmd_crew(std::vector<std::string> words) {
    const std::string sub = words.empty() ? std::string() : words.front();
    auto pre = crew_preflight(sub, words);
    if (!pre) co_return std::unexpected(pre.error());
    if (*pre) co_return Result<void>{};
    Args rest = std::span<const std::string>(words).subspan(1);

    // No verb acts on another machine; the help keeps advertising the flag, so say it is unused
    // rather than quietly answering about this box.
    if (auto m = flag(rest, {"--machine", "-m"}); m && names_another_machine(*m))
        plat::print_err("Note: --machine is accepted but not acted on by `tarn feature`; this box's crew is used.\n");

    for (const VerbRow& row : kVerbRows) {
        if (row.verb != sub) continue;
        if (row.run) co_return row.run(sub, rest);
        co_return co_await row.run_async(sub, rest);
    }
    plat::print_out(FEATURE_HELP);
    co_return std::unexpected(Error(unknown_word_message("feature command", sub, "feature ", FEATURE_VERBS,
                                                         "`tarn feature --help`")));
}

}  // namespace tarn::crew
