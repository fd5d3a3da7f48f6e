#include "update/upgrade/intent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "platform/proctable.hpp"
#include "update/helpers.hpp"
#include "update/policy/status.hpp"
#include "update/upgrade/swapops.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<fs::path> running_program_file() {
    auto own = plat::own_executable();
    if (!own) return std::nullopt;
    std::string exe = *own;
    if (constexpr std::string_view gone = " (deleted)"; exe.ends_with(gone)) exe.resize(exe.size() - gone.size());
    return fs::path(exe);
}

fs::path upgrade_intent_path(const fs::path& home) { return home / "upgrade-intent"; }
fs::path upgrade_intent_expired_path(const fs::path& home) { return home / "upgrade-intent.expired"; }

bool upgrade_intent_expired(uint64_t deadline, uint64_t now_s) {
    if (now_s > deadline) return true;
    // A clock that reads before 1970 (0) knows nothing of how far ahead a deadline lies.
    return now_s != 0 && deadline - now_s > kUpgradeIntentGraceSecs + kUpgradeIntentClockSlackSecs;
}

namespace {
// Far above any intent written here (a few paths and versions per target).
constexpr size_t kIntentFileMax = 64 * 1024;

// The copy beside `target`, when it is one of this target's: a copy that does not list the file it
// sits beside is not a swap of it, and acting on its list would copy whatever it names over
// whatever it names.
std::optional<UpgradeIntent> target_intent_read(const fs::path& target) {
    auto intent = parse_upgrade_intent_file(target_intent_path(target));
    // A committed swap whose copy is left (its commit was cut) arms nothing.
    if (!intent || intent->proved_all) return std::nullopt;
    for (const IntentTarget& t : intent->targets)
        if (fs::path(t.bin_path) == target) return intent;
    return std::nullopt;
}

// One swap's records, told apart from a later swap's as the copies are.
bool same_swap(const UpgradeIntent& a, const UpgradeIntent& b) {
    return a.deadline == b.deadline && a.to_commit == b.to_commit && a.bin_path == b.bin_path;
}

std::string intent_deadline_text(uint64_t deadline) {
    return iso_utc_from_ms(int64_t(std::min<uint64_t>(deadline, INT64_MAX / 1000) * 1000));
}

// How the window of an expired intent ended, after "the upgrade to V".
std::string intent_window_over_text(uint64_t deadline, uint64_t now_s) {
    if (deadline < now_s) return fmt::format("passed its deadline {}", intent_deadline_text(deadline));
    return fmt::format("has a deadline ({}) further ahead than any upgrade sets one — the clock was set back since, or "
                       "no upgrade wrote it — so its window counts as over",
                       intent_deadline_text(deadline));
}
}  // namespace

std::optional<UpgradeIntent> parse_upgrade_intent(const fs::path& home) {
    return parse_upgrade_intent_file(upgrade_intent_path(home));
}

std::optional<UpgradeIntent> parse_upgrade_intent_file(const fs::path& path) {
    // The copy beside a target lies in a folder other accounts may write: read bounded, regular
    // only, never through a link, and only when this user wrote it, as every intent is.
    auto read = plat::read_untrusted_file(path, kIntentFileMax, true);
    if (!read || !*read) return std::nullopt;
    const std::string text = std::move(**read);
    if (!is_valid_utf8(text)) return std::nullopt;

    UpgradeIntent intent;
    bool has_bin = false, has_known = false;
    std::optional<uint64_t> deadline;
    std::optional<std::string> pending_target;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "bin_path") {
            intent.bin_path = value;
            has_bin = true;
        } else if (key == "known_good") {
            intent.known_good = value;
            has_known = true;
        } else if (key == "from_version") {
            intent.from_version = value;
        } else if (key == "to_version") {
            intent.to_version = value;
        } else if (key == "deadline") {
            deadline = parse_u64_decimal(trim(value));
        } else if (key == "to_commit") {
            intent.to_commit = value;
        } else if (key == "target") {
            pending_target = std::string(value);
        } else if (key == "target_known_good") {
            // A copy counts only as the second line of its pair.
            if (pending_target) intent.targets.push_back({std::move(*pending_target), std::string(value)});
            pending_target.reset();
        } else if (key == "restoring") {
            intent.restoring_all = intent.restoring_all || value == "all";
        } else if (key == "restored") {
            intent.restored_all = value == "all";
        } else if (key == "proved") {
            intent.proved_all = intent.proved_all || value == "all";
        }
    }
    if (!has_bin || !has_known || !deadline) return std::nullopt;
    intent.deadline = *deadline;
    return intent;
}

