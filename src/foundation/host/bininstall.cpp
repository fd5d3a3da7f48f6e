#include "foundation/host/bininstall.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordHeader = "# written by tarn bininstall (#0119) — do not edit";
constexpr std::string_view kTempPrefix = "tarn.install-";
constexpr std::string_view kTempSuffix = ".tmp";

// The installs of this process: the daemon installs for concurrent machine calls (every child it
// starts asks). The lock is held only to decide and to publish what an install found; the slow
// work (the probes, the copy, the rename) runs without it, one install of a state directory at a
// time: a rename of one call's temporary must never put another's half-written copy in place, and
// a call that finds an install under way waits for it (on the condition, holding no lock) and then
// decides on what it left.
std::mutex g_install_mu;
std::condition_variable g_install_done;
std::set<fs::path> g_installing;  // under g_install_mu: the copies whose install is under way

// The verdict on the installed copy when the program runs from it, kept with the copy's
// fingerprint: a machine call would otherwise start a probe child on every call.
struct SelfVerdict {
    fs::path dest;
    Fingerprint fp;
    Build build;
};
std::optional<SelfVerdict> g_self_verdict;  // under g_install_mu
// Set once the state directory is about to go: no install may bring it back.
bool g_installs_ended = false;  // under g_install_mu

// What a few stats show of a call that ended with an up-to-date copy: the candidate, the copy, its
// record and `<home>/bin` itself (whose time moves when anything is added to it or taken out). A
// later call without force that sees the same has nothing to copy, probe or sweep, and answers at
// once: every machine request asks, and resolving the paths again, reading the record and listing
// the directory each time cost more than the request's own work.
struct Settled {
    fs::path home, candidate;
    Fingerprint cand, dest;
    std::optional<Fingerprint> record;
    int64_t bin_sec = 0, bin_nsec = 0;
    bool operator==(const Settled&) const = default;
};
std::optional<Settled> g_settled;  // under g_install_mu

std::optional<Settled> settled_now(const fs::path& home, const fs::path& candidate, const fs::path& dest) {
    struct stat bin {};
    if (::stat(dest.parent_path().c_str(), &bin) != 0) return std::nullopt;
    auto cand = binary_fingerprint(candidate);
    auto copy = binary_fingerprint(dest);
    if (!cand || !copy) return std::nullopt;
    return Settled{home, candidate, *cand, *copy, binary_fingerprint(install_record_path(dest)),
                   int64_t(bin.st_mtim.tv_sec), int64_t(bin.st_mtim.tv_nsec)};
}

std::mutex g_hook_mu;
std::function<void(const fs::path&)> g_copied_hook;

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_version_word(std::string_view w) {
    size_t dot = w.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view first = w.substr(0, dot);
    std::string_view rest = w.substr(dot + 1);
    std::string_view second = rest.substr(0, rest.find('.'));
    return all_digits(first) && all_digits(second);
}

