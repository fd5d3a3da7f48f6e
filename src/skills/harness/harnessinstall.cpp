/*
 * Runs version checks and installers as child processes with a time limit and turns the results
 * into outcomes, status entries and report rows. The child runs share one bounded helper, tied to
 * a process-wide stop that is raised once and never lowered, after which new runs fail at once. An
 * install probes the runtime, checks node unless forced, runs the installer with a possible second
 * try into the user's own prefix, widens the PATH and probes again; comparing the two probes
 * chooses the outcome. The report joins fresh probes with the saved selection and last attempts.
 */
#include "skills/harness/harnessinstall.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/activity.hpp"
#include "session/livetable.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_stopping{false};

// Readable once the stop is raised, and from then on: a run started after it ends at once. Made on
// first use and never closed, so no thread can find it gone.
int stop_descriptor() {
    // The static is initialised once even when several threads arrive together. Nothing here reads
    // the descriptor, so its counter never returns to zero and it stays readable. Close-on-exec
    // keeps it out of the programs that are started.
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// A timeout is not an error here: it comes back as a successful result with `timed_out` set, so
// callers test that before they trust the status or the output. A stop, before or during the run,
// does come back as an error.
Result<plat::Captured> run_bounded(std::vector<std::string> argv, std::map<std::string, std::string> env,
                                   std::chrono::milliseconds limit) {
    if (g_stopping.load()) return fail("the daemon is stopping");
    plat::SpawnOptions so;
    so.argv = std::move(argv);
    for (auto& [k, v] : env) so.env[k] = v;
    // The shell that runs an installer starts further programs; a group of their own lets them be
    // signalled together and apart from this process.
    so.new_process_group = true;
    // An installer the daemon started ends with it, kill -9 included: nobody would wait for its
    // outcome, and a second daemon would start a second one beside it.
    so.group_dies_with_parent = true;
    plat::CaptureOptions co;
    co.timeout = limit;
    co.stop_fd = stop_descriptor();
    auto cap = plat::run_capture(std::move(so), co);
    // Turned into an error so that a run cut short by the stop is not reported as the installer's
    // own failure.
    if (cap && cap->stopped) return fail("stopped: the daemon is stopping");
    return cap;
}

std::string shell_program() {
    const char* s = std::getenv("SHELL");
    if (s && *s) return s;
    return "/bin/sh";
}

}  // namespace

