#include "daemon/life/service.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "daemon/life/markers.hpp"
#include "foundation/host/bininstall.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::daemon {

std::filesystem::path boot_script_path(const std::filesystem::path& dir) { return dir / "tarn-boot.sh"; }

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How long systemd waits for `tarn daemon stop` (which itself gives up after 30 s + 5 s + 1 s).
constexpr int kTimeoutStopSecs = 90;

void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A systemd value: specifiers ('%') doubled, and for command lines variables ('$') doubled too.
std::string systemd_escape_value(std::string_view v, bool command) {
    std::string out;
    for (char c : v) {
        if (c == '%') out += "%%";
        else if (command && c == '$') out += "$$";
        else out += c;
    }
    return out;
}

// One word of a command line or an assignment, double-quoted.
std::string systemd_quote(std::string_view v, bool command) {
    std::string out = "\"";
    for (char c : systemd_escape_value(v, command)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string user_name() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    return env_var("USER").value_or("$USER");
}

fs::path absolute_of(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal();
}

// Runs `systemctl --user <args…>`; an error ending with `where` (which names the unit) when it
// cannot be run or fails.
asio::awaitable<Result<void>> systemctl(std::string verb, std::string unit, std::string where) {
    plat::SpawnOptions o;
    o.argv = {"systemctl", "--user", verb};
    if (!unit.empty()) o.argv.push_back(unit);
    std::string shown = "systemctl --user " + verb + (unit.empty() ? "" : " " + unit);
    auto ran = co_await plat::async_run_capture(o);
    if (!ran) co_return failf("{} could not be run ({}); {}", shown, ran.error().message, where);
    if (!ran->status.success()) {
        std::string why = std::string(trim(ran->err.empty() ? ran->out : ran->err));
        co_return failf("{} failed ({}{}{}); {}", shown, plat::describe(ran->status), why.empty() ? "" : ": ", why,
                        where);
    }
    co_return Result<void>{};
}

// Writes and checks the boot resolver; the service command line, or the fallback after a warning.
asio::awaitable<std::vector<std::string>> boot_resolver_install(const fs::path& home, const fs::path& binary) {
    const fs::path script = boot_script_path(home);
    auto install = [&]() -> asio::awaitable<Result<void>> {
        if (auto made = plat::create_missing_dirs(home); !made) co_return fail(made.error());
        if (auto w = plat::write_private_file_atomic(script, boot_resolver_script(home, binary)); !w)
            co_return fail(w.error());
        if (::chmod(script.c_str(), 0700) != 0) co_return fail(Error::from_errno().context(script.string()));
        plat::SpawnOptions o;
        o.argv = {"/bin/sh", "-n", script.string()};
        auto checked = co_await plat::async_run_capture(o);
        if (!checked) co_return fail(checked.error());
        if (!checked->status.success())
            co_return failf("the generated boot resolver {} does not parse: {}", script.string(), trim(checked->err));
        co_return Result<void>{};
    };
    auto done = co_await install();
    if (done) co_return std::vector<std::string>{script.string()};
    std::fprintf(stderr,
                 "[tarnkit:install] WARNING: could not install the boot resolver (%s) — supervising %s directly. "
                 "Automatic rollback of a failed upgrade will NOT happen on this machine.\n",
                 done.error().message.c_str(), binary.string().c_str());
    co_return std::vector<std::string>{binary.string(), std::string(kSuperviseWord)};
}

}  // namespace

