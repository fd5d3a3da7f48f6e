#include "crew/spawn/worktree.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

std::string first12(std::string_view sha) { return std::string(sha.substr(0, 12)); }

void keep_excludes(const fs::path& root) {
    auto common = gitmerge::git(root, {"rev-parse", "--git-common-dir"});
    if (!common) return;
    fs::path dir(std::string(trim(*common)));
    if (dir.is_relative()) dir = root / dir;
    std::error_code ec;
    fs::create_directories(dir / "info", ec);
    // Under the file's lock and replaced whole: two creations at once keep one line each.
    (void)plat::shared_file_update(dir / "info" / "exclude", [](const std::optional<std::string>& cur) {
        return exclude_with_entries(cur.value_or(""));
    });
}

void lead_checkout_note(const fs::path& root, const std::string& remote, std::string_view base,
                        std::vector<std::string>& notes) {
    auto head_out = gitmerge::git(root, {"rev-parse", "HEAD"});
    if (!head_out || trim(*head_out).empty()) return;
    const std::string head = first12(trim(*head_out));
    const std::string r = root.string();
    auto counts = left_right_counts(root, remote, "HEAD");
    if (!counts) {
        notes.push_back(fmt::format(
            "The LEAD CHECKOUT at {0} is on {1}, and git could not count it against {2}, so whether it is unpushed "
            "or diverged was NEVER MEASURED -- which is not the same as fine. This child is unaffected (it was based "
            "on {2}). No remedy is offered, because the two states have opposite ones. Ask directly: `git rev-list "
            "--left-right --count {3}`.",
            r, head, remote, shell_word(remote + "...HEAD")));
        return;
    }
    auto [behind, ahead] = *counts;
    if (ahead == 0) return;
    if (behind == 0)
        notes.push_back(fmt::format(
            "The LEAD CHECKOUT at {0} is on {1}, which is {2} commit(s) AHEAD of {3} and NOT behind it -- unpushed, "
            "not orphaned. Nothing is wrong here and this child is unaffected (it was based on {3}). Publish when you "
            "are ready: `git push origin {4}`. Do NOT re-point this checkout -- that would discard those {2} "
            "commit(s).",
            r, head, ahead, remote, shell_word(base)));
    else
        notes.push_back(fmt::format(
            "The LEAD CHECKOUT at {0} is on {1}, which has DIVERGED from {2}: it holds {3} commit(s) {2} has never "
            "seen while {2} holds {4} this tree does not. This child is fine -- it was based on {2}, not on your HEAD "
            "-- but your own tree is on a side commit, so its ahead/behind counts are measured against nothing. "
            "Re-point it with `git checkout -B {5} {6}` when your working files allow -- that DISCARDS those {3} "
            "commit(s), which would survive only in the reflog, so read them first: `git log --oneline {7}`.",
            r, head, remote, ahead, behind, shell_word(base), shell_word(remote), shell_word(remote + ".." + head)));
}

}  // namespace

std::optional<unsigned> pick_index() {
    std::array<uint8_t, 2> v{};
    if (!random_fill_checked(v)) return std::nullopt;
    return unsigned(v[0] << 8 | v[1]) % 15;
}

std::optional<std::string> exclude_with_entries(std::string_view old) {
    std::vector<std::string_view> missing;
    const auto lines = split(old, '\n');
    for (std::string_view e : kExcludeEntries) {
        bool present = false;
        for (const std::string& l : lines) present = present || trim(l) == e;
        if (!present) missing.push_back(e);
    }
    if (missing.empty()) return std::nullopt;
    std::string out(old);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += fmt::format("{}\n", fmt::join(missing, "\n"));
    return out;
}

