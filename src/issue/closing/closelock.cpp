/*
 * Takes, judges, replaces and releases small lock files under `.tarnkit/issues`, and builds the
 * texts a close prints about the cost of its verify command. Both lock kinds go through
 * `closelock_take`, which is given a `CloseLockKind` of callbacks that parse the holder, word the
 * refusals and clean up after a dead holder. A taker publishes its file if the name is free;
 * otherwise it reads the file there, asks `lock_holder_alive`, and either refuses or replaces it.
 * The caller keeps the returned `HeldLock`, may add the running suite to it, and hands it to
 * `lock_release`, which compares the file with the remembered content. The cost texts rest on
 * `verify_cmd_program`, whose empty result means a cheap command.
 */
#include "issue/closing/closelock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/git.hpp"
#include "issue/holder.hpp"
#include "platform/files.hpp"
#include "platform/procprobe.hpp"
#include "session/life/verdict.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// A signed decimal with an optional sign, whole; nothing for anything else.
std::optional<int64_t> closelock_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto v = parse_u64_decimal(s);
    // The magnitude is capped before the sign is applied, so neither the cast nor the negation can
    // overflow. The price is that the lowest value is refused: "-9223372036854775808" has a
    // magnitude one above INT64_MAX and gives nothing.
    if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
}

// The takers' advisory lock stays for good (removing a lock file others may wait on would let two
// holders in), so it sits in the repository's git directory, where no `git status` lists it; a
// project without one keeps it in `.tarnkit/`.
fs::path takers_lock_path(const fs::path& lock) {
    // The lock is `<root>/.tarnkit/issues/<name>`, so two steps up is `.tarnkit` and a third is
    // the project root. A lock path of another depth would look for the git directory in the wrong
    // place.
    const fs::path tarnkit = lock.parent_path().parent_path();
    if (auto gitdir = git_dir_of(tarnkit.parent_path())) return *gitdir / "tarn-close-locks.lock";
    return tarnkit / ".close-locks.lock";
}

// One look at a lock file. `mtime_s` is the time of writing that is compared with the holder's
// start time, and it stays empty when the file could not be stat'ed.
struct CloseLockSeen {
    std::string text;
    std::optional<int64_t> mtime_s;
};

std::optional<CloseLockSeen> closelock_read(const fs::path& path) {
    auto text = plat::read_private_file(path);
    // A failed read and an absent file both come back as nothing, while a file that exists but is
    // empty gives an empty text. The taker treats all three alike, since none of them names a
    // holder.
    if (!text || !*text) return std::nullopt;
    CloseLockSeen seen{std::move(**text), std::nullopt};
    struct stat st{};
    // A failed stat does not discard the text: the holder is then judged by its pid alone, without
    // the check for a reused pid.
    if (::stat(path.c_str(), &st) == 0) seen.mtime_s = static_cast<int64_t>(st.st_mtime);
    return seen;
}

// How one kind of lock file reads: the holder pid it names (nothing: content to replace without a
// word), whether that pid is reported as taken over, and the refusal for a live holder.
struct CloseLockKind {
    std::function<std::optional<int64_t>(std::string_view text)> holder;
    std::function<std::string(int64_t pid, std::string_view text)> busy;
    std::function<std::string(std::string_view error)> unwritable;
    // What is left of a gone holder's work, ended before its file is replaced.
    std::function<void(std::string_view text)> settle;
};

// The line a verify slot gains once its suite runs: the group leader that a take-over ends.
constexpr std::string_view kSuiteLine = "\nsuite ";

// The slot's text without its suite line, and the suite it names.
std::pair<std::string_view, std::optional<plat::ProcessIdentity>> slot_suite(std::string_view text) {
    // The search runs from the end because the suite line is appended last, after a command that
    // may itself hold several lines.
    const size_t at = text.rfind(kSuiteLine);
    if (at == std::string_view::npos) return {text, std::nullopt};
    auto suite = holder_parse(text.substr(at + kSuiteLine.size()));
    // A tail that does not parse as a process identity is taken to be part of the command, so the
    // whole text is returned untouched.
    if (!suite) return {text, std::nullopt};
    return {text.substr(0, at), suite};
}