std::string service_path_value(std::string_view inherited, const std::string& dir) {
    if (dir.empty()) return std::string(inherited);
    if (inherited.empty()) return dir;
    std::string_view rest = inherited;
    for (;;) {
        size_t colon = rest.find(':');
        if (rest.substr(0, colon) == dir) return std::string(inherited);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return fmt::format("{}:{}", dir, inherited);
}

std::string boot_resolver_script(const fs::path& home, const fs::path& binary) {
    return fmt::format(
        R"SH(#!/bin/sh
# tarn boot resolver — GENERATED by `tarn machine install`. Do not edit; it is rewritten on install.
#
# Commit-on-proof: a self-upgrade writes an intent naming the binary it replaced and a deadline.
# When no daemon on the new binary proved itself (held a mesh connection) before that deadline,
# the swap is undone here, in the launch path that the upgrade did not replace, and the known-good
# binary boots instead. This script runs before the program itself because the candidate may be a
# binary that cannot start at all.
set -u
TARN_BOOT_HOME={}
TARN_BOOT_EXE={}
intent="$TARN_BOOT_HOME/upgrade-intent"
# Runs the rest of its words holding the lock of the file $1 (beside it, shared with every state
# directory whose daemon runs that file, and with the program's own swaps and restores), taken
# with flock(1) and waited for 30 s. Without flock(1), or while another upgrade keeps the lock,
# nothing runs (status 1): the files stay as they are and the intent armed, and the supervisor
# this script starts ends the swap under that same lock before it starts a daemon. A folder where
# no lock file can be made is one where nothing can be restored either, so there the words run.
# Only a plain file of this user's is taken: another account could swap its own for a FIFO, whose
# opening would hold this script, and the program it starts, for ever.
# (The lock file is made in a subshell: a failed redirection of a special builtin would end this
# script.)
tarn_boot_locked() {{
  tarn_lock="$1.upgrade-lock"
  shift
  if [ -L "$tarn_lock" ] || {{ [ -e "$tarn_lock" ] && {{ [ ! -f "$tarn_lock" ] || [ ! -r "$tarn_lock" ] || [ ! -O "$tarn_lock" ]; }}; }}; then
    echo "[tarn:boot] WARNING: $tarn_lock is not a lock file this script can take — leaving the upgrade's files as they are"
    return 1
  fi
  if [ ! -e "$tarn_lock" ] && ! (: >>"$tarn_lock") 2>/dev/null; then
    "$@"
    return
  fi
  if ! command -v flock >/dev/null 2>&1; then
    echo "[tarn:boot] WARNING: flock(1) is not installed, so $tarn_lock cannot be taken — leaving the upgrade's files as they are for the supervisor, which takes that lock itself"
    return 1
  fi
  (
    if flock -w 30 9; then
      "$@"
    else
      echo "[tarn:boot] WARNING: $tarn_lock stayed locked by another upgrade for 30 s — leaving the upgrade's files as they are"
      exit 1
    fi
  ) 9<"$tarn_lock"
}}
# Runs the rest of its words holding the locks of every file the intent file $1 names (its
# bin_path and target lines, each once).
tarn_boot_record_locked() {{
  tarn_record=$1
  shift
  tarn_named='
'
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      bin_path=?*) tarn_file=${{line#bin_path=}} ;;
      target=?*) tarn_file=${{line#target=}} ;;
      *) continue ;;
    esac
    case "$tarn_named" in
      *"
$tarn_file
"*) continue ;;
    esac
    tarn_named="$tarn_named$tarn_file
"
    set -- tarn_boot_locked "$tarn_file" "$@"
  done < "$tarn_record"
  "$@"
}}
# Whether the deadline $1 (digits) is over at `now`: passed, or further ahead than any swap writes
# one (its 900 s and an hour for a clock stepped back a little), which only a clock set back far
# since the writing, or no swap at all, writes. Such a window cannot be measured, so it is over.
tarn_boot_expired() {{
  now=$(date +%s 2>/dev/null || echo 0)
  case "$now" in ''|*[!0-9]*) now=0 ;; esac
  [ "$now" -gt 0 ] || return 1
  [ ${{#1}} -le 18 ] || return 0
  [ "$now" -gt "$1" ] || [ "$1" -gt $((now + 4500)) ]
}}
# The staging copies a restore cut short left beside $1 (a link is removed, never followed).
tarn_boot_sweep() {{
  for tarn_staging in "$1.restore" "$1.boot-restore"; do
    if [ -L "$tarn_staging" ] || [ -f "$tarn_staging" ]; then
      rm -f "$tarn_staging" && echo "[tarn:boot] removed $tarn_staging, the staging copy of a restore that was cut short"
    fi
  done
}}
tarn_boot_sweep_locked() {{
  if [ -L "$1.restore" ] || [ -e "$1.restore" ] || [ -L "$1.boot-restore" ] || [ -e "$1.boot-restore" ]; then
    tarn_boot_locked "$1" tarn_boot_sweep "$1"
  fi
}}
# Puts the known-good binary $1 back at $2 through a staging copy beside it.
tarn_boot_restore() {{
  tarn_boot_sweep "$2"
  if [ -x "$1" ] && cp "$1" "$2.boot-restore" && chmod 755 "$2.boot-restore" && mv -f "$2.boot-restore" "$2"; then
    return 0
  fi
  rm -f "$2.boot-restore"
  return 1
}}
# Every target the intent file $1 lists gets its known-good binary back (its caller holds their
# locks); `restored` is left empty when one could not be.
tarn_boot_restore_listed() {{
  restored=1
  target=''
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      target=*) target=${{line#target=}} ;;
      target_known_good=*)
        good=${{line#target_known_good=}}
        [ -n "$target" ] || continue
        if tarn_boot_restore "$good" "$target"; then
          echo "[tarn:boot] restored the known-good binary: $good -> $target"
        else
          echo "[tarn:boot] ERROR: could not restore $good -> $target"
          restored=''
        fi
        target=''
        ;;
    esac
  done < "$1"
}}
# Sets known_good, bin_path, deadline, to_commit, listed (a target pair is there), lists_exe (a
# target is $TARN_BOOT_EXE), deciding (`restoring=all`: a rollback decided, perhaps cut short),
# marked (`restored=all`: a swap already undone) and proved (`proved=all`: a swap whose commit
# began) from the intent file $1.
tarn_boot_read() {{
  known_good=''
  bin_path=''
  deadline=''
  to_commit=''
  listed=''
  lists_exe=''
  deciding=''
  marked=''
  proved=''
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      known_good=*) known_good=${{line#known_good=}} ;;
      bin_path=*) bin_path=${{line#bin_path=}} ;;
      deadline=*) deadline=${{line#deadline=}} ;;
      to_commit=*) to_commit=${{line#to_commit=}} ;;
      target=*) [ "${{line#target=}}" = "$TARN_BOOT_EXE" ] && lists_exe=1 ;;
      target_known_good=*) listed=1 ;;
      restoring=all) deciding=1 ;;
      restored=all) marked=1 ;;
      proved=all) proved=1 ;;
    esac
  done < "$1"
}}
# Whether $1 is a copy, beside a target, of the swap whose deadline and commit are $2 and $3: the
# folder may be shared with other accounts, so it is a plain file of this user's.
tarn_boot_copy_of() {{
  [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
  grep -q -x -F "deadline=$2" "$1" || return 1
  [ -z "$3" ] || grep -q -x -F "to_commit=$3" "$1"
}}
# The copies beside its targets of the intent file $2 (deadline $3, commit $4), once that swap is
# ended: removed ($1 `drop`) or marked undone (`mark`, so the home that swapped reads that it was);
# or, before its rollback puts anything back, marked as decided (`decide`), so that a rollback cut
# short is finished by whoever holds the locks next, never committed.
tarn_boot_end_beside() {{
  tarn_how=$1
  tarn_of=$2
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      target=?*)
        tarn_copy="${{line#target=}}.upgrade-intent"
        tarn_boot_copy_of "$tarn_copy" "$3" "$4" || continue
        if [ "$tarn_how" = drop ]; then
          rm -f "$tarn_copy"
        elif grep -q -x -F 'restored=all' "$tarn_copy"; then
          :
        elif [ "$tarn_how" = mark ]; then
          echo 'restored=all' >> "$tarn_copy"
        elif ! grep -q -x -F 'restoring=all' "$tarn_copy"; then
          echo 'restoring=all' >> "$tarn_copy"
        fi
        ;;
    esac
  done < "$tarn_of"
}}
# Whether a copy beside a target of the intent file $1 (deadline $2, commit $3) says its swap
# proved itself: its commit began, and was cut before this home's intent went.
tarn_boot_proved_beside() {{
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      target=?*)
        tarn_copy="${{line#target=}}.upgrade-intent"
        tarn_boot_copy_of "$tarn_copy" "$2" "$3" && grep -q -x -F 'proved=all' "$tarn_copy" && return 0
        ;;
    esac
  done < "$1"
  return 1
}}
# This home's own intent, decided again under the locks of the files it names: nothing when it
# was ended or is another swap's by now (its deadline is no longer $1). One whose commit was cut
# is finished, never rolled back over the build that proved itself.
tarn_boot_resolve_home() {{
  [ -f "$intent" ] || return 0
  tarn_boot_read "$intent"
  [ "$deadline" = "$1" ] || return 0
  if [ -n "$listed" ] && tarn_boot_proved_beside "$intent" "$deadline" "$to_commit"; then
    echo "[tarn:boot] the upgrade this intent arms proved itself and its commit was cut short — finishing the commit, booting what is installed"
    tarn_boot_end_beside drop "$intent" "$deadline" "$to_commit"
    rm -f "$intent"
    return 0
  fi
  echo "[tarn:boot] upgrade intent EXPIRED (deadline=$deadline now=$now): nothing ever proved itself on the new binary"
  if [ -n "$bin_path" ] && [ "$bin_path" != "$TARN_BOOT_EXE" ]; then
    echo "[tarn:boot] WARNING: the intent names $bin_path but this supervisor boots $TARN_BOOT_EXE"
  fi
  if [ -n "$listed" ]; then
    # The intent lists every file the swap wrote, not only the one this script boots: each goes
    # back, and the intent is retired only once all of them hold the known-good binary again;
    # else it stays armed and the next start tries again.
    tarn_boot_restore_listed "$intent"
    if [ -n "$restored" ]; then
      tarn_boot_end_beside drop "$intent" "$deadline" "$to_commit"
      echo 'restored=all' >> "$intent"
      mv -f "$intent" "$TARN_BOOT_HOME/upgrade-intent.expired" 2>/dev/null || rm -f "$intent"
    else
      echo "[tarn:boot] ERROR: not every file the upgrade wrote holds its known-good binary again; booting what is installed, the intent left armed for the next start"
    fi
  else
    if [ -n "$known_good" ] && [ -x "$known_good" ] && [ -n "$bin_path" ]; then
      if tarn_boot_restore "$known_good" "$bin_path"; then
        echo "[tarn:boot] restored the known-good binary: $known_good -> $bin_path"
      else
        echo "[tarn:boot] ERROR: could not restore $known_good -> $bin_path; booting what is installed"
      fi
    else
      echo "[tarn:boot] ERROR: the intent names no usable known-good binary ('$known_good'); booting what is installed"
    fi
    mv -f "$intent" "$TARN_BOOT_HOME/upgrade-intent.expired" 2>/dev/null || rm -f "$intent"
  fi
}}
# Another state directory's swap of the file this one boots keeps its intent beside that file too.
# The folder may be shared with other accounts: a copy this user did not write, or one that does
# not list the file it sits beside, is no swap of it; nor is one already marked undone or proved.
# True when it is armed and its deadline over, or its rollback was decided and may have been cut
# short.
tarn_beside="$TARN_BOOT_EXE.upgrade-intent"
tarn_boot_beside_due() {{
  [ -f "$tarn_beside" ] && [ ! -L "$tarn_beside" ] && [ -O "$tarn_beside" ] || return 1
  tarn_boot_read "$tarn_beside"
  [ -n "$lists_exe" ] && [ -z "$marked" ] && [ -z "$proved" ] || return 1
  case "$deadline" in ''|*[!0-9]*) return 1 ;; esac
  [ -z "$deciding" ] || return 0
  tarn_boot_expired "$deadline"
}}
# Past its deadline unproven, decided again under the locks of every file it lists (the home that
# swapped may have committed it meanwhile): every file goes back, and the copies beside them are
# marked undone.
tarn_boot_resolve_beside() {{
  tarn_boot_beside_due && [ "$deadline" = "$1" ] || return 0
  echo "[tarn:boot] $TARN_BOOT_EXE was swapped from another state directory and nothing proved it before its deadline (deadline=$deadline now=${{now:-unknown}})"
  tarn_boot_end_beside decide "$tarn_beside" "$deadline" "$to_commit"
  tarn_boot_restore_listed "$tarn_beside"
  if [ -n "$restored" ]; then
    tarn_boot_end_beside mark "$tarn_beside" "$deadline" "$to_commit"
  fi
}}
tarn_boot_sweep_locked "$TARN_BOOT_EXE"
for tarn_record in "$intent" "$TARN_BOOT_HOME/upgrade-intent.expired"; do
  [ -f "$tarn_record" ] || continue
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      bin_path=?*) tarn_boot_sweep_locked "${{line#bin_path=}}" ;;
      target=?*) tarn_boot_sweep_locked "${{line#target=}}" ;;
    esac
  done < "$tarn_record"
done
if [ -e "$intent" ]; then
  tarn_boot_read "$intent"
  # A non-numeric deadline is not a reason to roll back, but a reason to say so and leave the
  # machine on what it runs.
  case "$deadline" in
    ''|*[!0-9]*)
      echo "[tarn:boot] upgrade intent has no usable deadline ('$deadline') — booting what is installed"
      ;;
    *)
      if tarn_boot_expired "$deadline"; then
        tarn_boot_record_locked "$intent" tarn_boot_resolve_home "$deadline" ||
          echo "[tarn:boot] the expired upgrade intent stays armed for the supervisor; booting what is installed"
      fi
      ;;
  esac
fi
if tarn_boot_beside_due; then
  tarn_boot_record_locked "$tarn_beside" tarn_boot_resolve_beside "$deadline" ||
    echo "[tarn:boot] $tarn_beside stays armed for the supervisor; booting what is installed"
fi
exec "$TARN_BOOT_EXE" __tarnkit_supervise
)SH",
        shell_single_quote(home.string()), shell_single_quote(binary.string()));
}