bool is_commit_word(std::string_view w) {
    if (w.size() < 3 || w.front() != '(' || w.back() != ')') return false;
    for (char c : w.substr(1, w.size() - 2))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::string first_nonblank_line(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        if (!line.empty()) return std::string(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return {};
}

InstallRefusal refusal(InstallRefusal::Kind kind, std::string message) { return {kind, std::move(message)}; }

InstallRefusal not_runnable(const fs::path& path, std::string_view why) {
    return refusal(InstallRefusal::Kind::NotRunnable, fmt::format("{} could not be run: {}", path.string(), why));
}

InstallRefusal missing(const fs::path& path) {
    return refusal(InstallRefusal::Kind::Missing, fmt::format("{} does not exist", path.string()));
}

InstallRefusal copy_failed(const fs::path& from, const fs::path& to, std::string_view why) {
    return refusal(InstallRefusal::Kind::CopyFailed,
                   fmt::format("could not copy {} to {}: {}", from.string(), to.string(), why));
}

fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

std::string errno_text(int e) { return std::strerror(e); }

// Copies `from` into a new file `tmp` (created exclusively, never through a link), flushed to disk.
Result<void> copy_into(const fs::path& from, const fs::path& tmp) {
    plat::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail(errno_text(errno));
    plat::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!out) return fail(errno_text(errno));
    // Where the file system shares blocks between files (a reflink), the copy costs no bytes at
    // all; else the kernel copies them without passing them through here; else a plain copy.
    bool copied = ::ioctl(out.get(), FICLONE, in.get()) == 0;
    for (bool kernel = !copied; kernel;) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t(1) << 30, 0);
        if (n > 0) continue;
        if (n == 0) copied = true;
        else if (errno == EINTR) continue;
        // Not between these files: a plain copy, from the start again.
        else if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(errno_text(errno));
        kernel = false;
    }
    if (!copied && (::lseek(in.get(), 0, SEEK_SET) != 0 || ::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0))
        return fail(errno_text(errno));
    char buf[1 << 16];
    while (!copied) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(errno_text(errno));
            done += w;
        }
    }
    // The mode is set explicitly: the umask must not leave sessions a copy they cannot run.
    // The copy is not forced to disk: it is a cache of the program that every daemon start copies
    // again before anything runs it (and the service runs the program the record names, never the
    // copy), so a copy cut short by a power loss is replaced before it can be used; while forcing
    // the whole program to disk at every start made each start, and every other writer's sync
    // beside it, wait on the disk.
    if (::fchmod(out.get(), 0755) != 0) return fail(errno_text(errno));
    return {};
}

std::optional<uint32_t> temp_owner_pid(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return std::nullopt;
    std::string_view digits = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
    if (!all_digits(digits) || digits.size() > 9) return std::nullopt;
    auto v = parse_u64_decimal(digits);
    if (!v || *v == 0) return std::nullopt;
    return uint32_t(*v);
}

// Removes the links other than `tarn` (never following them) and the temporaries of installs whose
// process is gone; every other entry stays.
void sweep_bin(const fs::path& bin) {
    std::error_code ec;
    fs::directory_iterator it(bin, ec), end;
    if (ec) return;
    const uint32_t own = uint32_t(::getpid());
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        std::error_code sec;
        const auto st = fs::symlink_status(p, sec);
        if (sec) continue;
        if (name != "tarn" && fs::is_symlink(st)) {
            fs::remove(p, sec);
            continue;
        }
        if (auto pid = temp_owner_pid(name); pid && *pid != own && fs::is_regular_file(st) && !plat::process_alive(*pid))
            fs::remove(p, sec);
    }
}

void say(const std::string& line) { log_line("[tarnkit:bin] " + line); }

}  // namespace

std::string Build::display() const { return fmt::format("tarn {} ({})", version, commit); }

std::optional<Build> parse_build_line(std::string_view line) {
    auto words = split_whitespace(line);
    if (words.empty() || words[0] != "tarn") return std::nullopt;
    std::optional<std::string> version, commit;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!version && is_version_word(w)) version = w;
        if (!commit && is_commit_word(w)) commit = w.substr(1, w.size() - 2);
    }
    if (!version || !commit) return std::nullopt;
    return Build{*version, *commit};
}

