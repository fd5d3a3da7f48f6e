/*
 * Orders two commits by asking git about ancestry and words the result for people.
 * commit_lineage_in settles the trivial cases first, then tries the process-wide cache, and starts
 * git only when both fail. The caller passes the resulting lineage to backwards_refusal, which
 * speaks only when the target is proven behind, and to direction_caveat, which speaks only when
 * the order is unknowable.
 */
#include "update/policy/lineage.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLineageCacheMax = 256;

// The mutex guards answers, whose key is the trimmed target commit followed by the trimmed build
// commit. The order matters, since swapping them asks the opposite question.
struct LineageCache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, TargetLineage> answers;
};

// A function-local static is created on first use, and the language makes that safe when several
// threads arrive together.
LineageCache& lineage_cache() {
    static LineageCache cache;
    return cache;
}

TargetLineage ask_git(const fs::path& checkout, std::string_view target, std::string_view build) {
    // A commit read as an option would make git do something other than answer the question.
    if (target.starts_with('-') || build.starts_with('-')) return TargetLineage::unknowable;
    plat::SpawnOptions opts;
    opts.argv = {"git", "-C", checkout.string(), "merge-base", "--is-ancestor", std::string(target),
                 std::string(build)};
    opts.out = plat::Stdio::pipe;
    opts.err = plat::Stdio::pipe;
    auto ran = plat::run_capture(std::move(opts));
    if (!ran || ran->status.signal != 0) return TargetLineage::unknowable;
    // The command answers through its exit code: 0 means target is an ancestor of build, so
    // installing it would go back, and 1 means it is not. Other codes are errors, such as a commit
    // this checkout does not have, and must not be read as "not behind".
    if (ran->status.code == 0) return TargetLineage::behind;
    if (ran->status.code == 1) return TargetLineage::not_behind;
    return TargetLineage::unknowable;
}

}  // namespace

bool commits_known_and_different(std::string_view a, std::string_view b) {
    return commit_known(a) && commit_known(b) && trim(a) != trim(b);
}

TargetLineage commit_lineage_in(const fs::path& checkout, std::string_view target, std::string_view build) {
    if (!commits_known_and_different(target, build)) return TargetLineage::not_behind;
    std::pair<std::string, std::string> key{std::string(trim(target)), std::string(trim(build))};
    LineageCache& cache = lineage_cache();
    {
        // The lock ends with this block so that a slow git run does not hold up other threads.
        std::lock_guard lock(cache.mu);
        if (auto it = cache.answers.find(key); it != cache.answers.end()) return it->second;
    }
    const std::string dir(trim(checkout.string()));
    std::error_code ec;
    // Returned without being stored, so a checkout that appears later can still be asked. An
    // unknowable answer from git itself is stored.
    if (dir.empty() || !fs::is_directory(dir, ec)) return TargetLineage::unknowable;
    const TargetLineage answer = ask_git(dir, target, build);
    std::lock_guard lock(cache.mu);
    // Emptying the whole table keeps it bounded without tracking age: with 256 answers held, the
    // next insert clears them and leaves one.
    if (cache.answers.size() >= kLineageCacheMax) cache.answers.clear();
    cache.answers[std::move(key)] = answer;
    return answer;
}

TargetLineage commit_lineage(std::string_view target, std::string_view build) {
    return commit_lineage_in(fs::path(std::string(recorded_source_checkout())), target, build);
}

// No value means no objection. A deliberate choice passes even when it goes backwards, which lets
// a pin or recall install an older build.
std::optional<std::string> backwards_refusal(std::string_view build_commit, std::string_view target_version,
                                             std::string_view target_commit, TargetLineage lineage, bool deliberate) {
    if (deliberate || lineage != TargetLineage::behind || !commits_known_and_different(build_commit, target_commit))
        return std::nullopt;
    return fmt::format("refusing to install {} at {} — that commit is an ANCESTOR of the build running here ({}), so "
                       "installing it would move this machine BACKWARDS through its own history. A published manifest "
                       "pins a commit; this checkout is ahead of it. Cut a release from this branch instead, or pin "
                       "this machine deliberately with `tarn update --pin`.",
                       target_version, short_commit(target_commit), short_commit(build_commit));
}

std::optional<std::string> direction_caveat(std::string_view build_commit, std::string_view from_version,
                                            std::string_view target_commit, std::string_view target_version,
                                            TargetLineage lineage, bool deliberate) {
    // Needs the same version string on both sides, two known and different commits, and an order
    // git could not give. The lineage test keeps this from appearing together with
    // backwards_refusal for the same answer.
    if (lineage != TargetLineage::unknowable || deliberate || target_version != from_version ||
        !commits_known_and_different(build_commit, target_commit))
        return std::nullopt;
    const std::string gap(10, ' ');
    // The arguments are numbered because {3}, the run of spaces, is used several times in the
    // text; a new argument must not shift these positions.
    return fmt::format(
        "DIRECTION UNVERIFIED: {0} is published at {1} and this machine runs {2} — the{3}same version string on two "
        "different builds — and the backwards check could not order them,{3}because the checkout this build was "
        "stamped with is not on this box. So nobody can say from{3}here whether applying this moves the machine "
        "forward or BACKWARDS through its own history:{3}the #0538 refusal that would have stopped a backwards install "
        "cannot fire where ancestry is{3}unanswerable, so nothing has ruled one out. If this box carries work the "
        "channel does not{3}have yet, cut a release from it, or hold it with `tarn update --pin`.",
        target_version, short_commit(target_commit), short_commit(build_commit), gap);
}

}  // namespace tarn::update