Result<std::string> service_unit_text(const ServiceUnit& u) {
    for (std::string_view v : {std::string_view(u.home.native()), std::string_view(u.binary.native()),
                               std::string_view(u.path_value), std::string_view(u.log.native())}) {
        if (has_line_break(v)) return failf("cannot write a service unit: a value holds a line break ({})", v);
    }
    for (const auto& w : u.command) {
        if (has_line_break(w)) return failf("cannot write a service unit: a value holds a line break ({})", w);
    }
    std::string exec_start;
    for (const auto& w : u.command) exec_start += (exec_start.empty() ? "" : " ") + systemd_quote(w, true);
    const std::string log = systemd_escape_value(u.log.string(), false);
    return fmt::format(
        "# tarn daemon of the state directory {home} — written by `tarn daemon install`;\n"
        "# `tarn daemon uninstall` removes it.\n"
        "[Unit]\n"
        "Description=tarn daemon ({home})\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "Environment={tarn_home}\n"
        "Environment={path}\n"
        "ExecStart={start}\n"
        "ExecStop={stop} daemon stop\n"
        "KillMode=mixed\n"
        "TimeoutStopSec={timeout}\n"
        "StandardOutput=append:{log}\n"
        "StandardError=append:{log}\n"
        "Restart=on-failure\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        fmt::arg("home", systemd_escape_value(u.home.string(), false)),
        fmt::arg("tarn_home", systemd_quote("TARN_HOME=" + u.home.string(), false)),
        fmt::arg("path", systemd_quote("PATH=" + u.path_value, false)), fmt::arg("start", exec_start),
        fmt::arg("stop", systemd_quote(u.binary.string(), true)), fmt::arg("timeout", kTimeoutStopSecs),
        fmt::arg("log", log));
}