// Returns the lock or a refusal text, never an exception of its own making for a busy file. The
// order is fixed: advisory lock, publish, judge, settle, replace. `content` has to be unique to
// this process, as the release recognises its own file by comparing it.
LockOutcome closelock_take(const fs::path& path, const std::string& content, const CloseLockKind& kind) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Every taker looks, judges and replaces under one advisory lock in the store, so two takers
    // never both judge the same dead holder and both replace it (moving the file aside and back
    // could drop a live taker's lock when a third published meanwhile). The kernel lets the
    // advisory lock go when its process dies, so a killed taker never blocks the next.
    auto guard = plat::lock_file_at(takers_lock_path(path));
    // Without the advisory lock nothing is judged or replaced, and the caller gets the refusal for
    // an unwritable store.
    if (!guard) return kind.unwritable(guard.error().message);
    auto published = plat::publish_private_file(path, content);
    if (!published) return kind.unwritable(published.error().message);
    // True means the name was free and now holds `content`, so there is no former holder to
    // report. False is not an error: a file is already there and has to be judged.
    if (*published) return HeldLock{path, content, std::nullopt};
    auto seen = closelock_read(path);
    const auto pid = seen ? kind.holder(seen->text) : std::nullopt;
    // A file that names this very process is not refused but replaced, so a leftover of its own,
    // or one from an earlier process with the same pid, cannot block it. For another pid, being
    // alive is what refuses.
    if (seen && pid && *pid != static_cast<int64_t>(::getpid()) && lock_holder_alive(*pid, seen->mtime_s))
        return kind.busy(*pid, seen->text);
    // Settling precedes the write because the old file is the lasting record of the suite. A taker
    // killed between the two steps leaves that record in place, and the next taker can settle it
    // again.
    if (seen && pid && kind.settle) kind.settle(seen->text);
    // Gone, empty or unreadable: replaced whole, never truncated in place.
    if (auto written = plat::write_private_file_atomic(path, content); !written)
        return kind.unwritable(written.error().message);
    // `took_over` is set just when a pid could be read. Replacing an empty or garbled file
    // therefore produces no taking-over line.
    return HeldLock{path, content, seen && pid ? std::optional<int64_t>(*pid) : std::nullopt};
}

}  // namespace

// The name carries no issue id, so closes of different issues in one project compete for the same
// slot.
fs::path verify_slot_path(const fs::path& root) { return root / ".tarnkit" / "issues" / ".verify-running.lock"; }

// One file per issue id: closing 17 uses `.close-17.lock`, which does not get in the way of
// `.close-18.lock`.
fs::path close_lock_path(const fs::path& root, std::string_view id) {
    return root / ".tarnkit" / "issues" / fmt::format(".close-{}.lock", id);
}

bool lock_holder_alive(int64_t pid, std::optional<int64_t> written_unix_s) {
    // Zero and negative numbers are turned away before the probe, since process calls such as
    // kill(2) read them as groups and not as one process.
    if (pid <= 0 || !session::pid_alive(pid)) return false;
    if (written_unix_s) {
        // Start times read from /proc are good to about a second; a margin of one more keeps a
        // holder that wrote its file in its first second from reading as a newcomer.
        const auto probe = plat::process_probe(pid);
        // For a file written at second 1000, a process started at 1001 still counts as the holder,
        // and one started at 1002 is a newcomer with a reused pid. When no start time can be read
        // the pid is believed, which errs towards refusing the taker.
        if (probe.exists && probe.started_unix_s && static_cast<int64_t>(*probe.started_unix_s) > *written_unix_s + 1)
            return false;
    }
    return true;
}

// `settle` stays empty for this kind, as the file holds nothing but a pid and so names no suite to
// end; `closelock_take` tests for that before calling it.
LockOutcome issue_close_lock(const fs::path& root, std::string_view id) {
    CloseLockKind kind;
    // The whole trimmed text has to be a number. Anything else names no holder, and the file is
    // replaced without a word.
    kind.holder = [](std::string_view text) { return closelock_signed(trim(text)); };
    kind.busy = [id = std::string(id)](int64_t pid, std::string_view) {
        return fmt::format(
            "another `tarn issue close {0}` is already running (pid {1}) and is holding this issue's verify-cmd run. A "
            "second one does not replace it — it starts a SECOND suite. Wait for that one, or `kill {1}` and retry.\n"
            "   ⚠ #0686: retrying with --evidence \"<the command that proves it>\" does NOT pay for a suite — the "
            "evidence is run first and stands the stored verify down if it passes. That is the cheap way out of this "
            "refusal, and it is not --force: a failing item still refuses.",
            id, pid);
    };
    kind.unwritable = [id = std::string(id)](std::string_view error) {
        return fmt::format("could not take the close lock for #{}: {}", id, error);
    };
    return closelock_take(close_lock_path(root, id), std::to_string(::getpid()), kind);
}

