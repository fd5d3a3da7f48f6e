#include "gate/cover.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args,
                                   std::optional<std::string> input = {}) {
    plat::SpawnOptions o;
    o.argv.emplace_back("git");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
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
    if (t.size() < 40) return std::nullopt;
    for (unsigned char ch : t)
        if (!std::isxdigit(ch)) return std::nullopt;
    return t;
}

std::vector<std::string> covered_pathspecs(std::string_view covers) { return split_whitespace(covers); }

std::optional<std::string> covered_digest(const fs::path& repository, std::string_view rev,
                                          const std::vector<std::string>& pathspecs) {
    if (rev.empty()) return std::nullopt;
    std::vector<std::string> args{"ls-tree", "-r", std::string(rev), "--"};
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto listing = git_text_output(repository, args);
    if (!listing) return std::nullopt;
    while (!listing->empty() && listing->back() == '\n') listing->pop_back();
    if (listing->empty()) return std::nullopt;
    auto digest = run_git(repository, {"hash-object", "--stdin"}, *listing + "\n");
    if (!digest) return std::nullopt;
    std::string t(trim(*digest));
    if (t.empty()) return std::nullopt;
    return t;
}

ExactAnswer verdict_covers_tree(const fs::path& repository, const Verdict& verdict, std::string_view rev) {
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
    return {ExactAnswer::Expired{gated, *here}};
}

}  // namespace tarn::gate
