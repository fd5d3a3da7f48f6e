/*
 * Runs git as a child process and turns its exit status and output into answers. Most helpers go
 * through `run`, which hands a plain read to the current `GitAsk` or starts the process in
 * `run_now`; `git_utc_input` and `git_timed` spawn by themselves. At that level an `Error` means
 * git could not be started or waited for, while a non-zero exit is an ordinary result. The
 * wrappers differ in how they tell a failure: as git's text, as an absent value, or as a fallback
 * such as 0 or "?".
 */
#include "crew/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/members/gitask.hpp"
#include "foundation/git.hpp"
#include "platform/process.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Runs that may talk to a remote; each gets the non-interactive environment.
bool touches_network(const GitArgs& args) {
    static constexpr std::string_view kVerbs[] = {"fetch", "push", "pull", "ls-remote", "clone"};
    // Looks at the first argument alone, so the verb has to stand there and not behind a global
    // option such as `-C`.
    return !args.empty() && std::ranges::find(kVerbs, args.front()) != std::end(kVerbs);
}

Env non_interactive() {
    // With prompts off, git fails when it lacks credentials instead of waiting for an answer
    // nobody will type.
    return {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", std::string(kGitSshCommand)}};
}

plat::SpawnOptions git_options(const fs::path& dir, const GitArgs& args, Env env = {}) {
    plat::SpawnOptions o;
    o.argv.reserve(args.size() + 1);
    o.argv.emplace_back("git");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    // A git that reads standard input sees its end at once instead of waiting on our terminal.
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    // `merge` keeps keys that are already there, so a variable the caller set wins over the
    // non-interactive default.
    if (touches_network(args)) env.merge(non_interactive());
    o.env = std::move(env);
    return o;
}

// The spawn layer words a failed start "cannot run git: <why>"; the runner's own words lead.
std::string start_failure(const Error& e) {
    std::string_view why = e.message;
    // 16 is the length of the prefix just tested. `git_start_failure` later takes the new prefix
    // off again to get at the bare cause.
    if (why.starts_with("cannot run git: ")) why.remove_prefix(16);
    return fmt::format("{}{}", kGitStartFailed, why);
}

using Run = GitRun;

// An unlinked file for one stream of one run: nothing to clean up, whatever happens to us. TMPDIR
// first, then /tmp; nothing when neither takes one.
std::optional<plat::UniqueFd> scratch_file() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    for (std::string dir : {std::string(tmp && *tmp ? tmp : "/tmp"), std::string("/tmp")}) {
        plat::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd) return fd;
        // Not every filesystem supports O_TMPFILE. The fallback creates a named file and unlinks
        // it at once, so the descriptor alone keeps it alive.
        std::string name = dir + "/tarn-git-XXXXXX";
        fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) continue;
        ::unlink(name.c_str());
        return fd;
    }
    return std::nullopt;
}

std::string read_back(int fd) {
    std::string out;
    char buf[16384];
    for (off_t at = 0;;) {
        // `pread` carries its own offset. Git wrote through the same open file and left the shared
        // position at the end, so a plain `read` would return nothing.
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return out;
}

// Whether the child ended within `limit` (it is not reaped here).
bool ends_within(plat::Child& child, std::chrono::milliseconds limit) {
    // The deadline is fixed once on the steady clock, so an interrupted poll or a changed wall
    // clock does not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    plat::UniqueFd pidfd = plat::child_pidfd(child);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            // A pidfd becomes readable when its process ends, so the wait returns at once instead
            // of at the next 20 ms step.
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
            if (auto st = plat::try_wait(child)) return true;
        }
    }
}