LockOutcome verify_run_lock(const fs::path& root, std::string_view id, std::string_view command) {
    CloseLockKind kind;
    kind.holder = [](std::string_view text) -> std::optional<int64_t> {
        // With no tab, `find` gives npos and `substr` returns the whole text, so a file that holds
        // a bare pid still names its holder.
        const auto tab = text.find('\t');
        auto pid = closelock_signed(trim(text.substr(0, tab)));
        // Values outside 32 bits, and zero, count as garbage and are replaced silently. A negative
        // pid in range passes here, but `lock_holder_alive` then reports it gone, so it is taken
        // over and named in the message.
        if (!pid || *pid < INT32_MIN || *pid > INT32_MAX || *pid == 0) return std::nullopt;
        return pid;
    };
    kind.busy = [](int64_t pid, std::string_view whole) {
        // The suite line is cut off first; otherwise it would be printed as the tail of the
        // holder's command.
        const std::string_view text = slot_suite(whole).first;
        std::string_view fields[3] = {"?", "?", "?"};
        size_t at = 0;
        for (int i = 0; i < 3 && at != std::string_view::npos; ++i) {
            // The third field takes everything that is left, so tabs inside the command survive:
            // "4242\t17\tmake\ttest" splits into 4242, 17 and "make\ttest". A short text ends the
            // loop early and the fields not reached keep their "?".
            const size_t tab = i < 2 ? text.find('\t', at) : std::string_view::npos;
            fields[i] = text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
            at = tab == std::string_view::npos ? tab : tab + 1;
        }
        std::string_view command = fields[2];
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.remove_suffix(1);
        return fmt::format(
            "another close is already running a verify-cmd in this repository (pid {}, #{}):\n   $ {}\nA second one "
            "does not SHARE that work — it starts a SECOND build, which cargo serialises onto the same artifact lock "
            "anyway, so the box pays for two processes and finishes no sooner (#0686). Wait for that one, or close on "
            "evidence (`--branch main --evidence \"git grep -q …\"`), which needs no slot at all.",
            pid, fields[1], command);
    };
    kind.unwritable = [](std::string_view error) { return fmt::format("could not take the verify slot: {}", error); };
    // A suite still running for a close that was killed would race the one about to start.
    kind.settle = [](std::string_view text) {
        if (auto suite = slot_suite(text).second) holder_group_end(*suite);
    };
    // The command comes last because it is the one field that may contain tabs. `holder` and
    // `busy` above depend on this order.
    return closelock_take(verify_slot_path(root), fmt::format("{}\t{}\t{}", ::getpid(), id, command), kind);
}

// Call it while holding the slot, once the suite's leader is known. It rewrites the file and the
// caller's `slot` together.
void verify_slot_record_suite(HeldLock& slot, const plat::ProcessIdentity& leader) {
    auto guard = plat::lock_file_at(takers_lock_path(slot.path));
    auto text = plat::read_private_file(slot.path);
    // If the slot was taken over meanwhile, the text differs from what this process wrote, and the
    // new holder's file must stay as it is.
    if (!text || !*text || **text != slot.content) return;
    // Any earlier suite line is dropped before the new one is added, so recording twice leaves one
    // line. "4242\t17\tmake test" becomes the same text followed by "\nsuite " and the leader's
    // identity.
    std::string content = std::string(slot_suite(slot.content).first) + std::string(kSuiteLine) + holder_text(leader);
    // `slot.content` follows the file only after a successful write. If the two differed,
    // `lock_release` would not recognise the file and would leave it behind.
    if (plat::write_private_file_atomic(slot.path, content)) slot.content = std::move(content);
}