std::string upgrade_intent_text(const UpgradeIntent& i) {
    std::string text = fmt::format("# tarn upgrade intent — written before the swap, cleared when a daemon proves "
                                   "itself.\n"
                                   "# Read by the boot resolver ({}) with /bin/sh. Do not edit.\n"
                                   "bin_path={}\nknown_good={}\nfrom_version={}\nto_version={}\ndeadline={}\n",
                                   "tarn-boot.sh", i.bin_path, i.known_good, i.from_version, i.to_version, i.deadline);
    if (!i.to_commit.empty()) text += fmt::format("to_commit={}\n", i.to_commit);
    for (const IntentTarget& t : i.targets)
        text += fmt::format("target={}\ntarget_known_good={}\n", t.bin_path, t.known_good);
    if (i.restoring_all) text += "restoring=all\n";
    if (i.restored_all) text += "restored=all\n";
    if (i.proved_all) text += "proved=all\n";
    return text;
}

namespace {
Result<void> intent_write_at(const fs::path& home, const fs::path& path, const UpgradeIntent& intent);
}  // namespace

Result<void> upgrade_intent_write(const fs::path& home, const UpgradeIntent& intent) {
    std::vector<std::pair<const char*, const std::string*>> fields = {
        {"bin_path", &intent.bin_path},
        {"known_good", &intent.known_good},
        {"from_version", &intent.from_version},
        {"to_version", &intent.to_version},
        {"to_commit", &intent.to_commit}};
    for (const IntentTarget& t : intent.targets) {
        fields.emplace_back("target", &t.bin_path);
        fields.emplace_back("target_known_good", &t.known_good);
    }
    for (auto [name, value] : fields) {
        if (value->find_first_of("\r\n") != std::string::npos)
            return failf("refusing to write an upgrade intent whose {} contains a newline — the boot resolver reads "
                         "this file a line at a time and would restore a truncated path",
                         name);
    }
    if (auto made = plat::create_missing_dirs(home); !made) return fail(made.error());
    return intent_write_at(home, upgrade_intent_path(home), intent);
}

fs::path target_intent_path(const fs::path& target) { return fs::path(target.string() + ".upgrade-intent"); }

Result<void> target_intents_write(const fs::path& home, const UpgradeIntent& intent) {
    for (const IntentTarget& t : intent.targets)
        if (auto r = intent_write_at(home, target_intent_path(t.bin_path), intent); !r) return r;
    return {};
}

void target_intents_remove(const UpgradeIntent& intent) {
    for (const IntentTarget& t : intent.targets) {
        const fs::path path = target_intent_path(t.bin_path);
        auto there = parse_upgrade_intent_file(path);
        if (!there || there->deadline != intent.deadline || there->to_commit != intent.to_commit) continue;
        if (::unlink(path.c_str()) == 0) flush_directory(path.parent_path());
    }
}

