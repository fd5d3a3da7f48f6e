/*
 * Works out which processes go down with the outgoing daemon, says so beforehand, and later stops
 * those that remain. casualty_map_build takes one snapshot of the process table, the claims and
 * each victim's identity; the warnings, the drain report and the final stop read that same map, so
 * they speak of the same pids. The snapshot has to be taken while the old daemon still runs,
 * because its children get a new parent once it exits and can no longer be found as its
 * descendants. leftovers_stop writes its notices before it signals, and judges the outcome by
 * process identity afterwards.
 */
#include "update/upgrade/casualties.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/lineappend.hpp"
#include "session/agent/claims.hpp"
#include "session/life/verdict.hpp"
#include "session/turn/ledger.hpp"
#include "update/upgrade/probe.hpp"
#include "update/policy/status.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

// Bounds both walks up the parent links. Without it a table holding a loop, say 10 under 11 and 11
// under 10, would keep a walk going for good.
constexpr int kCasualtyAncestorSteps = 64;

// Completes the word "process", so zero also takes the plural: "0 processes", "1 process", "2
// processes".
const char* casualty_es(size_t n) { return n == 1 ? "" : "es"; }
const char* casualty_s(size_t n) { return n == 1 ? "" : "s"; }

// A pid the table does not list gives 0, which is below 2 and so ends a walk just as reaching init
// does.
int32_t casualty_parent(const std::map<int32_t, int32_t>& parents, int32_t pid) {
    auto it = parents.find(pid);
    return it == parents.end() ? 0 : it->second;
}

std::string casualty_ids(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, " ")); }

// Appends one line to a regular file, never through a link; the error text when it cannot. The
// file is another program's output, so a part line at its end is fenced off, never cut.
std::optional<std::string> casualty_append(const fs::path& file, const std::string& line) {
    // There is no O_CREAT, so an output file removed in the meantime stays removed and the open
    // reports the error. O_NONBLOCK keeps the open from waiting on a special file that now has
    // this name.
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat st {};
    std::optional<std::string> err;
    // Checked on the open descriptor rather than on the path, so the file examined is the very
    // file written, even if the name changes hands in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "not a regular file";
    } else {
        if (auto r = plat::append_lines(fd, line + "\n", plat::TornTail::fence); !r) err = r.error().message;
    }
    ::close(fd);
    return err;
}

}  // namespace

