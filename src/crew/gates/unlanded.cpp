/*
 * Lists the commits of a revision that no ref of its base contains, then sorts them by whether
 * their subject also stands on the base. The first git log finds them by id and the second
 * collects base subjects to compare with. `head_unlanded_commits` reduces the two lists to counts
 * for HEAD.
 */
#include "crew/gates/unlanded.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"

namespace tarn::crew {

Result<UnlandedCommits> unlanded_commits(const std::filesystem::path& repo, std::string_view rev,
                                         std::string_view base) {
    const auto refs = base_ref_names(repo, base);
    if (refs.empty()) return std::unexpected(Error(fmt::format("base `{}` does not resolve in {}", base, repo.string())));
    GitArgs args{"log", "--format=%h%x1f%s", std::string(rev), "--not"};
    args.insert(args.end(), refs.begin(), refs.end());
    // The closing `--` tells git that the names before it are revisions, so none is taken for a
    // path.
    args.emplace_back("--");
    auto out = gitmerge::git(repo, args);
    if (!out) return std::unexpected(out.error());
    std::vector<std::pair<std::string, std::string>> unlanded;
    for (const auto& line : split(*out, '\n')) {
        // The separator is a control byte, so blanks and punctuation in a subject cannot shift the
        // split.
        const auto sep = line.find('\x1f');
        if (sep == std::string::npos) continue;
        std::string subject(trim(std::string_view(line).substr(sep + 1)));
        if (subject.empty()) continue;
        unlanded.emplace_back(std::string(trim(std::string_view(line).substr(0, sep))), std::move(subject));
    }
    UnlandedCommits r;
    r.count = static_cast<uint32_t>(unlanded.size());
    if (unlanded.empty()) return r;
    // The scan is bounded, so a commit whose twin lies deeper in the base's history is listed as
    // missing.
    GitArgs scan{"log", "--format=%s", fmt::format("-{}", kLandedSubjectScan)};
    scan.insert(scan.end(), refs.begin(), refs.end());
    scan.emplace_back("--");
    auto subjects = gitmerge::git(repo, scan);
    if (!subjects) return std::unexpected(subjects.error());
    std::unordered_set<std::string> on_base;
    for (const auto& line : split(*subjects, '\n'))
        if (auto t = trim(line); !t.empty()) on_base.emplace(t);
    // Subjects were trimmed alike on both sides, so they compare exactly; git's order is kept
    // within each list.
    for (auto& pair : unlanded)
        (on_base.contains(pair.second) ? r.landed_by_subject : r.missing).push_back(std::move(pair));
    return r;
}

HeadAhead head_unlanded_commits(const std::filesystem::path& repo, std::string_view base) {
    auto u = unlanded_commits(repo, "HEAD", base);
    if (!u) return {HeadAhead::Failed{u.error().message}};
    if (u->count == 0) return {HeadAhead::Level{}};
    if (!u->landed_by_subject.empty())
        return {HeadAhead::AheadSomeLanded{u->count, static_cast<uint32_t>(u->landed_by_subject.size())}};
    return {HeadAhead::Ahead{u->count}};
}

}  // namespace tarn::crew