FetchOutcome fetch_with_deadline(const fs::path& root, std::string_view base, unsigned seconds, bool no_tags) {
    GitArgs args = {"fetch", "--quiet"};
    if (no_tags) args.emplace_back("--no-tags");
    args.insert(args.end(), {"--end-of-options", "origin", std::string(base)});
    auto promise = std::make_shared<std::promise<FetchOutcome>>();
    auto answer = promise->get_future();
    try {
        // The thread owns everything it touches; the caller may have moved on when it answers.
        std::thread([root, args = std::move(args), seconds, promise] {
            auto r = git_bounded(root, args, seconds);
            FetchOutcome o;
            if (r) {
                o.kind = FetchOutcome::Kind::Succeeded;
            } else if (r.error().message == fmt::format("did not finish within {}s", seconds)) {
                o.kind = FetchOutcome::Kind::NotFinished;
            } else {
                std::string_view text = trim(r.error().message);
                std::string line(trim(text.substr(0, text.find('\n'))));
                o = {FetchOutcome::Kind::Failed, line.empty() ? "git fetch failed" : line};
            }
            promise->set_value(std::move(o));
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    // The thread's own kill lands at the deadline; a moment more lets it say so itself.
    if (answer.wait_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(900)) != std::future_status::ready)
        return {};
    return answer.get();
}

namespace gitmerge {

Result<CreatedWorktree> create_worktree(const std::string& project_root, std::string_view base_in) {
    const fs::path root = project_root_from_worktree(project_root).value_or(project_root);
    std::string base(trim(base_in));
    if (base.empty()) base = "main";
    if (auto ok = usable_ref_name("base", base); !ok) return std::unexpected(ok.error());
    if (!git(root, {"rev-parse", "--git-dir"})) return failf("Not a git repository: {}", root.string());
    // A name another user could foresee is one they could take first, or plant a branch at.
    const std::optional<unsigned> adjective = pick_index(), noun = pick_index();
    if (!adjective || !noun)
        return fail("Failed to create worktree: the system's secure random source failed, so no name could be "
                    "picked. Nothing was created.");
    keep_excludes(root);

    WorktreeBase wb;
    FetchOutcome f = fetch_with_deadline(root, base, 20, false);
    if (f.kind != FetchOutcome::Kind::Succeeded) {
        std::string reason = f.kind == FetchOutcome::Kind::Failed ? f.reason : "did not finish within 20s";
        wb.notes.push_back(fmt::format(
            "`git fetch origin {2}` {1} — basing on the local copy of origin/{0}, which may lag.", base, reason,
            shell_word(base)));
    }
    const std::string remote = fmt::format("origin/{}", base);
    auto resolved = [&](const std::string& rev) -> std::optional<std::string> {
        auto r = git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"});
        if (!r || trim(*r).empty()) return std::nullopt;
        return std::string(trim(*r));
    };
    if (auto sha = resolved(remote)) {
        wb.start_point = remote;
        wb.sha = *sha;
        lead_checkout_note(root, remote, base, wb.notes);
    } else {
        wb.notes.push_back(
            fmt::format("{} does not exist here, so this child is NOT based on the shared remote branch.", remote));
        if (auto local = resolved(base)) {
            wb.start_point = base;
            wb.sha = *local;
        } else {
            auto head = git(root, {"rev-parse", "HEAD"});
            wb.sha = head ? std::string(trim(*head)) : std::string();
            wb.start_point = "HEAD";
            wb.notes.push_back(fmt::format(
                "Local branch `{}` does not exist either — falling back to the lead checkout's HEAD.", base));
        }
        wb.notes.push_back(fmt::format("This child is based on {} = {}. Nothing vouches for that commit being shared; "
                                       "if it is a side commit, every gate this child runs proves nothing about the "
                                       "real tree.",
                                       wb.start_point, first12(wb.sha)));
    }

    const std::string name = fmt::format("{}-{}", WORKTREE_ADJECTIVES[*adjective], WORKTREE_NOUNS[*noun]);
    std::vector<std::string> candidates = {name};
    for (int i = 2; i <= 9; ++i) candidates.push_back(fmt::format("{}-{}", name, i));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    candidates.push_back(
        fmt::format("{}-{}", name, std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
    std::string last;
    for (const std::string& c : candidates) {
        const std::string rel = ".dev/worktree/" + c;
        auto r = git(root, {"worktree", "add", "-b", c, "--end-of-options", rel, wb.start_point});
        if (r) return CreatedWorktree{(root / rel).string(), c, std::move(wb)};
        last = r.error().message;
    }
    return failf("Failed to create worktree: every candidate name from `{}` was refused. The last attempt said: {}",
                 name, last);
}

}  // namespace gitmerge

}  // namespace tarn::crew
