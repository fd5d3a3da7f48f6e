#include "hosting/helper/verbs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "foundation/control.hpp"
#include "platform/listener.hpp"
#include "platform/localsock.hpp"
#include "hosting/helper/asaccount.hpp"
#include "hosting/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- Records ----------------------------------------------------------------------------------

namespace {

// The text elements of an array member, in order; nothing when the member is not an array.
std::optional<std::vector<std::string>> helper_string_list(const Json& j, std::string_view key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

Json user_info_json(const UserInfo& u) {
    Json j = Json::object();
    j["name"] = u.name;
    j["uid"] = u.uid;
    j["home"] = u.home;
    j["created"] = u.created;
    return j;
}

Result<UserInfo> user_info_from_json(const Json& j) {
    if (!j.is_object()) return fail("an account record must be a JSON object");
    auto name = json_str(j, "name");
    auto uid = json_u64(j, "uid");
    auto home = json_str(j, "home");
    auto created = json_bool(j, "created");
    if (!name) return fail("missing field `name`");
    if (!uid || *uid > UINT32_MAX) return fail("missing field `uid`");
    if (!home) return fail("missing field `home`");
    if (!created) return fail("missing field `created`");
    return UserInfo{*name, static_cast<uint32_t>(*uid), *home, *created};
}

Json daemon_status_reply_json(const DaemonStatus& s) {
    Json j = Json::object();
    j["running"] = s.running;
    if (s.pid) j["pid"] = *s.pid;
    if (s.detail) j["detail"] = *s.detail;
    if (s.idle_stopped) j["idleStopped"] = *s.idle_stopped;
    if (s.harnesses) j["harnesses"] = *s.harnesses;
    return j;
}

Result<DaemonStatus> daemon_status_from_json(const Json& j) {
    auto running = j.is_object() ? json_bool(j, "running") : std::nullopt;
    if (!running) return fail("a daemon status needs a boolean `running`");
    DaemonStatus s;
    s.running = *running;
    if (auto pid = json_u64(j, "pid"); pid && *pid <= UINT32_MAX) s.pid = static_cast<uint32_t>(*pid);
    s.detail = json_str(j, "detail");
    s.idle_stopped = json_bool(j, "idleStopped");
    s.harnesses = helper_string_list(j, "harnesses");
    return s;
}

// ---- Account names and look-up ----------------------------------------------------------------

namespace {

constexpr size_t kAccountNameMax = 31;
constexpr std::array<std::string_view, 7> kReservedAccounts = {"root", "daemon", "bin", "sys",
                                                               "sudo", "admin", "nobody"};
constexpr uint32_t kFirstPersonUid = 1000;
// How long a removal waits for the account's killed processes to be reaped.
constexpr std::chrono::milliseconds kAccountEndWithin{10'000};
// userdel's exit statuses for an account that does not exist and for one a process still uses.
constexpr int kUserdelNoAccount = 6;
constexpr int kUserdelAccountBusy = 8;
// How many times a removal ends the account's processes and asks userdel again when a process
// came back in between (something started as the account while it was being removed).
constexpr int kDestroyAttempts = 5;
// How long a start waits for the tenant's `tarn daemon start` to finish: it ends once the daemon
// answers (its own waits are bounded at well under this), so only a stuck starter is left behind.
constexpr std::chrono::milliseconds kAccountStartWithin{60'000};
// What `write-file` accepts on standard input: credentials and settings, never a bulk copy.
constexpr size_t kHelperInputMax = 16 * 1024 * 1024;

bool account_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

plat::SpawnOptions system_tool(std::vector<std::string> argv) {
    plat::SpawnOptions o;
    o.argv = std::move(argv);
    // Root's own environment (its keys, its workspace settings) is nothing the tools need.
    o.clear_env = true;
    o.env["PATH"] = std::string(kSystemToolPath);
    o.env["LANG"] = "C.UTF-8";
    o.in = plat::Stdio::null;
    return o;
}

Result<void> validate_account_name(std::string_view name) {
    const std::string q = debug_quoted(name);
    if (name.empty() || name.size() > kAccountNameMax)
        return failf("invalid account name {} (1–{} chars)", q, kAccountNameMax);
    if (!account_lower(name[0]) && name[0] != '_')
        return failf("invalid account name {} (must start with a lowercase letter or _)", q);
    for (char c : name)
        if (!account_lower(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_')
            return failf("invalid account name {} (allowed: a-z 0-9 _ -)", q);
    for (auto r : kReservedAccounts)
        if (name == r) return failf("refusing to use the reserved account {}", q);
    return {};
}

std::optional<AccountEntry> parse_passwd_line(std::string_view line) {
    line = trim(line);
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    const auto fields = split(line, ':');
    if (fields.size() < 6) return std::nullopt;
    auto uid = parse_u64_decimal(fields[2]);
    if (!uid || *uid > UINT32_MAX) return std::nullopt;
    AccountEntry e{fields[0], static_cast<uint32_t>(*uid), std::nullopt, fields[5]};
    if (auto gid = parse_u64_decimal(fields[3]); gid && *gid <= UINT32_MAX) e.gid = static_cast<uint32_t>(*gid);
    return e;
}

std::optional<AccountEntry> lookup_account(std::string_view name) {
    auto run = plat::run_capture(system_tool({"getent", "passwd", std::string(name)}));
    if (!run || !run->status.success()) return std::nullopt;
    return parse_passwd_line(run->out);
}

bool helper_account_allowed(std::string_view name, const fs::path& list_path) {
    if (name.starts_with(kTenantAccountPrefix)) return true;
    // A list someone other than root could edit would let that someone hand out every account.
    if (!root_only_path(list_path)) return false;
    auto text = plat::read_untrusted_file(list_path, 64 * 1024);
    if (!text || !*text) return false;
    for (const auto& raw : split(**text, '\n')) {
        const std::string_view line = trim(raw);
        if (line == name) return true;
    }
    return false;
}

// ---- Paths ------------------------------------------------------------------------------------

namespace {

// The components of an absolute path, without the empty one a trailing "/" leaves.
std::vector<std::string> helper_components(const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.lexically_normal())
        if (!c.empty()) parts.push_back(c.string());
    return parts;
}

}  // namespace

Result<void> path_shape_check(const fs::path& path) {
    if (!path.is_absolute()) return failf("path must be absolute: {}", path.string());
    for (const auto& c : path)
        if (c == "..") return failf("path must not contain `..`: {}", path.string());
    return {};
}

Result<void> path_inside_home(const fs::path& path, const fs::path& home) {
    if (auto shape = path_shape_check(path); !shape) return shape;
    std::error_code ec;
    fs::path home_real = fs::canonical(home, ec);
    if (ec) home_real = home;
    fs::path probe = path;
    fs::path resolved;
    for (;;) {
        resolved = fs::canonical(probe, ec);
        if (!ec) break;
        // A link to nothing could be pointed anywhere once the check has passed.
        if (fs::symlink_status(probe, ec).type() == fs::file_type::symlink)
            return failf("refusing to touch {} — {} is a symbolic link that leads nowhere", path.string(),
                         probe.string());
        if (!probe.has_relative_path()) return failf("cannot resolve {}", path.string());
        probe = probe.parent_path();
    }
    const auto inner = helper_components(resolved);
    const auto outer = helper_components(home_real);
    bool inside = inner.size() >= outer.size();
    for (size_t i = 0; inside && i < outer.size(); ++i) inside = inner[i] == outer[i];
    if (!inside)
        return failf("refusing to touch {} — outside the home directory of the target account ({})", path.string(),
                     home_real.string());
    return {};
}

Result<void> root_only_path(const fs::path& path) {
    if (!path.is_absolute()) return failf("{} is not an absolute path", path.string());
    fs::path at;
    for (const auto& part : path.lexically_normal()) {
        if (part.empty()) continue;
        at /= part;
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return failf("{}: {}", at.string(), std::strerror(errno));
        if (S_ISLNK(st.st_mode)) return failf("{} is a symbolic link", at.string());
        if (st.st_uid != 0) return failf("{} is owned by uid {}, not root", at.string(), st.st_uid);
        if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0))
            return failf("{} is writable by others than root", at.string());
    }
    return {};
}

bool process_is_elevated() { return ::geteuid() == 0; }

std::string tenant_program_path() {
    std::error_code ec;
    if (auto own = plat::own_executable(); own && fs::exists(*own, ec)) return *own;
    if (fs::exists(kTenantProgramPath, ec)) return std::string(kTenantProgramPath);
    return "tarn";
}

// ---- The verbs --------------------------------------------------------------------------------

namespace {

using HelperArgs = std::vector<std::string>;

struct HelperCall {
    const HelperArgs& args;  // the verb's words after the verb
    const HelperPlaces& places;
    std::optional<std::string>& input;
};

// An account the helper may act on, with what the as-account child needs.
struct HelperAccount {
    AccountEntry entry;
    AccountIds ids;
};

std::string helper_refusal_list_text(const HelperPlaces& places) {
    return fmt::format("only `{}*` accounts and those listed in {} may be used", kTenantAccountPrefix,
                       places.accounts_list.string());
}

Result<HelperAccount> helper_require_account(std::string_view name, const HelperPlaces& places) {
    auto entry = lookup_account(name);
    if (!entry) return failf("no such account {}", debug_quoted(name));
    if (entry->uid < kFirstPersonUid)
        return failf("refusing to act on privileged account {} (uid {})", debug_quoted(name), entry->uid);
    if (!helper_account_allowed(name, places.accounts_list))
        return failf("refusing to act on {}: {}", debug_quoted(name), helper_refusal_list_text(places));
    if (!entry->gid) return failf("cannot read the group of account {}", debug_quoted(name));
    auto ids = account_ids(std::string(name), entry->uid, *entry->gid);
    if (!ids) return fail(ids.error());
    return HelperAccount{std::move(*entry), std::move(*ids)};
}

Json helper_ok() { return Json{{"ok", true}}; }

Result<Json> verb_ensure_user(HelperCall c) {
    const std::string& name = c.args[0];
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    const std::string q = debug_quoted(name);
    bool created = false;
    auto entry = lookup_account(name);
    if (entry) {
        if (entry->uid < kFirstPersonUid) return failf("refusing to adopt privileged account {} (uid {})", q, entry->uid);
        if (!helper_account_allowed(name, c.places.accounts_list))
            return failf("refusing to act on {}: {}", q, helper_refusal_list_text(c.places));
    } else {
        if (!name.starts_with(kTenantAccountPrefix))
            return failf("refusing to CREATE {}: only `{}*` accounts may be created (map an existing account instead)",
                         q, kTenantAccountPrefix);
        // Created closed, so no other account ever sees the home open, even for a moment.
        auto run = plat::run_capture(
            system_tool({"useradd", "--create-home", "-K", "HOME_MODE=0700", "--shell", "/bin/bash", name}));
        if (!run) return fail(run.error());
        if (!run->status.success()) return failf("useradd {} failed ({})", q, plat::describe(run->status));
        entry = lookup_account(name);
        if (!entry) return failf("account {} missing after useradd", q);
        created = true;
    }
    if (!is_valid_utf8(entry->home)) return fail("path contains invalid UTF-8 characters");
    // Tenants are strangers to each other: a home, made here or adopted, is its account's alone.
    // Done as the account, so a home that is a link or someone else's directory is refused.
    if (!entry->gid) return failf("cannot read the group of account {}", q);
    auto ids = account_ids(name, entry->uid, *entry->gid);
    if (!ids) return fail(ids.error());
    if (auto closed = run_as_account(*ids, {{AccountOp::Kind::close_dir, entry->home}}); !closed)
        return fail(closed.error());
    return user_info_json(UserInfo{name, entry->uid, entry->home, created});
}

Result<mode_t> helper_parse_mode(std::string_view text) {
    if (text.empty() || text.size() > 6) return fail("mode must be octal, e.g. 600");
    mode_t mode = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '7') return fail("mode must be octal, e.g. 600");
        mode = mode * 8 + static_cast<mode_t>(ch - '0');
    }
    // Only permission bits: a tenant's file never becomes set-id or sticky through the helper.
    return mode & 0777;
}

Result<std::string> helper_read_stdin() {
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return failf("cannot read standard input: {}", std::strerror(errno));
        if (r == 0) return all;
        all.append(buf, static_cast<size_t>(r));
        if (all.size() > kHelperInputMax) return failf("the content is larger than {} bytes", kHelperInputMax);
    }
}

Result<Json> verb_write_file(HelperCall c) {
    const std::string& name = c.args[0];
    const fs::path path(c.args[1]);
    auto mode = helper_parse_mode(c.args[2]);
    if (!mode) return fail(mode.error());
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    if (auto shape = path_shape_check(path); !shape) return fail(shape.error());
    if (!c.input) {
        auto read = helper_read_stdin();
        if (!read) return fail(read.error());
        c.input = std::move(*read);
    }
    auto account = helper_require_account(name, c.places);
    if (!account) return fail(account.error());
    if (auto inside = path_inside_home(path, account->entry.home); !inside) return fail(inside.error());
    std::vector<AccountOp> ops;
    ops.push_back({AccountOp::Kind::make_dirs, path.parent_path().string()});
    ops.push_back({AccountOp::Kind::write_file, path.string(), *c.input, *mode});
    if (auto done = run_as_account(account->ids, ops); !done) return fail(done.error());
    return helper_ok();
}

// The account, its home and the state directory of a daemon verb, checked.
struct HelperDaemonTarget {
    HelperAccount account;
    fs::path state;
};

Result<HelperDaemonTarget> helper_daemon_target(const HelperCall& c) {
    const std::string& name = c.args[0];
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    fs::path state(c.args[1]);
    if (auto shape = path_shape_check(state); !shape) return fail(shape.error());
    auto account = helper_require_account(name, c.places);
    if (!account) return fail(account.error());
    if (auto inside = path_inside_home(state, account->entry.home); !inside) return fail(inside.error());
    return HelperDaemonTarget{std::move(*account), std::move(state)};
}

// `runuser -u <name> -- env -i PATH=… HOME=… USER=… LOGNAME=… LANG=… TARN_HOME=… TMPDIR=…
// [TARN_IDLE_STOP_SEC=…] [TARNKIT_MACHINE_ID=…] <tenant> daemon <verb>`: the tenant's daemon starts
// from nothing of root's (no keys, no workspace settings, no `.env` entries), as sudo's env_reset
// would start it. The machine id, when given, is the tenancy's: set here, it wins over the
// `machine-id` file and `.env` the tenant can rewrite, so the daemon answers under its row's id.
plat::SpawnOptions helper_tenant_command(const HelperDaemonTarget& t, std::string_view verb,
                                         std::optional<uint64_t> idle_secs,
                                         const std::optional<std::string>& machine_id = std::nullopt) {
    plat::SpawnOptions o = system_tool({"runuser", "-u", t.account.entry.name, "--", "env", "-i"});
    const std::string& name = t.account.entry.name;
    o.argv.push_back(fmt::format("PATH={}", kSystemToolPath));
    o.argv.push_back("HOME=" + t.account.entry.home);
    o.argv.push_back("USER=" + name);
    o.argv.push_back("LOGNAME=" + name);
    o.argv.push_back("LANG=C.UTF-8");
    o.argv.push_back("TARN_HOME=" + t.state.string());
    o.argv.push_back("TMPDIR=" + (t.state / "tmp").string());
    if (idle_secs) o.argv.push_back(fmt::format("TARN_IDLE_STOP_SEC={}", *idle_secs));
    if (machine_id) o.argv.push_back("TARNKIT_MACHINE_ID=" + *machine_id);
    o.argv.push_back(tenant_program_path());
    o.argv.push_back("daemon");
    o.argv.push_back(std::string(verb));
    return o;
}

// A machine id as a tenancy row holds it: printable, one line, not absurdly long.
Result<void> helper_machine_id_check(std::string_view id) {
    constexpr size_t kMachineIdMax = 256;
    const bool printable = std::ranges::all_of(id, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
    if (id.size() > kMachineIdMax || !printable)
        return failf("invalid machine id {} (one word of at most {} printable characters)", debug_quoted(id),
                     kMachineIdMax);
    return {};
}

Result<Json> verb_start_daemon(HelperCall c) {
    std::optional<uint64_t> idle;
    if (c.args.size() > 2 && !c.args[2].empty()) {
        idle = parse_u64_decimal(c.args[2]);
        if (!idle) return failf("the idle timeout must be a whole number of seconds, got {}", debug_quoted(c.args[2]));
    }
    std::optional<std::string> machine_id;
    if (c.args.size() > 3 && !c.args[3].empty()) {
        if (auto valid = helper_machine_id_check(c.args[3]); !valid) return fail(valid.error());
        machine_id = c.args[3];
    }
    auto t = helper_daemon_target(c);
    if (!t) return fail(t.error());
    // The marker says the last daemon stopped itself; a fresh start must not be read as that.
    std::vector<AccountOp> ops;
    ops.push_back({AccountOp::Kind::make_dirs, t->state.string()});
    ops.push_back({AccountOp::Kind::make_dirs, (t->state / "tmp").string()});
    ops.push_back({AccountOp::Kind::remove_file, (t->state / "idle-stopped").string()});
    if (auto done = run_as_account(t->account.ids, ops); !done) return fail(done.error());
    plat::SpawnOptions o = helper_tenant_command(*t, "start", idle, machine_id);
    o.detached = true;
    // What the starter prints is for a terminal; this helper's own output is its reply.
    o.out = plat::Stdio::null;
    auto child = plat::spawn(o);
    if (!child) return fail(child.error());
    // The start answers once the starter has finished, its supervisor up (or the start failed): a
    // stop ordered after this start then finds what to stop. Answering as soon as the starter ran
    // let a removal's stop come before the supervisor was there, find nothing, and leave the daemon
    // that supervisor then started serving a tenancy that was over.
    const auto deadline = std::chrono::steady_clock::now() + kAccountStartWithin;
    while (std::chrono::steady_clock::now() < deadline && !plat::has_ended(*child))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return helper_ok();
}

// The account's state directory, opened once without following a link at its name, when it is a
// directory the account owns: every later look inside goes through this handle.
Result<plat::UniqueFd> helper_open_state(const HelperDaemonTarget& t) {
    plat::UniqueFd dir(::open(t.state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != t.account.entry.uid)
        return failf("refusing to look into {}: it is not a directory owned by {}", t.state.string(),
                     debug_quoted(t.account.entry.name));
    return dir;
}

// The tenant's daemon as the tenant cannot forge it: the process listening on its control socket,
// running as the account, as the kernel recorded it when it listened (pid files are the account's
// to write, and could name any process or none). Its supervisor is its parent, when that runs the
// same program as the account.
struct HelperListener {
    pid_t pid = 0;
    std::optional<pid_t> supervisor;
};

bool helper_same_program(pid_t a, pid_t b) {
    struct stat sa{}, sb{};
    return ::stat(fmt::format("/proc/{}/exe", a).c_str(), &sa) == 0 &&
           ::stat(fmt::format("/proc/{}/exe", b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<HelperListener> helper_listener(const HelperDaemonTarget& t) {
    auto dir = helper_open_state(t);
    if (!dir) return std::nullopt;
    const fs::path through = fs::path(fmt::format("/proc/self/fd/{}", dir->get())) / kControlSocketName;
    auto addr = plat::unix_address(through);
    if (!addr) return std::nullopt;
    auto fd = plat::unix_connect(*addr);
    if (!fd) return std::nullopt;
    const uint32_t uid = t.account.entry.uid;
    auto served_by = plat::peer_uid(fd->get());
    auto pid = plat::peer_pid(fd->get());
    if (!served_by || *served_by != uid || !pid || *pid <= 0) return std::nullopt;
    HelperListener l{*pid, std::nullopt};
    const pid_t parent = plat::parent_pid(*pid);
    if (parent > 1 && plat::process_real_uid(parent) == uid && helper_same_program(parent, *pid)) l.supervisor = parent;
    return l;
}

// SIGKILL to each pid, sent as the account: only a process of the account can be hit, whatever
// the pid names by the time the signal goes.
void helper_kill_as_account(const AccountIds& who, const std::vector<pid_t>& pids) {
    if (who.uid == 0 || pids.empty()) return;
    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
            ::setresuid(who.uid, who.uid, who.uid) != 0 || ::geteuid() != who.uid)
            ::_exit(1);
        for (pid_t p : pids) (void)::kill(p, SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<Json> verb_stop_daemon(HelperCall c) {
    auto t = helper_daemon_target(c);
    if (!t) return fail(t.error());
    // The daemon may already be gone: only a `runuser` that cannot start is an error.
    auto run = plat::run_capture(helper_tenant_command(*t, "stop", std::nullopt));
    if (!run) return fail(run.error());
    // Whatever still listens on the tenant's socket is ended, its supervisor first so that it does
    // not start it again: a daemon whose pid files lie, or that does not heed a stop, stops too.
    for (int round = 0; round < 3; ++round) {
        const std::optional<HelperListener> left = helper_listener(*t);
        if (!left) break;
        std::vector<pid_t> pids;
        if (left->supervisor) pids.push_back(*left->supervisor);
        pids.push_back(left->pid);
        helper_kill_as_account(t->account.ids, pids);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return helper_ok();
}

Result<Json> verb_end_processes(HelperCall c) {
    const std::string& name = c.args[0];
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    auto account = helper_require_account(name, c.places);
    if (!account) return fail(account.error());
    if (auto ended = end_account_processes(account->ids, kAccountEndWithin); !ended)
        return failf("cannot end the processes of {}: {}", debug_quoted(name), ended.error().message);
    return helper_ok();
}

Result<Json> verb_daemon_status(HelperCall c) {
    auto t = helper_daemon_target(c);
    if (!t) return fail(t.error());
    // Read as the account: its state directory is its own (0700), and what is in it is its to plant.
    std::vector<AccountOp> ops;
    for (const char* f : {"idle-stopped", "agent-harnesses.json"})
        ops.push_back({AccountOp::Kind::read_file, (t->state / f).string()});
    auto read = run_as_account(t->account.ids, ops);
    if (!read) return fail(read.error());
    const std::optional<HelperListener> listener = helper_listener(*t);
    DaemonStatus s;
    s.running = listener.has_value();
    if (listener) s.pid = static_cast<uint32_t>(listener->pid);
    if (listener && listener->supervisor) s.detail = "supervised";
    s.idle_stopped = (*read)[0].has_value();
    if ((*read)[1]) {
        if (auto doc = host_json_parse(*(*read)[1]); doc) s.harnesses = helper_string_list(*doc, "ids");
    }
    return daemon_status_reply_json(s);
}

// userdel's own exit statuses, with what the administrator can do about each.
std::string userdel_failure_text(std::string_view name, const plat::Captured& run) {
    const std::string q = debug_quoted(name);
    const std::string said = utf8_lossy(trim(run.err));
    const std::string why = said.empty() ? plat::describe(run.status) : said;
    const int code = run.status.code;
    if (code == kUserdelAccountBusy)
        return fmt::format("userdel {} failed: a process of the account started again as it was being removed ({}) — "
                          "retry `tarn provider remove` once it is gone",
                          q, why);
    if (code == kUserdelNoAccount) return fmt::format("userdel {} failed: the account is already gone ({})", q, why);
    if (code == 10 || code == 12)
        return fmt::format("userdel {} failed: the account is gone but its {} could not be removed ({}) — remove it "
                           "by hand",
                           q, code == 10 ? "group" : "home directory", why);
    return fmt::format("userdel {} failed: {}", q, why);
}

Result<Json> verb_destroy_user(HelperCall c) {
    const std::string& name = c.args[0];
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    if (!name.starts_with(kTenantAccountPrefix))
        return failf("refusing to destroy {}: only host-created `{}*` accounts may be destroyed", debug_quoted(name),
                     kTenantAccountPrefix);
    auto account = helper_require_account(name, c.places);
    if (!account) return fail(account.error());
    for (int attempt = 1;; ++attempt) {
        // userdel refuses an account with a process left (a detached `setsid` job, a lingering
        // starter), and one that comes back before userdel looks is ended the next time round.
        if (auto ended = end_account_processes(account->ids, kAccountEndWithin); !ended)
            return failf("cannot destroy {}: {}", debug_quoted(name), ended.error().message);
        if (auto removed = remove_account_home(account->entry); !removed)
            return failf("cannot destroy {}: {}", debug_quoted(name), removed.error().message);
        auto run = plat::run_capture(system_tool({"userdel", "--remove", name}));
        if (!run) return fail(run.error());
        if (run->status.success()) return helper_ok();
        // Removed meanwhile by another removal, after its home: nothing of it is left.
        if (run->status.code == kUserdelNoAccount && !lookup_account(name)) return helper_ok();
        if (run->status.code != kUserdelAccountBusy || attempt == kDestroyAttempts)
            return fail(userdel_failure_text(name, *run));
    }
}

constexpr std::array<std::string_view, 12> kMeshProbeMembers = {
    "mesh_links", "commit", "version", "uptime_s", "server", "logged_in",
    "credential", "cred_expires_in_s", "cred_rotates", "cred_workspace", "refresh", "machine_id"};

asio::awaitable<Result<Json>> verb_mesh_probe(HelperCall c) {
    auto t = helper_daemon_target(c);
    if (!t) co_return fail(t.error());
    // Root could connect anywhere: only a state directory the account itself owns is asked, opened
    // once without following a link and reached through that handle from then on, and only a
    // daemon running as the account may answer.
    const uint32_t uid = t->account.entry.uid;
    auto dir = helper_open_state(*t);
    if (!dir) co_return fail(dir.error());
    const fs::path endpoint = control_endpoint(t->state);
    const fs::path through = fs::path(fmt::format("/proc/self/fd/{}", dir->get())) / kControlSocketName;
    ControlRequest request("status");
    // What the tenant answers is the tenant's to make as large as it likes: read only so much.
    auto reply =
        co_await control_exchange_served_by(through, kTenantDeadline, std::move(request), uid, kTenantReplyMax);
    if (!reply) co_return failf("its control socket {} did not answer: {}", endpoint.string(), reply.error().message);
    if (json_bool(*reply, "ok") != true) {
        auto why = json_str(*reply, "error");
        co_return failf("its daemon refused the status request: {}", why ? *why : "no `ok` in the reply");
    }
    Json out = Json::object();
    for (auto key : kMeshProbeMembers)
        if (auto it = reply->find(key); it != reply->end()) out[std::string(key)] = *it;
    co_return out;
}

// Copies the staged file into the temporary, hashing exactly the bytes written.
Result<std::string> helper_copy_hashing(int from, int to, const fs::path& tmp) {
    Sha256Stream hash;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(from, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return failf("cannot read the staged binary: {}", std::strerror(errno));
        if (r == 0) break;
        const std::string_view chunk(buf, static_cast<size_t>(r));
        for (size_t off = 0; off < chunk.size();) {
            ssize_t w = ::write(to, chunk.data() + off, chunk.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return failf("cannot write {}: {}", tmp.string(), std::strerror(errno));
            off += static_cast<size_t>(w);
        }
        hash.update(chunk);
    }
    return hash.finish_hex();
}

Result<Json> verb_reinstall_self(HelperCall c) {
    if (!process_is_elevated()) return fail("reinstall-self must run as root");
    const fs::path staged(c.args[0]);
    const std::string& expected = c.args[1];
    auto refuse = [&](std::string why) {
        return failf("refusing to install {}: {} — only a tarn build that root installed may become the root helper; "
                     "run `sudo tarn provider install-helper`",
                     staged.string(), why);
    };
    struct stat st{};
    if (::lstat(staged.c_str(), &st) != 0)
        return failf("cannot read staged binary {}: {}", staged.string(), std::strerror(errno));
    // Any process of the admin can ask for this, so the file must be one only root could have put there.
    if (staged.filename() != "tarn") return refuse(fmt::format("it is named `{}`, not `tarn`", staged.filename().string()));
    if (auto root_only = root_only_path(staged); !root_only) return refuse(root_only.error().message);
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");

    const fs::path target = c.places.helper_target;
    if (!target.has_parent_path() || target.parent_path() == target) return fail("helper path has no parent dir");
    const fs::path tmp = target.parent_path() / ".tarn-hostd.upgrade-tmp";
    plat::UniqueFd from(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from) return failf("cannot read staged binary {}: {}", staged.string(), std::strerror(errno));
    struct stat opened{};
    if (::fstat(from.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        return refuse("it changed while it was opened");
    ::unlink(tmp.c_str());
    plat::UniqueFd to(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!to) return failf("cannot write {}: {}", tmp.string(), std::strerror(errno));
    auto digest = helper_copy_hashing(from.get(), to.get(), tmp);
    const std::string want = to_lower_ascii(trim(expected));
    if (!digest || *digest != want) {
        ::unlink(tmp.c_str());
        if (!digest) return fail(digest.error());
        return failf("staged binary sha256 {} != expected {}; refusing to install", *digest, expected);
    }
    if (::fchown(to.get(), 0, 0) != 0 || ::fchmod(to.get(), 0755) != 0 || ::fsync(to.get()) != 0 ||
        ::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return failf("cannot install {}: {}", target.string(), std::strerror(e));
    }
    return helper_ok();
}

using HelperSyncFn = Result<Json> (*)(HelperCall);

struct HelperVerbRow {
    std::string_view verb;
    std::string_view usage;
    size_t required;  // positional words that must be present and non-empty
    HelperSyncFn run;
};

constexpr HelperVerbRow kHelperVerbs[] = {
    {"ensure-user", "ensure-user <name>", 1, verb_ensure_user},
    {"write-file", "write-file <name> <path> <mode>", 3, verb_write_file},
    {"reinstall-self", "reinstall-self <staged-binary> <sha256>", 2, verb_reinstall_self},
    {"start-daemon", "<verb> <name> <tarn_home>", 2, verb_start_daemon},
    {"stop-daemon", "<verb> <name> <tarn_home>", 2, verb_stop_daemon},
    {"daemon-status", "<verb> <name> <tarn_home>", 2, verb_daemon_status},
    {"destroy-user", "destroy-user <name>", 1, verb_destroy_user},
    {"end-processes", "end-processes <name>", 1, verb_end_processes},
    // Talks to a daemon, so it is served by the asynchronous path below.
    {"mesh-probe", "mesh-probe <name> <tarn_home>", 2, nullptr},
};

constexpr std::string_view kHelperHelp =
    "tarn __host_helper <ensure-user|write-file|start-daemon|stop-daemon|daemon-status|mesh-probe|destroy-user> …\n"
    "(internal: the root-owned helper behind `tarn provider`. Not a user-facing command.)\n";

}  // namespace

Result<void> remove_account_home(const AccountEntry& account) {
    const fs::path home = fs::path(account.home).lexically_normal();
    if (auto shape = path_shape_check(home); !shape) return shape;
    const fs::path parent = home.parent_path();
    const std::string leaf = home.filename().string();
    if (leaf.empty() || parent == home)
        return failf("refusing to remove the home {}: it is no directory of its own", account.home);
    plat::UniqueFd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return failf("cannot open {}: {}", parent.string(), std::strerror(errno));
    struct stat above {}, st {};
    if (::fstat(up.get(), &above) != 0) return failf("cannot look at {}: {}", parent.string(), std::strerror(errno));
    if (::fstatat(up.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return failf("cannot look at {}: {}", home.string(), std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        return failf("refusing to remove the home {}: it is not a directory (a link there is never followed)",
                     home.string());
    if (st.st_uid != account.uid)
        return failf("refusing to remove the home {}: it belongs to uid {}, not to {} (uid {})", home.string(),
                     st.st_uid, account.name, account.uid);
    if (st.st_dev != above.st_dev)
        return failf("refusing to remove the home {}: it is another file system mounted there", home.string());
    return plat::remove_tree_at(up.get(), leaf, home);
}

asio::awaitable<Result<Json>> host_helper_run(std::vector<std::string> words, HelperPlaces places,
                                              std::optional<std::string> input) {
    const std::string verb = words.empty() ? "" : words[0];
    if (verb.empty() || verb == "help" || verb == "--help") co_return Json(nullptr);
    const HelperVerbRow* row = nullptr;
    for (const auto& r : kHelperVerbs)
        if (r.verb == verb) row = &r;
    if (!row) co_return failf("unknown helper verb {}", debug_quoted(verb));
    HelperArgs args(words.begin() + 1, words.end());
    for (size_t i = 0; i < row->required; ++i)
        if (i >= args.size() || args[i].empty()) co_return failf("usage: {}", row->usage);
    HelperCall call{args, places, input};
    if (!row->run) co_return co_await verb_mesh_probe(call);
    co_return row->run(call);
}

asio::awaitable<Result<void>> host_helper_command(std::vector<std::string> words) {
    HelperPlaces places;
    std::optional<std::string> from_stdin;
    auto reply = co_await host_helper_run(std::move(words), std::move(places), std::move(from_stdin));
    if (!reply) co_return fail(reply.error());
    if (reply->is_null()) {
        plat::print_err(kHelperHelp);
        co_return Result<void>{};
    }
    if (auto written = plat::write_standard_output(json_compact(*reply) + "\n"); !written)
        co_return fail(written.error().context("could not write to standard output"));
    co_return Result<void>{};
}

}  // namespace tarn::hosting
