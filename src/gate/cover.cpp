/*
 * Judges whether a verdict record still holds by running git as a child process and reading what
 * it prints. verdict_answers first finds the record's worktree, then compares the covered digest
 * at HEAD with the recorded one, and separately lists what the upstream changed under the covered
 * paths since the merge base. A git call that fails comes back as an empty optional, which the
 * answer functions turn into Unknown with a reason. No state is kept between calls.
 */
#include "gate/cover.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// A failed start and a nonzero exit both give nothing, so callers cannot tell them apart. Standard
// error is piped but only `r->out` is used, so git's own message is not part of the result.
std::optional<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args,
                                   std::optional<std::string> input = {}) {
    plat::SpawnOptions o;
    o.argv.emplace_back("git");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    // Without input the child reads from the null device; a command that reads standard input then
    // meets end of file instead of waiting on the terminal.
    o.in = input ? plat::Stdio::pipe : plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    plat::CaptureOptions c;
    c.input = std::move(input);
    auto r = plat::run_capture(std::move(o), c);
    if (!r || !r->status.success()) return std::nullopt;
    return utf8_lossy(r->out);
}

}  // namespace

std::optional<std::string> git_text_output(const fs::path& dir, const std::vector<std::string>& args) {
    return run_git(dir, args);
}