asio::awaitable<Result<void>> daemonservice_install() {
    auto exe = plat::own_executable();
    if (!exe) co_return fail("cannot find the path of this program (/proc/self/exe)");
    const fs::path home = absolute_of(home_dir());

    fs::path binary = *exe;
    const fs::path copy = home / "bin" / "tarn";
    if (same_path(*exe, copy)) {
        auto record = read_install_record(copy);
        std::error_code ec;
        if (!record || !fs::exists(record->source, ec))
            co_return failf("refusing to record {} as this machine's binary — that is the daemon-managed copy on every "
                            "session's PATH, not an installed binary, and nothing records where its bytes came from. "
                            "Re-run through the real binary (e.g. ~/.local/bin/tarn or /usr/local/bin/tarn). Nothing "
                            "was written. (#0119)",
                            *exe);
        binary = record->source;
    }

    const fs::path logs = home / "logs";
    if (auto made = plat::create_missing_dirs(logs); !made) co_return fail(made.error());
    ServiceUnit unit;
    unit.home = home;
    unit.binary = binary;
    unit.log = logs / "daemon-supervised.log";
    unit.path_value = service_path_value(env_var("PATH").value_or(""), binary.parent_path().string());
    unit.command = co_await boot_resolver_install(home, binary);

    auto text = service_unit_text(unit);
    if (!text) co_return fail(text.error());
    auto dir = update::user_unit_dir();
    if (!dir) co_return fail(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) co_return fail(Error(ec.message(), ec.value()).context(dir->string()));
    const std::string name = update::service_unit_name(home);
    const fs::path unit_path = *dir / name;
    if (auto w = plat::write_private_file_atomic(unit_path, *text); !w) co_return fail(w.error());

    const std::string written = fmt::format("the unit is written at {}", unit_path.string());
    if (auto r = co_await systemctl("daemon-reload", "", written); !r) co_return fail(r.error());
    if (auto r = co_await systemctl("enable", name, written); !r) co_return fail(r.error());
    out(fmt::format("installed the systemd user service {} ({})\n"
                    "It runs the supervised daemon of {} and starts when you log in; start it now with\n"
                    "    systemctl --user start {}\n"
                    "To start it at boot without a login, run once: loginctl enable-linger {}\n",
                    name, unit_path.string(), home.string(), name, user_name()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> daemonservice_uninstall() {
    const fs::path home = absolute_of(home_dir());
    auto dir = update::user_unit_dir();
    if (!dir) co_return fail(dir.error());
    const std::string name = update::service_unit_name(home);
    const fs::path unit_path = *dir / name;
    std::error_code ec;
    if (!fs::exists(unit_path, ec)) {
        out(fmt::format("no tarn service is installed for {} ({} does not exist)\n", home.string(), unit_path.string()));
        co_return Result<void>{};
    }
    if (auto r = co_await systemctl("disable", name, fmt::format("{} is left in place", unit_path.string())); !r)
        co_return fail(r.error());
    fs::remove(unit_path, ec);
    if (ec) co_return fail(Error(ec.message(), ec.value()).context(unit_path.string()));
    if (auto r = co_await systemctl("daemon-reload", "", fmt::format("{} was removed", unit_path.string())); !r)
        std::fprintf(stderr, "[tarnkit:install] %s\n", r.error().message.c_str());
    out(fmt::format("removed the systemd user service {} ({})\n", name, unit_path.string()));
    co_return Result<void>{};
}

}  // namespace tarn::daemon