void lock_release(const HeldLock& lock) {
    // Under the takers' advisory lock: a taker replacing a file it judged dead must not lose it to
    // a release that read it a moment before.
    auto guard = plat::lock_file_at(takers_lock_path(lock.path));
    auto text = plat::read_private_file(lock.path);
    // The comparison is on the exact bytes, so a file that is missing, unreadable or rewritten by
    // a later holder is left alone and nothing is reported.
    if (text && *text && **text == lock.content) ::unlink(lock.path.c_str());
}

std::string close_lock_takeover_line(std::string_view id, int64_t pid) {
    return fmt::format("#{}: taking over a close lock left by pid {}, which is gone.\n", id, pid);
}

std::string verify_slot_takeover_line(std::string_view id, int64_t pid) {
    return fmt::format("#{}: taking over a verify slot left by pid {}, which is gone.\n", id, pid);
}

// Splits the command into words, with a lone ";" standing for each separator, then judges the
// first real word of each simple command. In `cd sub && make -j4`, `cd` is a known read, the
// separators open a new command, and `make` is returned.
std::optional<std::string> verify_cmd_program(std::string_view command) {
    static constexpr std::string_view kReads[] = {
        "cd",    "test",  "[",      "if",       "then",     "else",      "elif",   "fi",       "for",   "do",
        "done",  "while", "echo",   "set",      "export",   "true",      "false",  "trap",     "read",  "shift",
        "return", "exit", "cmp",    "pushd",    "popd",     "printf",    "local",  "unset",    "git",   "grep",
        "egrep", "fgrep", "rg",     "ripgrep",  "ack",      "ls",        "cat",    "head",     "tail",  "sed",
        "awk",   "jq",    "yq",     "wc",       "find",     "sort",      "uniq",   "tr",       "cut",   "diff",
        "basename", "dirname", "stat", "realpath", "readlink", "file",    "md5",    "shasum",   "sha256sum", "tee",
        "column", "rev",  "nl",     "comm",     "join",     "paste",     "expr",   "seq",      "date",  "pwd",
        "which", "command", "type"};
    // The count is pinned at compile time, so adding or removing a name means changing this number
    // as well.
    static_assert(std::size(kReads) == 73);
    // These words are followed by a command, so they leave the next word in program position. Some
    // are in `kReads` too, but this list is consulted first: in `if make; then`, `if` is passed
    // over and `make` is judged.
    static constexpr std::string_view kLeads[] = {"if", "then", "else", "elif", "do", "while", "!", "{"};
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) words.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        cur.clear();
    };
    for (char c : command) {
        // Quotes are not interpreted, so a separator inside them splits as well: `grep "a|b" f`
        // yields `b"` as a program. An unknown word like that makes the command count as costly.
        if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '\n') {
            flush();
            words.emplace_back(1, ';');
        } else if (c == ' ' || c == '\t') {
            flush();
        } else {
            cur.push_back(c);
        }
    }
    flush();
    bool at_command = true;
    for (const auto& w : words) {
        if (w == ";") {
            at_command = true;
            continue;
        }
        if (!at_command) continue;
        if (w.find('=') != std::string::npos && w.front() != '=') continue;  // NAME=value before the program
        if (std::ranges::find(kLeads, w) != std::end(kLeads)) continue;
        // The words after the program are arguments and are passed over until the next separator.
        at_command = false;
        // "/usr/bin/grep" is judged as "grep" and "./build.sh" as "build.sh"; a word without a
        // slash is used whole.
        const std::string base = w.substr(w.rfind('/') == std::string::npos ? 0 : w.rfind('/') + 1);
        if (std::ranges::find(kReads, base) == std::end(kReads)) return base;
    }
    // An empty command ends here too and so counts as cheap.
    return std::nullopt;
}

std::string verify_cost_note(const std::optional<std::string>& program) {
    if (!program) return "every word in it is a read — seconds";
    return fmt::format("`{}` is not provably cheap, so this may be a FULL BUILD OR SUITE (minutes, and a compile)",
                       *program);
}

std::string verify_run_announce(std::string_view id, const std::optional<std::string>& program,
                                std::string_view command, bool evidence_given) {
    // With evidence the stored command is a fallback that may never run, so the text must not
    // announce it as a certainty.
    if (evidence_given)
        return fmt::format(
            "#{}: this issue has a stored verify-cmd — {} — but you cited --evidence, which is RUN FIRST and stands it "
            "down if it passes (#0686). It runs only if your evidence cannot be run where a pass would mean anything, "
            "or executes nothing.\n  $ {}",
            id, verify_cost_note(program), command);
    return fmt::format("#{}: this close RUNS THE ISSUE'S STORED VERIFY-CMD — {}.\n  $ {}", id, verify_cost_note(program),
                       command);
}