ProbeVerdict probe_binary(const fs::path& path, std::chrono::milliseconds limit) {
    plat::SpawnOptions o;
    o.argv = {fs::absolute(path).string(), "--version"};
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    plat::CaptureOptions c;
    c.timeout = limit;
    c.grace = std::chrono::milliseconds(500);
    auto ran = plat::run_capture(std::move(o), c);
    if (!ran) return not_runnable(path, ran.error().message);
    if (ran->timed_out)
        return not_runnable(path, fmt::format("no answer to --version within {}s",
                                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    const std::string out_line = first_nonblank_line(ran->out);
    if (ran->status.success()) {
        if (auto b = parse_build_line(out_line)) return *b;
    }
    const std::string said_line = out_line.empty() ? first_nonblank_line(ran->err) : out_line;
    const std::string code = ran->status.signal != 0 || ran->status.code < 0 ? std::string("signal")
                                                                             : std::to_string(ran->status.code);
    return refusal(InstallRefusal::Kind::NoVersion,
                   fmt::format("{} does not answer --version with a parseable build; it said {} (exit {}). A test "
                               "harness of the build tool answers exactly like this, and one was once installed as a "
                               "machine's binary (2026-10-06, #0119).",
                               path.string(), said_line, code));
}

std::optional<Fingerprint> binary_fingerprint(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
    Fingerprint fp;
    fp.len = uint64_t(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
        fp.mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1'000'000'000ull + uint64_t(st.st_mtim.tv_nsec);
    return fp;
}

fs::path install_record_path(const fs::path& dest) { return fs::path(dest.string() + ".installed-from"); }

std::string install_record_text(const InstallRecord& r) {
    return fmt::format("{}\nsource\t{}\nlen\t{}\nmtime\t{}\nbuild\t{}\n", kRecordHeader, r.source, r.len, r.mtime_ns,
                       r.build);
}

std::optional<InstallRecord> read_install_record(const fs::path& dest) {
    auto text = plat::read_untrusted_file(install_record_path(dest), 64 * 1024);
    if (!text || !*text) return std::nullopt;
    std::optional<std::string> source, len, mtime, build;
    std::string_view rest = **text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        for (auto [key, slot] : {std::pair{"source", &source}, std::pair{"len", &len}, std::pair{"mtime", &mtime},
                                 std::pair{"build", &build}}) {
            const std::string prefix = std::string(key) + "\t";
            if (!*slot && line.starts_with(prefix)) *slot = std::string(line.substr(prefix.size()));
        }
    }
    if (!source || !build || !len || !mtime) return std::nullopt;
    auto l = parse_u64_decimal(*len);
    // The record allows 128 bits of nanoseconds; times past 2554 do not occur on this platform's
    // files, so a value beyond 64 bits simply never matches a fingerprint.
    if (!l || !all_digits(*mtime) || mtime->size() > 39) return std::nullopt;
    InstallRecord r;
    r.source = *source;
    r.len = *l;
    r.mtime_ns = parse_u64_decimal(*mtime).value_or(UINT64_MAX);
    r.build = *build;
    return r;
}

bool same_path(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    auto canon_parent = [](const fs::path& p) {
        std::error_code ec;
        fs::path parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
        return ec ? p : parent / p.filename();
    };
    return canon_parent(a) == canon_parent(b);
}

std::vector<fs::path> install_temp_roots() {
    std::vector<fs::path> roots;
    const auto tmpdir = env_var("TMPDIR");
    roots.emplace_back(tmpdir && !tmpdir->empty() ? *tmpdir : std::string("/tmp"));
    for (const char* r : {"/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp", "/var/folders",
                          "/private/var/folders", "/dev/shm", "/run"})
        roots.emplace_back(r);
    std::erase_if(roots, [](const fs::path& r) { return std::distance(r.begin(), r.end()) < 2; });
    return roots;
}

// The copy at `dest` is the candidate's, by its record: the sizes and time agree and the record
// names the candidate. Its build when so.
std::optional<Build> recorded_build(const fs::path& candidate, const Fingerprint& cand, const fs::path& dest,
                                    const std::optional<Fingerprint>& copy) {
    const auto rec = read_install_record(dest);
    if (!rec || !copy || cand.len != copy->len || cand.len != rec->len || cand.mtime_ns != rec->mtime_ns ||
        !same_path(rec->source, candidate))
        return std::nullopt;
    return parse_build_line(rec->build);
}

std::optional<fs::path> install_path_binary(const fs::path& home, const fs::path& candidate,
                                            const std::vector<fs::path>& temp_roots, bool force) {
    const fs::path bin = home / "bin";
    const fs::path dest = bin / "tarn";
    // Decided under the lock: nothing to do, or this call's install of `dest` begins.
    std::optional<SelfVerdict> self;
    {
        std::unique_lock lock(g_install_mu);
        g_install_done.wait(lock, [&] { return !g_installing.contains(dest); });
        if (g_installs_ended) return std::nullopt;
        if (!force && g_settled && g_settled->home == home && g_settled->candidate == candidate &&
            settled_now(home, candidate, dest) == g_settled)
            return bin;
        g_settled.reset();
        g_installing.insert(dest);
        self = g_self_verdict;
    }
    // Whatever happens below, the install ends and its waiters are woken.
    struct InstallEnd {
        const fs::path& dest;
        ~InstallEnd() {
            {
                std::lock_guard lock(g_install_mu);
                g_installing.erase(dest);
            }
            g_install_done.notify_all();
        }
    } install_end{dest};

    if (!plat::create_missing_dirs(bin)) return std::nullopt;
    bool ok = true;
    // The verdict on the copy this program runs from, as the install leaves it.
    bool self_changed = false;

    auto outcome = [&]() -> ProbeVerdict {
        if (same_path(candidate, dest)) {
            const auto fp = binary_fingerprint(dest);
            if (fp && self && self->dest == dest && self->fp == *fp) return self->build;
            ProbeVerdict v = probe_binary(dest);
            self_changed = true;
            if (const Build* b = std::get_if<Build>(&v); b && fp && binary_fingerprint(dest) == fp)
                self = SelfVerdict{dest, *fp, *b};
            else
                self.reset();
            return v;
        }
        const auto cand_fp = binary_fingerprint(candidate);
        if (!force && cand_fp) {
            if (auto b = recorded_build(candidate, *cand_fp, dest, binary_fingerprint(dest))) return *b;
        }

        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) return missing(candidate);
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(candidate, ec);
            return refusal(InstallRefusal::Kind::Symlink,
                           fmt::format("{} is a symlink to {} — a machine's binary must be a real file, so that "
                                       "deleting an unrelated directory cannot take this machine offline (#0119). "
                                       "Install the target.",
                                       candidate.string(), ec ? std::string() : target.string()));
        }
        const fs::path cand_canon = canonical_or_given(candidate);
        for (const fs::path& root : temp_roots) {
            if (plat::path_within(cand_canon, canonical_or_given(root)) || plat::path_within(candidate, root))
                return refusal(InstallRefusal::Kind::UnderTemp,
                               fmt::format("{} is under {}, which the OS clears — a machine installed from there goes "
                                           "offline at the next reboot or runtime restart and never comes back (#0119)",
                                           candidate.string(), root.string()));
        }
        ProbeVerdict probed = probe_binary(candidate);
        if (std::holds_alternative<InstallRefusal>(probed)) return probed;
        const auto fp = binary_fingerprint(candidate);
        if (!fp) return missing(candidate);
        if (auto made = plat::create_missing_dirs(bin); !made) return copy_failed(candidate, dest, made.error().message);

        const fs::path tmp = bin / fmt::format("{}{}{}", kTempPrefix, ::getpid(), kTempSuffix);
        std::error_code ec;
        fs::remove(tmp, ec);
        if (auto copied = copy_into(candidate, tmp); !copied) {
            fs::remove(tmp, ec);
            return copy_failed(candidate, dest, copied.error().message);
        }
        // The bytes copied are the ones that answered the probe only if the candidate did not
        // change meanwhile.
        if (binary_fingerprint(candidate) != fp) {
            fs::remove(tmp, ec);
            return copy_failed(candidate, dest, "it changed while it was being copied");
        }
        std::function<void(const fs::path&)> hook;
        {
            std::lock_guard hl(g_hook_mu);
            hook = g_copied_hook;
        }
        if (hook) hook(home);
        const auto dest_st = fs::symlink_status(dest, ec);
        if (!ec && (fs::is_directory(dest_st) || fs::is_symlink(dest_st))) {
            std::error_code rec;
            fs::remove_all(dest, rec);
        }
        if (::rename(tmp.c_str(), dest.c_str()) != 0) {
            const int e = errno;
            fs::remove(tmp, ec);
            return copy_failed(candidate, dest, errno_text(e));
        }
        const Build& b = std::get<Build>(probed);
        (void)plat::write_private_file_atomic(install_record_path(dest),
                                              install_record_text({candidate.string(), fp->len, fp->mtime_ns,
                                                                   b.display()}));
        return b;
    }();

    if (const InstallRefusal* r = std::get_if<InstallRefusal>(&outcome)) {
        say(fmt::format("REFUSED to install {} as {}: {}", candidate.string(), dest.string(), r->message));
        ProbeVerdict installed = probe_binary(dest);
        if (const Build* b = std::get_if<Build>(&installed)) {
            say(fmt::format("{} is unchanged and still usable ({}) — the CANDIDATE was rejected, not this machine",
                            dest.string(), b->display()));
        } else {
            say(fmt::format("*** {} IS NOT USABLE EITHER: {} *** sessions on this machine will not have a working "
                            "`tarn` until a real binary is installed there",
                            dest.string(), std::get<InstallRefusal>(installed).message));
            ok = false;
        }
    }
    sweep_bin(bin);
    if (!ok) return std::nullopt;
    // Remembered only as the files stand now, and only when they show an up-to-date copy: a
    // candidate changed meanwhile is found at the next call. A file time moves in steps of a few
    // milliseconds, so a directory changed within the last two seconds (just installed into) is
    // not remembered yet: a link planted in the same step would not move its time again.
    std::optional<Settled> settled;
    if (std::holds_alternative<Build>(outcome)) {
        if (auto now = settled_now(home, candidate, dest); now && now->bin_sec + 2 < int64_t(::time(nullptr))) {
            const bool ours = self && self->dest == dest && self->fp == now->dest && same_path(candidate, dest);
            if (ours || recorded_build(candidate, now->cand, dest, now->dest)) settled = std::move(*now);
        }
    }
    // Published under the lock, for the calls that come after.
    std::lock_guard lock(g_install_mu);
    if (self_changed) g_self_verdict = self;
    if (settled) g_settled = std::move(*settled);
    return bin;
}