namespace {

// The whole file at `path`, through a temporary beside it, flushed and renamed.
Result<void> intent_write_at(const fs::path& home, const fs::path& path, const UpgradeIntent& intent) {
    const std::string text = upgrade_intent_text(intent);
    const fs::path tmp(path.string() + ".tmp");
    // A leftover of a write that was cut (or a link planted there) goes first, never followed.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno().context(tmp.string()));
    auto fd = plat::create_private_file(tmp);
    if (!fd) return fail(fd.error().context(tmp.string()));
    bool ok = true;
    for (size_t off = 0; ok && off < text.size();) {
        ssize_t n = ::write(*fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += size_t(n);
    }
    ok = ok && ::fsync(*fd) == 0;
    if (!ok) {
        const Error err = Error::from_errno().context(tmp.string());
        ::close(*fd);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(err);
    }
    ::close(*fd);
    test_stop_point(home, "intent-write");
    if (auto ec = rename_path(tmp, path)) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return failf("cannot put {} in place: {}", path.string(), ec.message());
    }
    flush_directory(path.parent_path());
    return {};
}

}  // namespace

namespace {

// The other file a two-target swap of an earlier build wrote (its intent names only the boot
// target): the program this process runs (the daemon's install target, when the boot resolver
// names another copy), told by the known-good copy the swap left beside it under the same
// ".bak-<commit>" name. Nothing when this process runs `bin_path` itself.
std::optional<IntentTarget> finalize_other_target(const UpgradeIntent& intent) {
    const fs::path bin(intent.bin_path), good(intent.known_good);
    const std::string name = bin.filename().string();
    const std::string good_name = good.filename().string();
    if (name.empty() || !good_name.starts_with(name + ".bak-")) return std::nullopt;
    const std::string suffix = good_name.substr(name.size());
    auto own = running_program_file();
    if (!own) return std::nullopt;
    const fs::path self = *own;
    struct stat a{}, b{};
    if (self == bin || (::stat(self.c_str(), &a) == 0 && ::stat(bin.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                        a.st_ino == b.st_ino))
        return std::nullopt;
    const fs::path self_good = self.parent_path() / (self.filename().string() + suffix);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(self_good, ec))) return std::nullopt;
    return IntentTarget{self.string(), self_good.string()};
}

// What a rollback of `intent` puts back, in order: every target it lists; for an intent of an
// earlier build, the copy this process runs (when it is another) and then `bin_path`.
std::vector<IntentTarget> finalize_targets(const UpgradeIntent& intent) {
    if (!intent.targets.empty()) return intent.targets;
    std::vector<IntentTarget> out;
    if (auto other = finalize_other_target(intent)) out.push_back(std::move(*other));
    out.push_back({intent.bin_path, intent.known_good});
    return out;
}

std::string finalize_where(const std::vector<IntentTarget>& targets) {
    std::string where;
    for (const IntentTarget& t : targets) where += (where.empty() ? "" : " and ") + t.bin_path;
    return where;
}

// Stages `good` beside `bin` (".restore") and renames it over `bin`; false, after saying why, when
// either step fails (`bin` is then untouched and no staging copy is left).
bool finalize_restore(const fs::path& home, const fs::path& bin, const fs::path& good, bool last) {
    const fs::path staging(bin.string() + ".restore");
    restore_leftovers_remove(bin);
    struct stat st{};
    Result<void> staged = ::stat(good.c_str(), &st) == 0 ? copy_to_temporary(good, staging, st.st_mode & 07777)
                                                         : Result<void>(fail(Error::from_errno().context(good.string())));
    if (!staged) {
        log_line(fmt::format("[tarnkit:upgrade] ERROR: could not stage the rollback of {} to {} ({}) — intent left armed",
                             bin.string(), good.string(), staged.error().message));
        return false;
    }
    if (last) test_stop_point(home, "finalize-staged");
    if (auto moved = rename_path(staging, bin)) {
        std::error_code ec;
        fs::remove(staging, ec);
        log_line(fmt::format("[tarnkit:upgrade] ERROR: could not move the rollback into {} ({}) — intent left armed",
                             bin.string(), moved.message()));
        return false;
    }
    flush_directory(bin.parent_path());
    test_stop_point(home, last ? "finalize-renamed" : "finalize-first");
    return true;
}