// Reads the links under /proc. A process that has exited, or a descriptor that is closed or may
// not be read, just drops out, so the result can be empty. A job started with `> out.log 2>&1` has
// the same path on both descriptors and yields one entry.
std::vector<fs::path> process_output_files(int32_t pid) {
    std::vector<fs::path> out;
    for (int fd : {1, 2}) {
        const fs::path link = fmt::format("/proc/{}/fd/{}", pid, fd);
        std::error_code ec;
        const fs::path target = fs::read_symlink(link, ec);
        // Pipes and sockets read back as text such as `pipe:[4711]`, which is not an absolute
        // path.
        if (ec || !target.is_absolute()) continue;
        // The descriptor itself decides (stat through /proc follows it to the open file), and the
        // name must still lead to that file: a removed or replaced one is not where its output goes.
        struct stat st {}, named {};
        if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Device and inode together identify a file. After a log is rotated the old name leads to
        // a new inode, and a notice written there would land in a file this process does not write
        // to.
        if (::stat(target.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) continue;
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
    return out;
}

// Example: daemon 100 has children 200, 300 and 400; 201 is a child of 200, the upgrade is 301
// under 300, and session A claims 200. The walk up from 301 keeps 300 and 100, so the victims are
// 200, 201 and 400. 200 holds the claim itself, 201 finds it one step up, and 400 reaches the top
// without one and becomes unclaimed.
CasualtyMap casualty_map_from(int32_t daemon_pid, int32_t self, const std::vector<ProcessEdge>& table,
                              const std::vector<session::Claim>& claims) {
    CasualtyMap map;
    std::map<int32_t, int32_t> parents;
    // Should a pid appear twice in the table, its last edge counts.
    for (const ProcessEdge& e : table) parents[e.pid] = e.ppid;
    // The command running the upgrade, and everything it belongs to, survives it.
    std::set<int32_t> kept{self};
    int32_t at = self;
    for (int i = 0; i < kCasualtyAncestorSteps; ++i) {
        if (!parents.count(at)) break;
        at = casualty_parent(parents, at);
        // Init and the 0 of an unknown parent are not worth keeping: neither is a process the
        // daemon started.
        if (at < 2) break;
        // Just the ancestor itself is kept, not its other children. Another job of the agent that
        // runs this upgrade therefore remains a victim.
        kept.insert(at);
    }
    for (int32_t d : process_descendants(self, table)) kept.insert(d);
    for (int32_t v : process_descendants(daemon_pid, table))
        if (!kept.count(v)) map.victims.push_back(v);

    // Sorting a copy makes the choice between rival claims independent of the order they were
    // listed in.
    std::vector<session::Claim> sorted = claims;
    std::sort(sorted.begin(), sorted.end(),
              [](const session::Claim& a, const session::Claim& b) { return std::tie(a.sid, a.pid) < std::tie(b.sid, b.pid); });
    // emplace leaves an existing entry alone, so the first claim in sorted order wins: if sessions
    // a1 and b2 both claim pid 500, it belongs to a1.
    std::map<int32_t, std::string> holder;
    for (const session::Claim& c : sorted) holder.emplace(static_cast<int32_t>(c.pid), c.sid);
    for (int32_t v : map.victims) {
        std::optional<std::string> sid;
        // The walk begins at the victim, so its own claim beats that of an ancestor, and a nested
        // agent's jobs go to the nested agent rather than to the one that started it.
        int32_t p = v;
        // With `<=` the victim is looked at in addition to the full number of ancestor steps, 65
        // pids at most.
        for (int i = 0; i <= kCasualtyAncestorSteps && p >= 2; ++i) {
            if (auto it = holder.find(p); it != holder.end()) {
                sid = it->second;
                break;
            }
            p = casualty_parent(parents, p);
        }
        // Each victim lands in exactly one of the two groups, so their sizes add up to that of
        // `victims`.
        if (sid)
            map.by_session[*sid].push_back(v);
        else
            map.unclaimed.push_back(v);
    }
    return map;
}

boost::asio::awaitable<CasualtyMap> casualty_map_build(fs::path endpoint, fs::path home) {
    const std::optional<int64_t> daemon = co_await running_daemon_pid_future(endpoint);
    // Pid 1 would make nearly the whole system a victim. The empty map is a valid answer for the
    // later steps: no warnings, no drain and nothing to stop.
    if (!daemon || *daemon < 2) co_return CasualtyMap{};
    CasualtyMap map =
        casualty_map_from(static_cast<int32_t>(*daemon), static_cast<int32_t>(::getpid()), process_table(), claims_list(home));
    for (int32_t v : map.victims) {
        // A victim that exits before this point gets no identity. drain_report then falls back to
        // its bare pid, while leftovers_stop leaves that pid alone.
        if (auto id = plat::process_identity(v)) map.identities[v] = *id;
        // A victim without a regular output file gets no entry at all, rather than an empty list.
        if (auto files = process_output_files(v); !files.empty()) map.output_files[v] = std::move(files);
    }
    co_return map;
}

// Builds the lines and prints nothing; an empty map gives an empty list.
std::vector<std::string> casualty_warnings(const CasualtyMap& map, std::string_view own_session) {
    std::vector<std::string> lines;
    // With no session of its own the caller gets the neutral wording for each session, as nobody
    // can be addressed as "you".
    if (!own_session.empty()) {
        if (auto it = map.by_session.find(std::string(own_session)); it != map.by_session.end()) {
            const size_t n = it->second.size();
            lines.push_back(fmt::format(
                "[selfupgrade] ⚠ THIS UPGRADE WILL STOP {} OF YOUR OWN BACKGROUND JOB{} — session {}, pid{} {}. They "
                "are children of the daemon being replaced, so they cannot survive it; nothing restarts them and "
                "nothing waits for them. Re-run them after the upgrade.",
                n, n == 1 ? "" : "S", it->first, casualty_s(n), pid_list_text(it->second)));
        }
    }
    for (const auto& [sid, pids] : map.by_session) {
        if (!own_session.empty() && sid == own_session) continue;
        lines.push_back(fmt::format("[selfupgrade] this upgrade will stop {} process{} belonging to session {}: {}",
                                    pids.size(), casualty_es(pids.size()), sid, pid_list_text(pids)));
    }
    if (!map.unclaimed.empty())
        lines.push_back(fmt::format("[selfupgrade] and {} process{} under the outgoing daemon that no agent claim "
                                    "accounts for, so no session can be told: {}",
                                    map.unclaimed.size(), casualty_es(map.unclaimed.size()),
                                    pid_list_text(map.unclaimed)));
    return lines;
}

// Runs the daemon's `stop` verb before the service restart, then measures the effect on the
// processes listed in the map. A failed stop is reported but does not end the function, so the
// session lines below still appear.
boost::asio::awaitable<void> drain_report(const CasualtyMap& map, fs::path install_target, fs::path home) {
    const bool supervised = home_service_unit_holds(home);
    std::optional<std::string> skip;
    if (!supervised)
        skip = "this home is not service-supervised, so the restart's own `daemon stop` already drains it and waits "
               "the whole grace out";
    else if (map.victims.empty())
        skip = "the outgoing daemon owned no agent processes, so there was no turn to interrupt";
    if (skip) {
        log_line(fmt::format("[selfupgrade] drain: not needed here — {}", *skip));
        co_return;
    }
    const std::string stop = "stop";
    const std::vector<std::string> no_extra;
    auto stopped = co_await daemon_verb_run(install_target, home, stop, no_extra);
    size_t exited = 0;
    for (int32_t v : map.victims) {
        auto id = map.identities.find(v);
        // The identity tells a victim from a newcomer on the same pid: if 200 has exited and been
        // handed out again, it counts as exited. Without an identity, a pid that is in use counts
        // as running.
        const bool alive = id != map.identities.end() ? plat::process_identity_alive(id->second) : session::pid_alive(v);
        if (!alive) ++exited;
    }
    const size_t total = map.victims.size();
    // Has to be loaded after the stop above, since the outgoing daemon files its interrupted turns
    // while it shuts down.
    const session::InterruptionStore store = session::interruptions_load(home);
    std::vector<std::string> continued, without;
    // Sorts sessions, not processes. Unclaimed victims count in `exited` and `total`, but appear
    // in neither list.
    for (const auto& [sid, pids] : map.by_session)
        (store.sessions.count(sid) ? continued : without).push_back(sid);
    if (!stopped) {
        log_line(fmt::format("[selfupgrade] ⚠ drain: the outgoing daemon did NOT shut down cleanly ({}) — {} of {} of "
                             "its processes exited. The restart below will cut whatever is still working, which is "
                             "what every swap did before this step existed.",
                             stopped.error().message, exited, total));
        log_line(std::string("[selfupgrade] drain: …and on a service-supervised home that is the EXPECTED failure, not "
                             "a broken swap: `daemon stop` kills the supervisor and then checks it is gone, and "
                             "launchd/systemd has usually respawned one by the time it looks.") +
                 " The count above is measured from the PROCESS TABLE, not from that exit code, so it is the honest "
                 "answer. The restart below replaces the job wholesale (`daemon install` → bootout + bootstrap + "
                 "kickstart), which does not care how many supervisors are standing.");
    } else {
        log_line(fmt::format("[selfupgrade] drain: gave the outgoing daemon its shutdown before the service restart — "
                             "{} of {} of its process{} exited",
                             exited, total, casualty_es(total)));
    }
    if (!continued.empty())
        log_line(fmt::format("[selfupgrade] drain: {} interrupted turn{} recorded, so the next daemon continues {}: {}",
                             continued.size(), casualty_s(continued.size()), continued.size() == 1 ? "it" : "them",
                             casualty_ids(continued)));
    if (!without.empty()) {
        const size_t n = without.size();
        // A missing record means "no turn owed" just when the whole set of victims is gone. With 3
        // of 3 exited the quiet line is logged, whatever the stop verb returned; with 2 of 3 the
        // missing record proves nothing, and the user is told to check.
        if (exited == total)
            log_line(fmt::format("[selfupgrade] drain: {} session{} whose processes this swap stops owed no turn — the "
                                 "outgoing daemon completed its release pass and filed no interrupted turn for {}, so "
                                 "there is nothing to continue: {}",
                                 n, casualty_s(n), n == 1 ? "it" : "them", casualty_ids(without)));
        else
            log_line(fmt::format("[selfupgrade] ⚠ drain: {} session{} whose work this swap stops ha{} NO "
                                 "interrupted-turn record, and the drain did not complete — so nothing judged whether "
                                 "a turn was in flight. NOTHING WILL CONTINUE {}, and nothing has told {}: {}. Send "
                                 "`continue` to any of these that was working.",
                                 n, casualty_s(n), n == 1 ? "s" : "ve", n == 1 ? "IT" : "THEM", n == 1 ? "it" : "them",
                                 casualty_ids(without)));
    }
}

// The order is fixed: pick the victims that are still the same processes, write the notices, stop
// them, then look again. Written first, the notice explains an ending that the process itself may
// have no chance to record.
boost::asio::awaitable<std::vector<int32_t>> leftovers_stop(const CasualtyMap& map, std::string_view target_version,
                                                            std::string_view target_commit) {
    // Built once, so each output file carries the same text and time.
    const std::string notice = fmt::format(
        "[tarn] stopped by a tarn daemon upgrade to {} ({}) at {} — this process was a child of the daemon being "
        "replaced and did not survive it. Nothing is wrong with the work; re-run it.",
        target_version, commit_short12(target_commit), utc_timestamp_now());
    // Only the very processes listed before the swap: a recycled pid is someone else's.
    std::vector<int32_t> left;
    for (int32_t v : map.victims) {
        auto id = map.identities.find(v);
        // Stricter than the count in drain_report, because here a signal follows: a victim whose
        // identity was never recorded is passed over.
        if (id != map.identities.end() && plat::process_identity_alive(id->second)) left.push_back(v);
    }
    if (left.empty()) co_return std::vector<int32_t>{};
    log_line(fmt::format("[selfupgrade] the outgoing daemon left {} process{} running — stopping {}", left.size(),
                         casualty_es(left.size()), pid_list_text(left)));
    // Files that already hold the notice. If pids 10 and 11 share a.log, it gets one line, yet
    // both processes count as noticed: one file, two processes.
    std::set<fs::path> written;
    size_t noticed = 0;
    for (int32_t pid : left) {
        auto files = map.output_files.find(pid);
        if (files == map.output_files.end()) continue;
        bool has = false;
        for (const fs::path& f : files->second) {
            if (written.count(f)) {
                has = true;
                continue;
            }
            if (auto err = casualty_append(f, notice)) {
                // One failed write does not hold up the rest. The file is not added to `written`,
                // so another process that shares it will try again.
                log_line(fmt::format("[selfupgrade] could not write the stop notice into {}: {}",
                                     terminal_safe(f.string()), *err));
                continue;
            }
            written.insert(f);
            has = true;
        }
        if (has) ++noticed;
    }
    log_line(fmt::format("[selfupgrade] stop notice written into {} output file{} for {} of {} stopped process{} ({} "
                         "had no regular file on stdout or stderr)",
                         written.size(), casualty_s(written.size()), noticed, left.size(), casualty_es(left.size()),
                         left.size() - noticed));
    std::vector<int64_t> pids(left.begin(), left.end());
    plat::StopTimings timings;
    // The result of the call below is dropped, because the identity check after it decides what
    // survived.
    timings.grace = std::chrono::seconds(5);
    (void)co_await plat::pids_stop_with_grace(pids, timings);
    // `at` finds an entry for each pid here, since `left` took in only pids with a recorded
    // identity.
    std::vector<int32_t> stubborn;
    for (int32_t pid : left)
        if (plat::process_identity_alive(map.identities.at(pid))) stubborn.push_back(pid);
    if (!stubborn.empty())
        log_line(fmt::format("[selfupgrade] {} process{} the OUTGOING daemon owned survived even SIGKILL: {}",
                             stubborn.size(), casualty_es(stubborn.size()), pid_list_text(stubborn)));
    else
        log_line(fmt::format("[selfupgrade] stopped {} orphaned agent process{} the outgoing daemon had left running",
                             left.size(), casualty_es(left.size())));
    co_return stubborn;
}

}  // namespace tarn::update