std::optional<fs::path> boot_script_binary(const fs::path& home) {
    auto text = plat::read_untrusted_file(home / "tarn-boot.sh", 64 * 1024, true);
    if (!text || !*text) return std::nullopt;
    for (const std::string& raw : split(**text, '\n')) {
        if (!raw.starts_with("TARN_BOOT_EXE=")) continue;
        std::string v(trim(std::string_view(raw).substr(14)));
        if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return std::nullopt;
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size();) {
            if (v.compare(i, 4, "'\\''") == 0) {
                out += '\'';
                i += 4;
            } else {
                out += v[i++];
            }
        }
        std::error_code ec;
        if (out.empty() || !fs::is_regular_file(out, ec)) return std::nullopt;
        return fs::path(out);
    }
    return std::nullopt;
}

std::optional<fs::path> running_program_path() {
    auto exe = plat::own_executable();
    if (!exe) return std::nullopt;
    constexpr std::string_view kDeleted = " (deleted)";
    std::string_view p = *exe;
    if (p.ends_with(kDeleted)) {
        // Replaced under the running process: the name now holds the replacement, which is the
        // program this daemon is meant to be.
        std::string_view given = p.substr(0, p.size() - kDeleted.size());
        struct stat st {};
        if (::lstat(std::string(given).c_str(), &st) == 0) return fs::path(given);
    }
    return fs::path(*exe);
}

std::optional<fs::path> ensure_session_path_binary() {
    auto exe = running_program_path();
    if (!exe) return std::nullopt;
    return install_path_binary(home_dir(), *exe, install_temp_roots(), false);
}

void session_path_installs_end() {
    std::unique_lock lock(g_install_mu);
    g_install_done.wait(lock, [] { return g_installing.empty(); });
    g_installs_ended = true;
}

void bininstall_copied_hook_set(std::function<void(const fs::path& home)> hook) {
    std::lock_guard lock(g_hook_mu);
    g_copied_hook = std::move(hook);
}

}  // namespace tarn