// Git writes to unlinked files, not pipes, and leads a process group of its own: when this program
// dies mid-run (killed, its terminal closed), git gets neither a SIGPIPE on its next write nor the
// terminal's signals, so a merge or a commit finishes or fails whole instead of stopping halfway.
Result<Run> run_now(const fs::path& dir, const GitArgs& args, Env env,
                    std::optional<std::chrono::milliseconds> limit) {
    plat::SpawnOptions o = git_options(dir, args, std::move(env));
    o.new_process_group = true;
    auto out = scratch_file();
    // Both streams go to files or neither does; one missing file sends the whole run to the pipes
    // below.
    auto err = out ? scratch_file() : std::nullopt;
    if (!out || !err) {
        // No place for a file: pipes still keep git out of our terminal's signals.
        plat::CaptureOptions copts;
        if (limit) {
            copts.timeout = *limit;
            copts.grace = std::chrono::milliseconds(500);
        }
        auto c = plat::run_capture(std::move(o), copts);
        if (!c) return std::unexpected(Error(start_failure(c.error())));
        return Run{c->status, utf8_lossy(c->out), utf8_lossy(c->err), c->timed_out};
    }
    o.out = plat::Stdio::file;
    o.err = plat::Stdio::file;
    // The descriptors stay owned by `out` and `err`, which must live until the output is read back
    // at the end.
    o.files[1] = out->get();
    o.files[2] = err->get();
    auto child = plat::spawn(o);
    if (!child) return std::unexpected(Error(start_failure(child.error())));
    Run r;
    // Only a run with a limit is ever stopped by us, and then with everything it started.
    r.timed_out = limit && !ends_within(*child, *limit);
    // The files are read only after git has ended or been killed, so the output is whole for a
    // finished run and holds whatever was written for one that timed out.
    auto st = r.timed_out ? plat::kill(*child, std::chrono::milliseconds(500)) : plat::wait(*child);
    if (!st) return std::unexpected(Error(start_failure(st.error())));
    r.status = *st;
    r.out = utf8_lossy(read_back(out->get()));
    r.err = utf8_lossy(read_back(err->get()));
    return r;
}

// A read inside a command that asks through a GitAsk is answered by it; a run with a limit or on
// the network is never one to remember.
Result<Run> run(const fs::path& dir, const GitArgs& args, Env env = {},
                std::optional<std::chrono::milliseconds> limit = {}) {
    GitAsk* ask = GitAsk::current();
    // The only environment a `GitAsk` can be told about is this flag, so a run with any other
    // variable goes straight to git.
    const bool utc = env.size() == 1 && env.contains("TZ");
    if (!ask || limit || touches_network(args) || !(env.empty() || utc)) return run_now(dir, args, std::move(env), limit);
    // The callback takes its arguments from the `GitAsk` and not from `args`, so it must run
    // whatever command it is handed.
    return ask->answer(dir, args, utc, [&](const GitArgs& a) { return run_now(dir, a, env, limit); });
}

Result<std::string> fail_text(std::string text) { return std::unexpected(Error(std::move(text))); }

