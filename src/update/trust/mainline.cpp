/*
 * Answers lineage questions by running git and reading its exit status and trimmed output.
 * `git_capture` starts the processes, and the other two functions build on it. `lineage_check`
 * first settles that git runs, that there is a repository and that both commits resolve, and only
 * then compares them. Each question is a new git process, with no state kept between calls.
 */
#include "update/trust/mainline.hpp"

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarn::update {

namespace {

// Also a marker: `lineage_check` compares `fork` with it to choose the range to count.
constexpr std::string_view kNoBase = "(no common ancestor)";

}  // namespace

GitCapture git_capture(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    plat::SpawnOptions o;
    o.argv = {"git", "-C", dir.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // With no standard input, and terminal prompts turned off below, git fails instead of waiting
    // for an answer.
    o.in = plat::Stdio::null;
    // Answers must not depend on the publisher's language or pager.
    o.env["LC_ALL"] = "C";
    o.env["GIT_PAGER"] = "cat";
    o.env["GIT_TERMINAL_PROMPT"] = "0";
    auto c = plat::run_capture(std::move(o));
    // The default value has `started` false, which sets "git could not run" apart from "git ran
    // and failed".
    if (!c) return {};
    return GitCapture{true, c->status.success(), std::string(trim(utf8_lossy(c->out)))};
}

uint64_t git_rev_count(const std::filesystem::path& dir, const std::string& range) {
    const GitCapture c = git_capture(dir, {"rev-list", "--count", "--end-of-options", range});
    // Nineteen digits is the most that fits whatever the digits are (9999999999999999999 is below
    // the 64-bit limit), so the loop needs no overflow check.
    if (!c.ok || c.out.empty() || c.out.size() > 19) return 0;
    uint64_t n = 0;
    for (char ch : c.out) {
        if (ch < '0' || ch > '9') return 0;
        n = n * 10 + uint64_t(ch - '0');
    }
    return n;
}

LineageVerdict lineage_check(const std::filesystem::path& dir, const std::string& commit) {
    auto unchecked = [](std::string why) {
        LineageVerdict v;
        v.reason = std::move(why);
        return v;
    };
    const GitCapture gitdir = git_capture(dir, {"rev-parse", "--git-dir"});
    if (!gitdir.started) return unchecked("git is not runnable here");
    if (!gitdir.ok) return unchecked("this is not a git repository, so there is no main to compare against");
    // The `^{commit}` suffix makes git look the object up and resolve it to a commit; without it a
    // full-length hash is accepted even when no such object exists.
    if (!git_capture(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", commit + "^{commit}"}).ok)
        return unchecked("the pinned commit is not an object in this repository (a shallow clone, or a commit that "
                         "was never pushed here)");
    if (!git_capture(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", "origin/main^{commit}"}).ok)
        return unchecked("origin/main is not a ref in this repository (actions/checkout defaults to fetch-depth: 1, "
                         "which fetches no branch to compare against)");
    LineageVerdict v;
    if (git_capture(dir, {"merge-base", "--is-ancestor", "--end-of-options", commit, "origin/main"}).ok) {
        v.kind = LineageVerdict::Kind::ancestor;
        // The range counts commits reachable from origin/main but not from `commit`: 0 at the tip,
        // 3 when main has moved on by three.
        v.behind = git_rev_count(dir, commit + "..origin/main");
        return v;
    }
    v.kind = LineageVerdict::Kind::diverged;
    const GitCapture base = git_capture(dir, {"merge-base", "--end-of-options", commit, "origin/main"});
    v.fork = base.ok && !base.out.empty() ? base.out : std::string(kNoBase);
    // Without a common ancestor the whole history of main is counted. Otherwise, with main five
    // commits past the fork and the side branch two, `main_since` is 5 and `main_lacks` is 2.
    v.main_since = git_rev_count(dir, v.fork == kNoBase ? std::string("origin/main") : v.fork + "..origin/main");
    v.main_lacks = git_rev_count(dir, "origin/main.." + commit);
    return v;
}

}  // namespace tarn::update