std::optional<std::string> pressure_refusal(std::string_view id, std::string_view command,
                                            const std::optional<std::string>& program, std::string_view level,
                                            std::string_view summary, const std::optional<std::string>& revision) {
    // A cheap command passes under any pressure, and a costly one is stopped at "SATURATED" alone;
    // "TIGHT" and "UNKNOWN" let it through.
    if (level != "SATURATED" || !program) return std::nullopt;
    return fmt::format(
        "Refusing to close #{0}: THE BOX CANNOT AFFORD THIS VERIFY-CMD RIGHT NOW.\n   $ {1}\n   cost: {2}\n   box:  "
        "{3}\nStarting a compile here does not fail as \"out of memory\" — it surfaces as a linker\nerror naming a "
        "`.rcgu.o` file with the word disk nowhere in it (#0428), which reads as\nbroken code and sends the next "
        "reader to re-fix something that is already right.\nTwo ways forward, neither of them the word this refusal "
        "will not print:\n   1. Wait for the box. `tarn machine pressure` is the same verdict this read.\n   2. Close "
        "on EVIDENCE instead, which proves LANDED in milliseconds and is what a\n      close actually needs to "
        "assert:\n        tarn issue close {0} --branch main --evidence \"git grep -q <symbol-the-fix-added> {4} -- "
        "<exact-file>\"\n      ⚠ If you negative-control that grep against the fix's PARENT commit, run the\n        "
        "control at the SAME PATHSPEC as the evidence. A control that greps the\n        DIRECTORY passes on a "
        "pathspec the evidence — which names a FILE — cannot\n        satisfy, and the close then refuses on the one "
        "assertion you thought you had\n        checked.",
        id, command, verify_cost_note(program), summary, revision.value_or("<merged-sha>"));
}

// Takes no level: the caller decides that the reading failed and passes the reason as `summary`. A
// cheap command gives no warning, as it needs no room.
std::optional<std::string> pressure_unread_warning(std::string_view id, const std::optional<std::string>& program,
                                                   std::string_view summary) {
    if (!program) return std::nullopt;
    return fmt::format(
        "⚠ #{}: about to start a build/suite and the box pressure COULD NOT BE READ ({}). That is not the same as "
        "room — nothing here established the box is fine.",
        id, summary);
}

std::optional<std::string> cold_relocation_refusal(std::string_view id, const std::optional<std::string>& program,
                                                   std::string_view level, bool tree_cold,
                                                   std::string_view tree_cost_note, const fs::path& tree) {
    // Stricter than `pressure_refusal`, because a cold tree means a full build: "TIGHT" is enough
    // here. A warm tree, a cheap command, or a level of "CLEAR" or "UNKNOWN" gives no refusal.
    if (!tree_cold || !program || (level != "TIGHT" && level != "SATURATED")) return std::nullopt;
    return fmt::format(
        "Refusing to close #{0}: THIS EVIDENCE WOULD BE A COLD BUILD IN A TREE IT WAS RELOCATED INTO, on a box reading "
        "{1}.\n   cost: {2}\n{3}\nThe relocation is correct — that tree contains the fix and this one does not. What "
        "is not correct is paying for a full build of the crate to find out, several GiB and 10+ minutes, with no "
        "admission lease, beside any landing gate holding the only slot.\n⚠ NOTHING WAS BUILT AND NOTHING WAS "
        "WRITTEN, so this is free to retry. Any ONE of these clears it:\n   1. Warm that tree once, outside this "
        "close, and the build is paid for:\n        cd {4}/connector && cargo check --locked --lib\n   2. Wait for "
        "the box. `tarn machine pressure` is the same verdict this read.\n   3. Cite evidence that needs no compiler, "
        "which proves LANDED in milliseconds:\n        tarn issue close {0} --branch <branch> --evidence \"git grep "
        "-q <symbol-the-fix-added> <sha> -- <exact-file>\"\n   4. `--force`, which closes WITHOUT verifying and says "
        "so on the issue.",
        id, level, verify_cost_note(program), tree_cost_note, tree.string());
}

}  // namespace tarn::issue