std::optional<uint32_t> parse_u32_exact(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits: "", "12 " and 4294967296 all give nothing.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

bool is_hex(std::string_view s) {
    // True for an empty string, so a caller has to check the length as well.
    return std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<std::string_view> git_start_failure(std::string_view message) {
    if (!message.starts_with(kGitStartFailed)) return std::nullopt;
    // The result is a view into `message` and must not outlive it.
    return message.substr(kGitStartFailed.size());
}

GitArgs status_args(std::initializer_list<std::string_view> more) {
    // Works on a copy, so the added arguments do not leak into the shared list.
    GitArgs args = kStatusArgs;
    for (std::string_view m : more) args.emplace_back(m);
    return args;
}

bool child_scaffold_path(std::string_view path) {
    // The closing slash keeps the match to what lies inside the directory: `.claude/crew/a`
    // matches, `.claude/crewmate` does not.
    return path == ".claude/settings.local.json" || path.starts_with(".claude/crew/");
}

namespace gitmerge {

Result<std::string> git(const fs::path& dir, const GitArgs& args) {
    auto r = run(dir, args);
    if (!r) return std::unexpected(r.error());
    if (r->status.success()) return std::move(r->out);
    // Some git commands explain a refusal on standard output, as `git commit` does when there is
    // nothing to commit, so that text stands in when standard error is blank.
    std::string_view err = trim(r->err);
    return fail_text(std::string(err.empty() ? trim(r->out) : err));
}

Result<std::string> git_both(const fs::path& dir, const GitArgs& args) {
    auto r = run(dir, args);
    if (!r) return std::unexpected(r.error());
    if (r->status.success()) return std::move(r->out);
    // For commands that split their explanation over both streams. The outer trim removes the line
    // break left over when one of them is blank.
    return fail_text(std::string(trim(fmt::format("{}\n{}", trim(r->out), trim(r->err)))));
}

std::string current_branch(const fs::path& dir) {
    auto r = git(dir, {"branch", "--show-current"});
    // Empty for a detached HEAD as well as for a failed run; a caller cannot tell the two apart
    // here.
    return r ? std::string(trim(*r)) : std::string();
}

Result<std::string> worktree_status(const fs::path& dir) {
    auto r = git(dir, kStatusArgs);
    // A failed status stays an error, so an unreadable worktree is not mistaken for one without
    // changes.
    if (!r) return r;
    if (trim(*r).empty()) return std::string();
    std::string kept;
    std::string_view rest = *r;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string_view path = line.size() > 3 ? line.substr(3) : std::string_view();
        if (path.starts_with(".tarnkit/") || path.starts_with(".dev/") || child_scaffold_path(path)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
    }
    return std::string(trim(kept));
}

std::optional<std::string> project_root_from_worktree(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        // A directory that exists is judged by its repository: a linked worktree gives the
        // repository it belongs to, and one without a link gives nothing.
        auto holder = repository_root(path);
        if (!holder) return std::nullopt;
        auto link = worktree_link_of(*holder);
        if (!link) return std::nullopt;
        return utf8_lossy(link->repository.string());
    }
    // A worktree already removed can be judged by its path alone: `/srv/app/.dev/worktree/f1`
    // gives `/srv/app`. The first match counts, so a nested path gives the outermost root.
    const std::string text = path.string();
    size_t at = text.find("/.dev/worktree/");
    if (at == std::string::npos) return std::nullopt;
    return text.substr(0, at);
}

}  // namespace gitmerge

std::optional<std::string> git_quiet(const fs::path& dir, const GitArgs& args) {
    auto r = run(dir, args);
    // A failure and a blank answer look the same to the caller, so this suits questions where no
    // output means no answer.
    if (!r || !r->status.success() || trim(r->out).empty()) return std::nullopt;
    return std::string(trim(r->out));
}

std::optional<std::string> git_utc(const fs::path& dir, const GitArgs& args) {
    auto r = run(dir, args, {{"TZ", "UTC"}});
    // Unlike `git_quiet`, a successful run with no output gives an empty string, and the text is
    // not trimmed.
    if (!r || !r->status.success()) return std::nullopt;
    return std::move(r->out);
}

std::optional<std::string> git_utc_input(const fs::path& dir, const GitArgs& args, std::string input) {
    // Does not go through `run`, which has no way to pass input along. Standard error is discarded
    // because a failure is told only as an absent value.
    plat::SpawnOptions o = git_options(dir, args, {{"TZ", "UTC"}});
    o.err = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.input = std::move(input);
    auto c = plat::run_capture(std::move(o), copts);
    if (!c || !c->status.success()) return std::nullopt;
    return utf8_lossy(c->out);
}

std::optional<std::string> git_timed(const fs::path& dir, const GitArgs& args, unsigned limit_secs) {
    plat::SpawnOptions o = git_options(dir, args, non_interactive());
    // Set after the options are built, so the run has both the non-interactive variables and UTC
    // times. They are passed for whatever verb is run, not just for the network ones.
    o.env["TZ"] = "UTC";
    o.err = plat::Stdio::null;
    // A group of its own, so the kill also reaches what git started (ssh, a remote helper).
    o.new_process_group = true;
    auto child = plat::spawn(o);
    if (!child) return std::nullopt;
    // The reader owns its descriptor and promise: when it outlives this call (a grandchild still
    // holds the pipe), nothing it touches has gone away.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> bytes = promise->get_future();
    // The pipe is drained while git runs. Were it read only after the exit, an answer larger than
    // the pipe's buffer would block git until the limit struck.
    std::thread([fd = std::make_shared<plat::UniqueFd>(std::move(child->out)), promise] {
        std::string out;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd->get(), buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        promise->set_value(std::move(out));
    }).detach();
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(limit_secs);
    for (;;) {
        // The exit is checked before the deadline, so a git that ended during the last sleep still
        // counts as finished.
        if (auto st = plat::try_wait(*child)) {
            if (!st->success()) return std::nullopt;
            // Git's exit does not close the pipe while a helper it started still holds it. The
            // reader gets two more seconds, so a call can last about that much longer than its
            // limit.
            if (bytes.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
            return utf8_lossy(bytes.get());
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
            (void)plat::send_signal(*child, SIGKILL);
            (void)plat::wait(*child);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Result<std::string> git_plain(const fs::path& dir, const GitArgs& args, bool utc) {
    auto r = utc ? run(dir, args, {{"TZ", "UTC"}}) : run(dir, args);
    if (!r) return std::unexpected(r.error());
    if (r->status.success()) return std::move(r->out);
    // Only standard error is reported, so the message is empty when git explained itself on
    // standard output or not at all.
    return fail_text(std::string(trim(r->err)));
}

Result<std::string> git_bounded(const fs::path& dir, const GitArgs& args, unsigned limit_secs) {
    // Passing a limit also keeps the run away from any `GitAsk`, so git is really started each
    // time.
    auto r = run(dir, args, {}, std::chrono::seconds(limit_secs));
    if (!r) return std::unexpected(r.error());
    // Must come before the status is looked at: a killed run would otherwise be reported as a
    // failure of git, with whatever it had printed so far.
    if (r->timed_out) return fail_text(fmt::format("did not finish within {}s", limit_secs));
    if (r->status.success()) return std::move(r->out);
    std::string_view err = trim(r->err);
    return fail_text(std::string(err.empty() ? trim(r->out) : err));
}

Result<void> usable_ref_name(std::string_view what, std::string_view name) {
    auto refuse = [&](std::string_view why) -> Result<void> {
        // The text promises that nothing was run, so callers have to check the name before their
        // first git command.
        return failf("REFUSING: {} `{}` {}. Nothing was run.", what, name, why);
    };
    if (name.starts_with("-")) return refuse("begins with `-`, so git would read it as an option");
    // git resolves these as revisions before any branch of that name: `@` is HEAD, `@{…}` a reflog
    // or upstream entry, FETCH_HEAD and its kin the pseudo-refs of the last operation.
    const bool pseudo_ref = name.ends_with("HEAD") && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (name == "@" || name.find("@{") != std::string_view::npos || pseudo_ref)
        return refuse("is revision syntax, not a branch name");
    // Comes last because it gives no detail; the tests above catch the cases that have a reason of
    // their own.
    if (!branch_name_valid(name)) return refuse("is not a valid branch name");
    return {};
}

bool branch_name_valid(std::string_view name) {
    // git's own test, byte for byte: each part of "refs/heads/<name>" between slashes is
    // non-empty, starts with no '.', ends in no ".lock", and holds no "..", no "@{", no control
    // or DEL byte and none of ` ~^:?*[\`; the whole ends in no '.'.
    if (name.empty() || name.starts_with('-') || name == "HEAD") return false;
    std::string_view rest = name;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // The empty part refuses a leading, trailing or doubled slash: "a//b" splits into "a", ""
        // and "b".
        if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
        // Starts afresh for each part, so the pairs `..` and `@{` are looked for within one part
        // only.
        char last = '\0';
        for (const char c : part) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) return false;
            if (c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\')
                return false;
            if ((c == '.' && last == '.') || (c == '{' && last == '@')) return false;
            last = c;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Only the end of the whole name matters here: "a./b" passes and "a/b." does not.
    return !name.ends_with('.');
}

bool commit_resolves(const fs::path& dir, std::string_view rev) {
    // The suffix makes git look the object up and follow a tag to its commit. Without it, a
    // full-length hex id would verify even if the repository holds no such object. The doubled
    // braces are fmt's escape: `main` becomes `main^{commit}`.
    auto r = run(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("{}^{{commit}}", rev)});
    return r && r->status.success() && !trim(r->out).empty();
}

bool ref_exists(const fs::path& dir, std::string_view name) {
    // Takes any revision git can parse, not just a ref, and does not ask for a commit; use
    // `commit_resolves` where one is needed.
    auto r = run(dir, {"rev-parse", "-q", "--verify", "--end-of-options", std::string(name)});
    return r && r->status.success();
}

bool git_path_exists(const fs::path& dir, std::string_view name) {
    // Git is asked for the location because a linked worktree keeps such files in a directory of
    // its own, not under `.git` in the worktree.
    auto r = gitmerge::git(dir, {"rev-parse", "--git-path", std::string(name)});
    if (!r) return false;
    fs::path p(std::string(trim(*r)));
    std::error_code ec;
    // A relative answer is relative to the directory git ran in, so it is joined to `dir` and not
    // to our own working directory.
    return fs::exists(p.is_absolute() ? p : dir / p, ec);
}

std::optional<std::string> in_progress_operation(const fs::path& dir) {
    // One git run names the files that mark each operation, as git's own status tells an operation
    // in progress by them; where its answer cannot be read line by line, each is asked on its own.
    static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
        {"MERGE_HEAD", "a merge"},     {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"},
        {"rebase-merge", "a rebase"}, {"rebase-apply", "a rebase"}};
    std::vector<std::string> args = {"rev-parse"};
    for (const auto& [mark, _] : kMarks) {
        args.push_back("--git-path");
        args.emplace_back(mark);
    }
    if (auto r = gitmerge::git(dir, args)) {
        // The trailing line break goes first, or the split would yield an extra empty entry and
        // the count below would not match.
        std::vector<std::string> paths = split(trim_end(*r), '\n');
        // Answers are matched to marks by position. A path that itself holds a line break changes
        // the count, and the single questions below take over.
        if (paths.size() == std::size(kMarks)) {
            for (size_t i = 0; i < paths.size(); ++i) {
                const fs::path p(paths[i]);
                std::error_code ec;
                // The first mark found names the operation, so the order of `kMarks` decides when
                // several are present; the fallback asks in the same order.
                if (fs::exists(p.is_absolute() ? p : dir / p, ec)) return std::string(kMarks[i].second);
            }
            return std::nullopt;
        }
    }
    if (ref_exists(dir, "MERGE_HEAD")) return "a merge";
    if (ref_exists(dir, "CHERRY_PICK_HEAD")) return "a cherry-pick";
    if (ref_exists(dir, "REVERT_HEAD")) return "a revert";
    if (git_path_exists(dir, "rebase-merge") || git_path_exists(dir, "rebase-apply")) return "a rebase";
    return std::nullopt;
}

std::string sha_short(const fs::path& dir, std::string_view rev) {
    auto r = gitmerge::git(dir, {"rev-parse", "--short", "--end-of-options", std::string(rev)});
    // "?" is meant for display: it stands for a revision that does not resolve as well as for a
    // git that failed.
    if (!r || trim(*r).empty()) return "?";
    return std::string(trim(*r));
}

Ancestry is_ancestor(const fs::path& dir, std::string_view a, std::string_view b) {
    auto r = run(dir, {"merge-base", "--is-ancestor", "--end-of-options", std::string(a), std::string(b)});
    // The signal is looked at first, so a killed git is not read as a yes or a no by its exit
    // code.
    if (!r || r->status.signal != 0) return Ancestry::Unknown;
    if (r->status.code == 0) return Ancestry::Yes;
    // Git answers no with exit 1 and uses other codes for errors such as an unknown commit, so
    // these must not be folded into `No`. A commit counts as its own ancestor.
    if (r->status.code == 1) return Ancestry::No;
    return Ancestry::Unknown;
}

Result<std::string> merge_tree_write_tree(const fs::path& dir, std::string_view a, std::string_view b) {
    auto r = run(dir, {"merge-tree", "--write-tree", "--end-of-options", std::string(a), std::string(b)});
    if (!r) {
        std::string_view why = r.error().message;
        // Only a git that failed to start carries the runner's prefix; it is taken off so that
        // this message does not introduce the cause twice.
        if (auto cause = git_start_failure(why)) why = *cause;
        return fail_text(fmt::format("could not run `git merge-tree` in {}: {}", dir.string(), why));
    }
    if (!r->status.success()) {
        std::string code = r->status.signal != 0 ? "by signal" : std::to_string(r->status.code);
        return fail_text(fmt::format("`git merge-tree --write-tree {} {}` exited {} — the merge CONFLICTS, or this "
                                     "git does not support --write-tree. There is no landing tree to be a claim about.",
                                     a, b, code));
    }
    std::string_view first = r->out;
    // The tree id stands alone on the first line; anything git prints after it is ignored.
    first = trim(first.substr(0, first.find('\n')));
    // The length test also guards against an empty line, which `is_hex` would accept.
    if (first.size() >= 7 && is_hex(first)) return std::string(first);
    return fail_text(fmt::format("`git merge-tree` printed no tree oid for {}+{}", a, b));
}

uint32_t rev_list_count(const fs::path& dir, const std::vector<std::string>& include,
                        const std::vector<std::string>& exclude) {
    GitArgs args = {"rev-list", "--count", "--end-of-options"};
    args.insert(args.end(), include.begin(), include.end());
    // "--not" would be read as a revision after --end-of-options; "^rev" says the same.
    for (const std::string& e : exclude) args.emplace_back("^" + e);
    args.emplace_back("--");
    auto r = gitmerge::git(dir, args);
    // 0 stands for a failed run as well as for no commits. Where the difference matters,
    // `left_right_counts` gives nothing on failure.
    if (!r) return 0;
    return parse_u32_exact(trim(*r)).value_or(0);
}

std::optional<std::pair<uint32_t, uint32_t>> left_right_counts(const fs::path& dir, std::string_view a,
                                                               std::string_view b) {
    // Three dots select the commits that just one side has. Output "3\t5" means 3 only on `a` and
    // 5 only on `b`, and gives {3, 5}.
    auto r = gitmerge::git(dir, {"rev-list", "--left-right", "--count", "--end-of-options",
                                 fmt::format("{}...{}", a, b), "--"});
    if (!r) return std::nullopt;
    std::vector<std::string_view> words;
    // Each round trims the blanks before the next word and stops at the second one, so tabs,
    // spaces and the closing line break need no care of their own.
    for (std::string_view rest = *r; !(rest = trim_start(rest)).empty();) {
        size_t end = rest.find_first_of(" \t\r\n");
        words.push_back(rest.substr(0, end));
        if (words.size() == 2 || end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (words.size() < 2) return std::nullopt;
    auto left = parse_u32_exact(words[0]);
    auto right = parse_u32_exact(words[1]);
    if (!left || !right) return std::nullopt;
    return std::pair{*left, *right};
}

namespace guard {

std::optional<fs::path> common_dir(const fs::path& repository) {
    std::optional<fs::path> found;
    // The common directory is shared by a repository and its linked worktrees, so all of them give
    // the same answer. A git that does not know `--path-format` fails the first question, and the
    // second is asked without it.
    if (auto abs = git_quiet(repository, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) {
        found = fs::path(*abs);
    } else if (auto rel = git_quiet(repository, {"rev-parse", "--git-common-dir"})) {
        fs::path p(*rel);
        found = p.is_absolute() ? p : repository / p;
    }
    if (!found) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(*found, ec);
    // Links are resolved so that different routes to one repository compare equal; if that fails,
    // the path is returned as git gave it.
    return ec ? *found : canonical;
}

}  // namespace guard

}  // namespace tarn::crew