// Every known-good copy first (nothing is changed when one is gone), then each target in order.
bool finalize_restore_all(const fs::path& home, const UpgradeIntent& intent, const std::vector<IntentTarget>& targets,
                          bool armed) {
    for (const IntentTarget& t : targets) {
        std::error_code ec;
        if (fs::exists(t.known_good, ec)) continue;
        log_line(fmt::format("[tarnkit:upgrade] ERROR: {} expired but its known-good binary {} is GONE — cannot roll "
                             "back; leaving {} in place{}",
                             intent.to_version, t.known_good, t.bin_path,
                             armed ? " and the intent armed for the boot resolver" : ""));
        return false;
    }
    for (size_t n = 0; n < targets.size(); ++n)
        if (!finalize_restore(home, targets[n].bin_path, targets[n].known_good, n + 1 == targets.size())) return false;
    return true;
}

// The locks of every target a rollback writes, taken without waiting: a target locked now is being
// swapped or restored from another home, and the intent stays armed for the next start.
std::optional<std::vector<TargetLock>> finalize_locks(const std::vector<IntentTarget>& targets) {
    std::vector<fs::path> paths;
    for (const IntentTarget& t : targets) paths.emplace_back(t.bin_path);
    auto locks = target_locks_take(std::move(paths));
    if (locks) return std::move(*locks);
    log_line(fmt::format("[tarnkit:upgrade] not rolling back now: {} — the intent stays armed for the next start",
                         locks.error().message));
    return std::nullopt;
}

// The locks of every file `seen` lists, then the record read again under them by `reread`: what
// is decided is decided on the record as it is while they are held, never on the copy read
// before (a commit or another rollback may have ended it meanwhile). Nothing when a lock is held
// elsewhere, or the record is gone or now another swap's.
struct LockedIntent {
    std::vector<TargetLock> locks;
    UpgradeIntent intent;
};
std::optional<LockedIntent> intent_locked_again(const std::vector<IntentTarget>& targets, const UpgradeIntent& seen,
                                                const std::function<std::optional<UpgradeIntent>()>& reread) {
    auto locks = finalize_locks(targets);
    if (!locks) return std::nullopt;
    auto again = reread();
    if (!again || !same_swap(*again, seen)) return std::nullopt;
    return LockedIntent{std::move(*locks), std::move(*again)};
}

// Appends `line` (with its line feed) to the intent file at `path`.
void finalize_mark(const fs::path& path, std::string_view line);
void finalize_mark_restored(const fs::path& path) { finalize_mark(path, "restored=all\n"); }

// The copies of `intent`'s swap beside its targets, marked: `restoring=all` once the rollback is
// decided (before anything is put back), `restored=all` once every target holds its known-good
// binary. The home that swapped reads from them that its swap was rolled back, and nobody else
// takes them for an armed swap.
// `proved=all` once the swap's daemon proved itself, before its home's intent goes.
enum class CopyMark { restoring, restored, proved };
void target_intents_mark(const UpgradeIntent& intent, CopyMark mark) {
    for (const IntentTarget& t : intent.targets) {
        const fs::path path = target_intent_path(t.bin_path);
        auto there = parse_upgrade_intent_file(path);
        if (!there || !same_swap(*there, intent) || there->restored_all || there->proved_all) continue;
        if (mark == CopyMark::restored)
            finalize_mark_restored(path);
        else if (mark == CopyMark::proved)
            finalize_mark(path, "proved=all\n");
        else if (!there->restoring_all)
            finalize_mark(path, "restoring=all\n");
    }
}

// Whether the commit of `intent`'s swap began: a copy of it beside a target says it proved itself.
bool target_intents_say_proved(const UpgradeIntent& intent) {
    for (const IntentTarget& t : intent.targets) {
        auto there = parse_upgrade_intent_file(target_intent_path(t.bin_path));
        if (there && same_swap(*there, intent) && there->proved_all) return true;
    }
    return false;
}