void runtime_children_stop() {
    // The flag first: a run that checks it after this point never starts; one that checked before
    // finds the descriptor readable.
    g_stopping.store(true);
    const uint64_t one = 1;
    // An eventfd takes writes of exactly eight bytes. Calling this again only raises the counter.
    // The negation under the void cast quiets the warning about an unused result.
    if (const int fd = stop_descriptor(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}

bool runtime_children_stopping() { return g_stopping.load(); }

// These words become `state` in the status file. None of them is "installing", the one state
// harness_status_view treats as unfinished, so a recorded outcome never turns stale.
std::string_view outcome_word(OutcomeKind k) {
    switch (k) {
        case OutcomeKind::installed: return "installed";
        case OutcomeKind::updated: return "updated";
        case OutcomeKind::already_current: return "already-current";
        case OutcomeKind::refused: return "refused";
        case OutcomeKind::failed: return "failed";
    }
    return "failed";
}

// No node on the PATH, one that cannot be run, one silent for 10 seconds and an answer without a
// version all give the same empty result, which node_requirement_note treats as having no node.
std::optional<unsigned> harness_node_check() {
    auto node = harness_find_on_path("node");
    if (!node) return std::nullopt;
    auto cap = run_bounded({node->string(), "-v"}, {}, 10s);
    if (!cap || cap->timed_out) return std::nullopt;
    return node_major(utf8_lossy(cap->out));
}

ProbeResult harness_probe(const Harness& h) {
    ProbeResult r;
    auto found = harness_find_on_path(h.executable);
    if (!found) return r;
    r.path = *found;
    // Set to broken as soon as a file is found, so each early return below only has to add its
    // message. The kind turns to working at the very end, once a version has been read.
    r.kind = ProbeResult::Kind::broken;
    auto cap = run_bounded({found->string(), std::string(h.version_arg)}, {}, 20s);
    if (!cap) {
        r.message = fmt::format("could not run {}: {}", found->string(), cap.error().message);
        return r;
    }
    if (cap->timed_out) {
        r.message = fmt::format("`{} {}` did not answer within {}s", found->string(), h.version_arg, 20);
        return r;
    }
    const std::string excerpt = output_excerpt(cap->out, cap->err);
    // The status is checked before a version is looked for, because a failing program's error text
    // may hold a number that looks like one.
    if (!cap->status.success()) {
        r.message = fmt::format("`{} {}` exited {}{} — output: {}", found->string(), h.version_arg,
                                plat::describe(cap->status),
                                h.needs_node ? " (this computer's `node` may be too old)" : "", excerpt);
        return r;
    }
    auto v = version_token(utf8_lossy(cap->out));
    // Standard output is tried first; the excerpt prefers the error stream and so catches programs
    // that print their version there.
    if (!v) v = version_token(excerpt);
    if (!v) {
        r.message = fmt::format("`{} {}` exited 0 but printed no version — output: {}", found->string(),
                                h.version_arg, excerpt);
        return r;
    }
    r.kind = ProbeResult::Kind::working;
    r.version = *v;
    return r;
}

// Success carries the output excerpt, not an empty value: harness_install_one quotes it when the
// installer claims success but the runtime is missing or broken.
Result<std::string> run_install_command(const std::string& command, const std::map<std::string, std::string>& env,
                                        bool node_note, std::string_view what, std::chrono::milliseconds limit) {
    const std::string shell = shell_program();
    // The command is a single argument that the shell parses, so whoever builds it must quote any
    // outside value, as harness_install_line does.
    auto cap = run_bounded({shell, "-c", command}, env, limit);
    if (!cap) return failf("could not run {}: {}", shell, cap.error().message);
    if (cap->timed_out) return failf("{} did not finish within 30 minutes — stopped", what);
    const std::string excerpt = output_excerpt(cap->out, cap->err);
    if (!cap->status.success())
        return failf("{}{} — output: {}", plat::describe(cap->status),
                     node_note ? " (needs a modern `node`; check `node -v` on this computer)" : "", excerpt);
    return excerpt;
}

Result<std::string> harness_run_install(const Harness& h, const std::optional<std::string>& prefix) {
    std::map<std::string, std::string> env;
    // npm reads this variable as its `prefix` setting, so the install line stays the same for both
    // tries and only the target changes.
    if (prefix) env["npm_config_prefix"] = *prefix;
    return run_install_command(harness_install_line(h), env, h.needs_node, fmt::format("the installer of {}", h.id));
}

Result<std::string> harness_install_with_retry(const Harness& h) {
    auto first = harness_run_install(h);
    // Run whatever the result, since the installer may just have created a directory such as
    // ~/.local/bin that was not there when the PATH was last widened.
    agent_spawn_path();
    // A row without the retry flag, such as claude, hands its first failure back unchanged.
    if (first || !h.retry_into_user_prefix) return first;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return failf("{} (and $HOME is unset, so there is no prefix to retry into)", first.error().message);
    // A global npm install puts its programs in `bin` under the prefix, here ~/.local/bin, which
    // is one of the directories agent_spawn_path looks for. Another prefix would need a matching
    // entry there.
    const std::string prefix = (fs::path(home) / ".local").string();
    plat::print_err(fmt::format(
        "[tarnkit:harness] installing {} into npm's global prefix failed; retrying into {}, which this account owns — "
        "a machine created from a multi-tenant host is an unprivileged user who cannot write the system one and "
        "cannot sudo. First failure: {}\n",
        h.id, prefix, terminal_safe(first.error().message)));
    auto second = harness_run_install(h, prefix);
    // Both messages are kept, since the first failure may be the real cause and the second only
    // its consequence.
    if (!second)
        return failf("{} — and a retry into {} (which needs no root) failed too: {}", first.error().message, prefix,
                     second.error().message);
    agent_spawn_path();
    return second;
}

std::string path_empty_diagnosis(const Harness& h, std::string_view excerpt) {
    // Reads the same PATH the look-up used, so the message names the directories that were really
    // searched.
    auto path = plat::process_path();
    auto dirs = path ? path_entries(*path) : std::vector<std::string>{};
    std::string search;
    if (dirs.empty()) {
        search = "and this process has an EMPTY PATH, which is the fault by itself";
    } else {
        std::string shown;
        // At most six directories are listed: with eight on the PATH the text shows six and ends
        // in "(+2 more)".
        for (size_t i = 0; i < dirs.size() && i < 6; ++i) shown += (i ? ", " : "") + dirs[i];
        search = "looked in " + shown;
        if (dirs.size() > 6) search += fmt::format(" (+{} more)", dirs.size() - 6);
    }
    return fmt::format(
        "the installer exited 0 but {} is still not findable — {}. The one action that fixes it: find where the "
        "installer actually put {} and add THAT directory to PATH{}{} — output: {}",
        h.executable, search, h.executable, " (this installer lands it in ~/.local/bin)",
        h.needs_node ? ". If it wrote nothing at all, check `node -v` on this computer" : "", excerpt);
}

InstallOutcome harness_install_one(const Harness& h, bool force) {
    InstallOutcome o;
    o.id = std::string(h.id);
    ProbeResult before = harness_probe(h);
    // A runtime that is found but cannot run counts as present, yet leaves `before` empty.
    // Repairing it therefore ends as updated, and the printed line shows "?" for the old version.
    const bool present = before.kind != ProbeResult::Kind::not_found;
    if (before.kind == ProbeResult::Kind::working) o.before = before.version;
    if (!force) {
        // A refusal returns before anything is installed. `after` repeats `before`, so the
        // recorded entry still names the version that is on the computer.
        if (auto note = node_requirement_note(h, harness_node_check())) {
            o.kind = OutcomeKind::refused;
            o.detail = *note;
            o.after = o.before;
            o.path = harness_find_on_path(h.executable);
            return o;
        }
    }
    auto installed = harness_install_with_retry(h);
    // Matters when the retry failed, as that path returns without widening the PATH again;
    // otherwise it finds nothing to add. It has to come before the look-up and the second probe,
    // which both depend on the PATH.
    agent_spawn_path();
    o.path = harness_find_on_path(h.executable);
    ProbeResult after = harness_probe(h);
    if (after.kind == ProbeResult::Kind::working) o.after = after.version;
    // The order of the cases sets the message: the installer's own error first, then a program
    // that cannot be found, then one that cannot run. A failed update of a runtime that still
    // works is "failed" but keeps its version in `after`.
    if (!installed) {
        o.kind = OutcomeKind::failed;
        o.detail = installed.error().message;
    } else if (!o.path) {
        o.kind = OutcomeKind::failed;
        o.detail = path_empty_diagnosis(h, *installed);
    } else if (after.kind == ProbeResult::Kind::broken) {
        o.kind = OutcomeKind::failed;
        o.detail = fmt::format("{} is installed and cannot run, so no session can use it: {} — installer output: {}",
                               h.id, after.message, *installed);
    } else if (present) {
        // 0.160.0 before and 0.161.0 after is an update; the same version on both sides is already
        // current.
        o.kind = o.before != o.after ? OutcomeKind::updated : OutcomeKind::already_current;
    } else {
        o.kind = OutcomeKind::installed;
    }
    return o;
}

std::string harness_outcome_line(const InstallOutcome& o) {
    // The leading space belongs to the optional part, so a missing version or path leaves no gap
    // in the line.
    const std::string version = o.after ? " " + *o.after : "";
    const std::string path = o.path ? fmt::format(" ({})", o.path->string()) : "";
    switch (o.kind) {
        case OutcomeKind::installed: return fmt::format("installed {}{}{}", o.id, version, path);
        case OutcomeKind::updated:
            return fmt::format("updated {} {} → {}{}", o.id, o.before.value_or("?"), o.after.value_or("?"), path);
        case OutcomeKind::already_current: return fmt::format("{} is already current{}{}", o.id, version, path);
        case OutcomeKind::refused: return fmt::format("did NOT install {} — {}", o.id, o.detail);
        case OutcomeKind::failed: return fmt::format("could NOT install {} — {}", o.id, o.detail);
    }
    return {};
}

Json harness_outcome_entry(const InstallOutcome& o, uint64_t now) {
    Json e = Json::object();
    e["state"] = std::string(outcome_word(o.kind));
    const bool has_detail = o.kind == OutcomeKind::refused || o.kind == OutcomeKind::failed;
    // The members are written each time, with null for what does not apply, so a reader need not
    // test for absent keys. `at` must be in milliseconds, as harness_status_view subtracts it from
    // its own clock value.
    e["detail"] = has_detail ? Json(o.detail) : Json(nullptr);
    e["version"] = o.after ? Json(*o.after) : Json(nullptr);
    e["at"] = now;
    e["source"] = "request";
    return e;
}

void harness_outcome_record(const fs::path& state_dir, const InstallOutcome& o) {
    harness_status_write(state_dir, o.id, harness_outcome_entry(o, now_ms()));
}

std::map<std::string, std::vector<std::string>> sessions_by_flavor(
    const session::LiveSessions& live, const std::function<bool(const session::SessionRow&)>& keep) {
    std::map<std::string, std::vector<std::string>> out;
    // Copies, one lookup at a time: the table hands back copies, never holds its lock for a walk.
    for (const auto& id : live.ids()) {
        auto row = live.get(id);
        // A session can end between listing the ids and fetching its row, so an empty row is
        // skipped. An empty `keep` accepts every row. Sessions without activity or without a text
        // flavor are left out.
        if (!row || (keep && !keep(*row)) || !session::activity_has(id) || !row->metadata.is_object()) continue;
        auto f = row->metadata.find("flavor");
        if (f == row->metadata.end() || !f->is_string()) continue;
        out[f->get<std::string>()].push_back(id);
    }
    return out;
}

// `status` has to be a JSON object, which harness_status_read guarantees even for a missing file.
// The call starts the runtime and may wait up to 20 seconds for its answer.
Json harness_report_row(const Harness& h, std::optional<unsigned> node, const Json& status,
                        const std::vector<std::string>& selection, uint64_t now) {
    auto found = harness_find_on_path(h.executable);
    ProbeResult p = harness_probe(h);
    Json row = Json::object();
    row["id"] = std::string(h.id);
    // Installed means it ran and gave a version. A runtime that is found but fails has `onPath`
    // true, `installed` false and the reason in `broken`.
    row["installed"] = p.kind == ProbeResult::Kind::working;
    row["onPath"] = found.has_value();
    row["broken"] = p.kind == ProbeResult::Kind::broken ? Json(p.message) : Json(nullptr);
    row["path"] = found ? Json(found->string()) : Json(nullptr);
    row["version"] = p.kind == ProbeResult::Kind::working ? Json(p.version) : Json(nullptr);
    row["needsNode"] = h.needs_node;
    auto note = node_requirement_note(h, node);
    row["blocked"] = note ? Json(*note) : Json(nullptr);
    row["selected"] = std::find(selection.begin(), selection.end(), h.id) != selection.end();
    auto member = status.find(std::string(h.id));
    // Passed through the view, so an interrupted attempt shows as failed while the file keeps its
    // entry.
    row["lastAttempt"] = member != status.end() ? harness_status_view(*member, now) : Json(nullptr);
    row["retry"] = fmt::format("tarn install {}", h.id);
    return row;
}

Json harness_report(const fs::path& state_dir) {
    // Node, the two files and the clock are read once for all rows, so the rows agree with each
    // other and node runs once. The probes follow one after another: with three runtimes the time
    // limits add up to 10 + 3 × 20 = 70 seconds at worst.
    const auto node = harness_node_check();
    const Json status = harness_status_read(state_dir);
    const auto selection = harness_selection_read(state_dir);
    const uint64_t now = now_ms();
    Json rows = Json::array();
    for (const Harness& h : harnesses()) rows.push_back(harness_report_row(h, node, status, selection, now));
    Json doc = Json::object();
    doc["harnesses"] = std::move(rows);
    doc["node"] = node ? Json(*node) : Json(nullptr);
    doc["minNodeMajor"] = kMinNodeMajor;
    return doc;
}

}  // namespace tarn::skills