std::optional<std::string> git_trimmed_output(const fs::path& dir, const std::vector<std::string>& args) {
    auto out = run_git(dir, args);
    if (!out) return std::nullopt;
    std::string t(trim(*out));
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> head_sha(const fs::path& dir) {
    auto out = run_git(dir, {"rev-parse", "HEAD"});
    if (!out) return std::nullopt;
    std::string t(trim(*out));
    // Forty is a minimum, not an exact length, so a 64-digit id from a SHA-256 repository passes
    // too.
    if (t.size() < 40) return std::nullopt;
    // The loop variable is unsigned because std::isxdigit is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (unsigned char ch : t)
        if (!std::isxdigit(ch)) return std::nullopt;
    return t;
}

std::vector<std::string> covered_pathspecs(std::string_view covers) { return split_whitespace(covers); }

std::optional<std::string> covered_digest(const fs::path& repository, std::string_view rev,
                                          const std::vector<std::string>& pathspecs) {
    if (rev.empty()) return std::nullopt;
    // The `--` ends git's options, so a covered word that starts with a dash is taken as a path.
    std::vector<std::string> args{"ls-tree", "-r", std::string(rev), "--"};
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto listing = git_text_output(repository, args);
    if (!listing) return std::nullopt;
    while (!listing->empty() && listing->back() == '\n') listing->pop_back();
    // An empty listing must stop here: hashing it would give the digest of a lone newline, and any
    // two revisions that lack the covered paths would then seem to match.
    if (listing->empty()) return std::nullopt;
    // The loop above removed every final newline and exactly one is put back. The digest depends
    // on each byte, so another number of newlines would make an unchanged tree look expired.
    auto digest = run_git(repository, {"hash-object", "--stdin"}, *listing + "\n");
    if (!digest) return std::nullopt;
    std::string t(trim(*digest));
    if (t.empty()) return std::nullopt;
    return t;
}

ExactAnswer verdict_covers_tree(const fs::path& repository, const Verdict& verdict, std::string_view rev) {
    // A missing `gated_tree` and an empty one are the same case, and both end as Unknown before
    // git is run.
    const std::string gated = verdict.gated_tree.value_or("");
    if (gated.empty())
        return {ExactAnswer::Unknown{"this record predates `gatedTree` (#0550) — it never recorded which tree it judged"}};
    const std::string covers = verdict.covers.value_or("");
    auto specs = covered_pathspecs(covers);
    if (specs.empty()) return {ExactAnswer::Unknown{"this record names no covered paths"}};
    auto here = covered_digest(repository, rev, specs);
    if (!here)
        return {ExactAnswer::Unknown{fmt::format("could not digest [{}] at {} in this repository", covers, rev)}};
    if (*here == gated) return {ExactAnswer::Holds{}};
    // The recorded digest goes first and this tree's second; gate_exact_json relies on that order
    // for `coveredDigest` and `coveredDigestHere`.
    return {ExactAnswer::Expired{gated, *here}};
}

TreeInHand verdict_tree_in_hand(const Verdict& verdict) {
    const std::string wt = verdict.worktree.value_or("");
    if (wt.empty()) return {std::nullopt, "this record names no worktree, so there is no tree to compare against"};
    // With an error_code the directory test does not throw on a file system error; such an error
    // counts as no directory.
    std::error_code ec;
    if (!fs::is_directory(wt, ec))
        return {std::nullopt,
                fmt::format("its worktree {} is no longer on disk — reaped or moved. NOT a changed tree: a tree nothing can see",
                            wt)};
    if (!git_trimmed_output(wt, {"rev-parse", "--is-inside-work-tree"}))
        return {std::nullopt, fmt::format("{} is on disk but is not a git worktree", wt)};
    return {fs::path(wt), {}};
}

namespace {

PredictedAnswer predicted_answer(const fs::path& tree, const Verdict& verdict, std::string_view upstream) {
    const std::string covers = verdict.covers.value_or("");
    // Blank `covers` has to be refused, since with no path after `--` git diff would report
    // changes in the whole tree.
    auto specs = covered_pathspecs(covers);
    if (specs.empty())
        return {PredictedAnswer::Unknown{"this record predates `covers` (#0550) — it never recorded what it was a claim about"}};
    // An upstream that starts with a dash would reach git as an option (`diff --output=FILE`
    // writes), so it names no commit here.
    std::optional<std::string> base_out;
    if (!upstream.starts_with('-')) base_out = git_text_output(tree, {"merge-base", "HEAD", std::string(upstream)});
    std::string base = base_out ? std::string(trim(*base_out)) : std::string();
    if (base.empty()) return {PredictedAnswer::Unknown{fmt::format("no merge-base between HEAD and {}", upstream)}};
    // The diff runs from the merge base to the upstream, so the branch's own commits stay out of
    // it. If HEAD changed a.cpp and the upstream changed b.cpp, only b.cpp is listed.
    std::vector<std::string> args{"diff", "--name-only", base, std::string(upstream), "--"};
    args.insert(args.end(), specs.begin(), specs.end());
    auto diff = git_text_output(tree, args);
    if (!diff)
        return {PredictedAnswer::Unknown{fmt::format("could not diff {}..{} over [{}]", base, upstream, covers)}};
    std::vector<std::string> files;
    for (std::string_view line : split(*diff, '\n')) {
        // Skipping blank lines keeps the newline that ends git's output from becoming an empty
        // file name, which would turn Clear into Moved.
        std::string_view t = trim(line);
        if (!t.empty()) files.emplace_back(t);
    }
    if (files.empty()) return {PredictedAnswer::Clear{}};
    return {PredictedAnswer::Moved{std::move(files)}};
}

}  // namespace

// Without a tree, both answers and `judged_in` carry the same reason. With one, a full answer
// takes up to five git runs: rev-parse, ls-tree, hash-object, merge-base and diff.
VerdictAnswers verdict_answers(const Verdict& verdict, std::string_view upstream) {
    TreeInHand tree = verdict_tree_in_hand(verdict);
    if (!tree.path)
        return {ExactAnswer{ExactAnswer::Unknown{tree.why}}, PredictedAnswer{PredictedAnswer::Unknown{tree.why}}, tree.why};
    return {verdict_covers_tree(*tree.path, verdict, "HEAD"), predicted_answer(*tree.path, verdict, upstream),
            tree.path->string()};
}

Json gate_exact_json(const ExactAnswer& a) {
    Json j = Json::object();
    if (std::holds_alternative<ExactAnswer::Holds>(a.v)) {
        j["state"] = "holds";
    } else if (auto* e = std::get_if<ExactAnswer::Expired>(&a.v)) {
        j["state"] = "expired";
        j["coveredDigest"] = e->covered_digest;
        j["coveredDigestHere"] = e->covered_digest_here;
    } else {
        j["state"] = "unknown";
        // This branch takes whatever the tests above did not match, so a further alternative in
        // the variant needs its own branch, or std::get throws here.
        j["why"] = std::get<ExactAnswer::Unknown>(a.v).why;
    }
    return j;
}

Json gate_predicted_json(const PredictedAnswer& a) {
    Json j = Json::object();
    if (auto* m = std::get_if<PredictedAnswer::Moved>(&a.v)) {
        j["state"] = "moved";
        j["files"] = m->files;
    } else if (std::holds_alternative<PredictedAnswer::Clear>(a.v)) {
        j["state"] = "clear";
    } else {
        j["state"] = "unknown";
        j["why"] = std::get<PredictedAnswer::Unknown>(a.v).why;
    }
    return j;
}

}  // namespace tarn::gate