// How far another home got with rolling `intent`'s swap back, as the copies beside its targets
// say: not at all, decided (`restoring=all` only: it may have been cut before every target was
// back), or done.
enum class ElsewhereRollback { none, decided, done };
ElsewhereRollback target_intents_rollback(const UpgradeIntent& intent) {
    ElsewhereRollback seen = ElsewhereRollback::none;
    for (const IntentTarget& t : intent.targets) {
        auto there = parse_upgrade_intent_file(target_intent_path(t.bin_path));
        if (!there || !same_swap(*there, intent)) continue;
        if (there->restored_all) return ElsewhereRollback::done;
        if (there->restoring_all) seen = ElsewhereRollback::decided;
    }
    return seen;
}

void finalize_rolled_back_line(const UpgradeIntent& intent, const std::vector<IntentTarget>& targets) {
    log_line(fmt::format("[tarnkit:upgrade] ROLLED BACK: {} never proved itself before its deadline; {} is back at {}",
                         intent.to_version, intent.from_version, finalize_where(targets)));
}

void finalize_mark(const fs::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (plat::append_lines(fd, line, plat::TornTail::fence)) (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

bool boot_finalize_intent(const fs::path& home) {
    auto seen = parse_upgrade_intent(home);
    if (!seen) return false;
    const std::vector<IntentTarget> targets = finalize_targets(*seen);
    auto held = intent_locked_again(targets, *seen, [&] { return parse_upgrade_intent(home); });
    if (!held) return false;
    const UpgradeIntent* intent = &held->intent;
    if (target_intents_say_proved(*intent)) {
        // Its daemon proved itself and was cut in the middle of the commit: finished, not undone.
        log_line(fmt::format("[tarnkit:upgrade] {} proved itself and its commit was cut short — finishing the "
                             "commit rather than rolling it back",
                             intent->to_version));
        clear_upgrade_intent(home, false);
        return false;
    }
    if (!finalize_restore_all(home, *intent, targets, true)) return false;
    // Marked first: a crash before the rename leaves an armed intent whose next rollback repeats
    // the same copies, and a retired intent always says it was finished.
    finalize_mark_restored(upgrade_intent_path(home));
    target_intents_remove(*intent);
    if (auto retired = rename_path(upgrade_intent_path(home), upgrade_intent_expired_path(home)))
        log_line(fmt::format("[tarnkit:upgrade] WARNING: rolled back to {} but could not retire {} ({}) — harmless, the "
                             "restore is idempotent",
                             intent->from_version, upgrade_intent_path(home).string(), retired.message()));
    finalize_rolled_back_line(*intent, targets);
    return true;
}

bool finish_retired_intent(const fs::path& home) {
    const fs::path retired = upgrade_intent_expired_path(home);
    auto intent = parse_upgrade_intent_file(retired);
    if (!intent || intent->targets.empty() || intent->restored_all) return false;
    // An armed intent is a later upgrade's: the retired one is history then.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(upgrade_intent_path(home), ec))) return false;
    auto held = intent_locked_again(intent->targets, *intent, [&]() -> std::optional<UpgradeIntent> {
        auto again = parse_upgrade_intent_file(retired);
        std::error_code armed_ec;
        if (!again || again->restored_all || fs::exists(fs::symlink_status(upgrade_intent_path(home), armed_ec)))
            return std::nullopt;
        return again;
    });
    if (!held) return false;
    log_line(fmt::format("[tarnkit:upgrade] {} was retired by a boot resolver that restores only {} — putting the "
                         "known-good binary back in every target it lists",
                         retired.string(), held->intent.bin_path));
    if (!finalize_restore_all(home, held->intent, held->intent.targets, false)) return false;
    target_intents_remove(held->intent);
    finalize_mark_restored(retired);
    finalize_rolled_back_line(held->intent, held->intent.targets);
    return true;
}

bool target_finalize_intent(const fs::path& home, const fs::path& program, uint64_t now_s) {
    auto armed_past_deadline = [&]() -> std::optional<UpgradeIntent> {
        auto intent = target_intent_read(program);
        // A rollback decided and cut short is due whatever the clock says now.
        if (!intent || intent->targets.empty() || intent->restored_all ||
            !(intent->restoring_all || upgrade_intent_expired(intent->deadline, now_s)))
            return std::nullopt;
        return intent;
    };
    auto seen = armed_past_deadline();
    if (!seen) return false;
    test_pause_point(home, "finalize-read");
    // The home that swapped may commit it (its daemon proved itself) up to the moment this holds
    // the locks; what counts is the copy as it is then.
    auto held = intent_locked_again(seen->targets, *seen, armed_past_deadline);
    if (!held) return false;
    const UpgradeIntent& intent = held->intent;
    log_line(fmt::format("[tarnkit:upgrade] {} was swapped to {} from another state directory and never proved "
                         "itself before its deadline — restoring the known-good binary before this home starts it",
                         program.string(), intent.to_version));
    // Decided before anything is put back: from here on nobody commits this swap.
    target_intents_mark(intent, CopyMark::restoring);
    if (!finalize_restore_all(home, intent, intent.targets, false)) return false;
    target_intents_mark(intent, CopyMark::restored);
    finalize_rolled_back_line(intent, intent.targets);
    return true;
}

std::optional<std::string> target_waits_for_proof(const fs::path& target, uint64_t now_s) {
    auto intent = target_intent_read(target);
    if (!intent || intent->restored_all) return std::nullopt;
    const std::string deadline = intent_deadline_text(intent->deadline);
    if (intent->restoring_all || upgrade_intent_expired(intent->deadline, now_s))
        return fmt::format("{} was swapped to {} from another state directory and {} without proving itself ({} "
                           "records it) — its known-good binary is restored at the next start of a daemon that runs it "
                           "(`tarn daemon restart`); a new upgrade of it waits until then",
                           target.string(), terminal_safe(intent->to_version),
                           intent_window_over_text(intent->deadline, now_s), target_intent_path(target).string());
    return fmt::format("{} was swapped to {} from another state directory and has not proved itself yet ({} records "
                       "it) — a new upgrade of it waits until that one commits or is rolled back at its deadline {}; "
                       "run it again then",
                       target.string(), terminal_safe(intent->to_version),
                       target_intent_path(target).string(), deadline);
}

void restore_leftovers_sweep(const fs::path& home) {
    std::vector<fs::path> targets;
    for (const fs::path& file : {upgrade_intent_path(home), upgrade_intent_expired_path(home)}) {
        auto intent = parse_upgrade_intent_file(file);
        if (!intent) continue;
        targets.emplace_back(intent->bin_path);
        for (const IntentTarget& t : intent->targets) targets.emplace_back(t.bin_path);
    }
    if (auto own = running_program_file()) targets.push_back(*own);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (const fs::path& target : targets) {
        bool left = false;
        for (const char* suffix : {".restore", ".boot-restore"}) {
            struct stat st{};
            left = left || ::lstat((target.string() + suffix).c_str(), &st) == 0;
        }
        if (!left || target.filename().empty()) continue;
        // A restore in flight (another home's, or this home's other road) keeps its copy.
        if (auto lock = target_lock_take(target)) restore_leftovers_remove(target);
    }
}

void clear_upgrade_intent(const fs::path& home, bool rolled_back) {
    auto intent = parse_upgrade_intent(home);
    if (!intent) return;
    const fs::path path = upgrade_intent_path(home);
    // The copies beside the targets first: a cut here leaves this home's intent, whose own road
    // ends the swap, never a copy that another home would act on after this one is gone. A commit
    // marks them proved rather than removing them, so that road finishes the commit it finds cut,
    // never restores the old build over the one that proved itself; they go once the intent has.
    if (rolled_back)
        target_intents_remove(*intent);
    else
        target_intents_mark(*intent, CopyMark::proved);
    test_stop_point(home, "clear-copies");
    if (::unlink(path.c_str()) != 0) {
        const std::string why = Error::from_errno().message;
        if (!rolled_back)
            log_line(fmt::format("[tarnkit:upgrade] WARNING: could not clear {} ({}) — this machine is HEALTHY on {} "
                                 "but its boot resolver will restore {} after the deadline. Remove that file by hand.",
                                 path.string(), why, intent->to_version, intent->known_good));
        else
            log_line(fmt::format("[tarnkit:upgrade] WARNING: could not clear {} ({}) after a rollback — this machine is "
                                 "already back on {}, so the boot resolver will restore {} a second time over a tree "
                                 "that is already correct. Harmless but confusing; remove that file by hand.",
                                 path.string(), why, intent->from_version, intent->known_good));
        return;
    }
    flush_directory(home);
    if (!rolled_back) target_intents_remove(*intent);
    test_stop_point(home, "clear");
    if (!rolled_back)
        log_line(fmt::format("[tarnkit:upgrade] committed {} -> {}: the new daemon held a mesh connection, so the swap "
                             "is now permanent (known-good {} is no longer armed for restore)",
                             intent->from_version, intent->to_version, intent->known_good));
    else
        log_line(fmt::format("[tarnkit:upgrade] UPGRADE FAILED and was rolled back: {} -> {} did NOT come up, and "
                             "known-good {} has already been restored by this process — so the boot resolver is "
                             "disarmed because its job is DONE, not because the swap worked. This machine is running "
                             "{}, NOT {}.",
                             intent->from_version, intent->to_version, intent->known_good, intent->from_version,
                             intent->to_version));
}

IntentCommit upgrade_intent_commit(const fs::path& home, std::string_view own_commit) {
    auto seen = parse_upgrade_intent(home);
    if (!seen) return IntentCommit::ended;
    const std::vector<IntentTarget> targets = finalize_targets(*seen);
    std::vector<fs::path> paths;
    for (const IntentTarget& t : targets) paths.emplace_back(t.bin_path);
    auto locks = target_locks_take(std::move(paths));
    if (!locks) return IntentCommit::busy;
    auto intent = parse_upgrade_intent(home);
    if (!intent || !intent_proved_by(*intent, own_commit)) return IntentCommit::ended;
    // Another swap's intent now lists other files, whose locks this does not hold.
    if (!same_swap(*intent, *seen)) return IntentCommit::busy;
    if (const ElsewhereRollback undone = target_intents_rollback(*intent); undone != ElsewhereRollback::none) {
        // Undone at its deadline from another state directory before this daemon proved it: the
        // files hold the known-good build, which this home's next start runs. A rollback that was
        // cut after it was decided is finished here first, under the same locks.
        if (undone == ElsewhereRollback::decided && !finalize_restore_all(home, *intent, targets, false))
            return IntentCommit::busy;
        const fs::path path = upgrade_intent_path(home);
        finalize_mark_restored(path);
        target_intents_remove(*intent);
        if (auto retired = rename_path(path, upgrade_intent_expired_path(home)))
            log_line(fmt::format("[tarnkit:upgrade] WARNING: could not retire {} ({}) — harmless, the restore is "
                                 "idempotent",
                                 path.string(), retired.message()));
        log_line(fmt::format("[tarnkit:upgrade] {} was rolled back from another state directory at its deadline "
                             "before this daemon proved it; {} is back at {}",
                             intent->to_version, intent->from_version, finalize_where(targets)));
        return IntentCommit::rolled_back_elsewhere;
    }
    clear_upgrade_intent(home, false);
    return IntentCommit::committed;
}

std::optional<std::string> upgrade_waits_for_proof(const fs::path& home, const std::vector<fs::path>& targets,
                                                   uint64_t now_s) {
    auto intent = parse_upgrade_intent(home);
    if (!intent) {
        // Another home's swap of a file this swap would write arms it just as well.
        for (const fs::path& t : targets)
            if (auto wait = target_waits_for_proof(t, now_s)) return wait;
        return std::nullopt;
    }
    const std::string deadline = intent_deadline_text(intent->deadline);
    if (upgrade_intent_expired(intent->deadline, now_s))
        return fmt::format("the upgrade to {} {} without proving itself, and its known-good {} is to be restored at "
                           "the daemon's next start (`tarn daemon restart`) — a new upgrade waits until {} is back; run "
                           "it again then",
                           terminal_safe(intent->to_version), intent_window_over_text(intent->deadline, now_s),
                           terminal_safe(intent->known_good), terminal_safe(intent->from_version));
    return fmt::format("the upgrade to {} has not proved itself yet, so its known-good {} stays the build a rollback "
                       "restores — a new upgrade waits until {} commits (after 90 s on the mesh) or is rolled back at "
                       "its deadline {}; run it again then",
                       terminal_safe(intent->to_version), terminal_safe(intent->known_good),
                       terminal_safe(intent->to_version), deadline);
}

bool intent_proved_by(const UpgradeIntent& intent, std::string_view own_commit) {
    return intent.to_commit.empty() || commits_match(own_commit, intent.to_commit);
}

ProvisionalStep provisional_step(const UpgradeIntent& intent, uint64_t now_ms, bool connected, uint64_t since_ms,
                                 uint64_t threshold_ms) {
    const uint64_t uptime = since_ms != 0 && since_ms <= now_ms ? now_ms - since_ms : 0;
    if (connected && uptime >= threshold_ms) return ProvisionalStep::Commit;
    if (upgrade_intent_expired(intent.deadline, now_ms / 1000)) return ProvisionalStep::RollBack;
    return ProvisionalStep::Wait;
}

asio::awaitable<void> upgrade_provisional_task(fs::path home, std::chrono::milliseconds poll, uint64_t threshold_ms,
                                               MeshUptimeReader mesh) {
    auto intent = parse_upgrade_intent(home);
    if (!intent) co_return;
    log_line(fmt::format("[tarnkit:upgrade] provisional: running {} with {} armed for restore; committing after {}s "
                         "of mesh uptime, rolling back at the deadline otherwise",
                         intent->to_version, intent->known_good, threshold_ms / 1000));
    const bool proves = intent_proved_by(*intent, buildinfo::commit);
    if (!proves)
        log_line(fmt::format("[tarnkit:upgrade] provisional: this daemon is {}, not {}, the build the intent arms — "
                             "its uptime proves nothing about the swap, so it will not commit it",
                             commit_short12(buildinfo::commit), commit_short12(intent->to_commit)));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool said_busy = false;
    for (;;) {
        const uint64_t now = now_ms();
        const bool connected = proves && mesh.connected && mesh.connected();
        const uint64_t since = mesh.since_ms ? mesh.since_ms() : 0;
        switch (provisional_step(*intent, now, connected, since, threshold_ms)) {
        case ProvisionalStep::Commit: {
            test_pause_point(home, "commit");
            const IntentCommit done = upgrade_intent_commit(home, buildinfo::commit);
            if (done == IntentCommit::busy) {
                if (!std::exchange(said_busy, true))
                    log_line("[tarnkit:upgrade] provisional: a file of the swap is locked by another upgrade or "
                             "restore — committing once it is free");
                break;
            }
            if (done != IntentCommit::rolled_back_elsewhere) co_return;
            log_line(fmt::format("[tarnkit:upgrade] exiting so the supervisor starts {} from {}", intent->from_version,
                                 intent->bin_path));
            std::fflush(nullptr);
            std::_Exit(1);
        }
        case ProvisionalStep::RollBack:
            log_line(fmt::format("[tarnkit:upgrade] {} never held a mesh connection before its deadline — rolling back",
                                 intent->to_version));
            if (!boot_finalize_intent(home)) co_return;
            log_line(fmt::format("[tarnkit:upgrade] exiting so the supervisor starts {} from {}", intent->from_version,
                                 intent->bin_path));
            // The restored binary is on disk; the supervisor starts it once this process is gone.
            // No orderly shutdown: this process's own code is the build that failed to prove itself.
            std::fflush(nullptr);
            std::_Exit(1);
        case ProvisionalStep::Wait: break;
        }
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarn::update
