/*
 * Finds the command-line tools this platform calls, installs those it can without root, and puts
 * an explaining shell script (the shim) in place of required ones that stay missing.
 * tool_prereqs_install walks the table: a real program wins, then an install is tried, then the
 * shim is written. Lookups go through a PATH that starts with the state directory's own bin
 * folder, where both installed binaries and shims live, so telling the two apart by the shim
 * marker is central. tool_prereq_report reads the same state without changing it.
 */
#include "skills/harness/toolprereq.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "skills/harness/harness.hpp"
#include "skills/harness/harnessinstall.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Downloads the asset to the part file the caller names; the digest check, the execute bit and the
// move into place follow in this program, so nothing unchecked is ever executable. The address
// and the part file come in through the environment, never spliced into the script.
constexpr std::string_view kJqScript =
    "set -e\n"
    "[ -n \"$TARN_BIN_DIR\" ] || { echo 'TARN_BIN_DIR is not set' >&2; exit 1; }\n"
    "mkdir -p \"$TARN_BIN_DIR\"\n"
    "if ! curl --proto =https -fsSL -o \"$TARN_JQ_PART\" \"$TARN_JQ_URL\"; then\n"
    "  rm -f \"$TARN_JQ_PART\"\n"
    "  echo \"could not download $TARN_JQ_URL — is curl installed, and can this machine reach the jq project's "
    "release host?\" >&2\n"
    "  exit 1\n"
    "fi\n";

// The number closing each row is its `need`. Here only zero against non-zero matters: zero marks a
// required tool, which gets a shim when missing, and 1 and 2 are treated alike. jq is the only row
// that carries an install script.
constexpr std::array<ToolRow, 8> kTools = {{
    {"jq",
     "reading a field out of the JSON `tarn … --json` prints; the commonest thing an agent types at a shell on this "
     "platform",
     "skill/tarnkit.md", kJqScript, 0},
    {"curl", "every install path on this platform, including the agent runtimes and jq itself", "skill/SKILL.md", "", 0},
    {"tar", "unpacking the release archive during a self-upgrade — without it this machine cannot update itself",
     "src/update", "", 0},
    {"git", "every crew worktree, every repository read, and `tarn feature`", "src/crew", "", 0},
    {"pgrep",
     "finding a session's child processes — the supervisor, hibernate and rescue all ask it what is still alive",
     "src/platform", "", 2},
    {"node", "the npm-delivered agent runtimes (codex, pi). Claude Code needs none", "src/skills/harnessinstall", "", 1},
    {"docker", "running a channel's sessions in a container (`tarn channel sandbox`)", "src/hosting", "", 1},
    {"rg", "fast in-session search and issue full-text search; both fall back to a slower scan", "src/issue", "", 1},
}};

// The release and the digests in kJqAssets belong together: changing this name alone makes the
// digest check refuse the download.
constexpr std::string_view kJqRelease = "jq-1.7.1";

// `system` and `machine` are compared exactly with what uname reports. One asset may appear under
// two machine names, as aarch64 and arm64 do for Linux.
struct PinnedAsset {
    std::string_view system, machine, asset, sha256;
};
// The published SHA-256 of each asset of the pinned release; an asset without one is not
// installed (there is nothing to check it against).
constexpr std::array<PinnedAsset, 5> kJqAssets = {{
    {"Linux", "x86_64", "jq-linux-amd64", "5942c9b0934e510ee61eb3e30273f1b3fe2590df93933a93d7c58b81d19c8ff5"},
    {"Linux", "aarch64", "jq-linux-arm64", ""},
    {"Linux", "arm64", "jq-linux-arm64", ""},
    {"Darwin", "x86_64", "jq-macos-amd64", ""},
    {"Darwin", "arm64", "jq-macos-arm64", ""},
}};

// The first `n` bytes of a regular file, not following a link; nothing when it cannot be read.
std::optional<std::string> read_head(const fs::path& path, size_t n) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOFOLLOW makes a
    // link fail. The type is then checked on the open descriptor, so a swap of the path cannot
    // change the answer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    plat::UniqueFd owned(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string buf(n, '\0');
    size_t got = 0;
    // A read may return less than asked, so it repeats until `n` bytes or the end of the file. A
    // shorter file gives a shorter string, not a failure.
    while (got < n) {
        ssize_t r = ::read(fd, buf.data() + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
}

bool lstat_regular(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A dangling link counts as existing, since lstat looks at the link itself. Callers use this to
// notice anything that already occupies a name.
bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// A temporary name beside the final one, unique to this process and call.
fs::path part_path(const fs::path& dir, std::string_view name) {
    // The name looks like .jq.4321.0a1b2c3d.part. Being in the target's own directory keeps the
    // later rename on one file system, where it replaces in a single step. Each thread has its own
    // generator, so no lock is needed.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return dir / fmt::format(".{}.{}.{:08x}.part", name, ::getpid(), static_cast<uint32_t>(rng()));
}

// Writes `text` as an executable (0755) file at `path`: a temporary file beside it, flushed,
// then renamed over it.
Result<void> write_executable_atomic(const fs::path& path, std::string_view text) {
    const fs::path tmp = part_path(path.parent_path(), path.filename().string());
    // O_EXCL refuses a name that already exists, so another writer's file is never reused. The
    // wider mode is set only once the text is complete.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail(Error::from_errno().context(fmt::format("cannot write {}", tmp.string())));
    plat::UniqueFd owned(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            auto e = Error::from_errno().context(fmt::format("cannot write {}", tmp.string()));
            ::unlink(tmp.c_str());
            return fail(e);
        }
        rest.remove_prefix(static_cast<size_t>(w));
    }
    // fchmod is not subject to the umask, so the mode is exactly 0755. The flush comes before the
    // rename so that a crash does not leave the final name on unwritten data. The error is
    // captured before unlink, which may change errno.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        auto e = Error::from_errno().context(fmt::format("cannot write {}", path.string()));
        ::unlink(tmp.c_str());
        return fail(e);
    }
    return {};
}

// The first real program of that name on a fresh lookup PATH. Our shim sits in the first directory
// of that PATH, so a look-up that stopped at it would never see a real one installed later in
// another directory, and the shim would never be removed: shims are passed over.
std::optional<fs::path> find_real_tool(const fs::path& state_dir, std::string_view name) {
    for (const auto& dir : path_entries(tool_lookup_path(state_dir)))
        if (auto found = plat::find_program(name, dir); found && !is_prerequisite_shim(*found)) return found;
    return std::nullopt;
}

// The order is the point: download to a part file, compare the digest, set the execute bit, try
// the program, and only then rename it to its final name. Once the download has been started,
// every failure before the rename removes the part file, so a retry begins fresh.
Result<fs::path> jq_install(const ToolRow& row, const fs::path& state_dir) {
    auto asset = jq_asset();
    if (!asset) return fail(asset.error());
    if (asset->sha256.empty())
        return failf("no published SHA-256 of {} is pinned in this build, so what it would download cannot be checked",
                     asset->name);
    const fs::path dir = tool_bin_dir(state_dir);
    const fs::path part = part_path(dir, "jq");
    std::map<std::string, std::string> env{
        {"TARN_BIN_DIR", dir.string()}, {"TARN_JQ_PART", part.string()}, {"TARN_JQ_URL", asset->url}};
    auto ran = run_install_command(std::string(row.install_script), env, false, "the installer of jq");
    if (!ran) {
        ::unlink(part.c_str());
        return fail(ran.error());
    }
    // The part file is ours (created by our own curl in our own directory): read it whole.
    auto bytes = plat::read_untrusted_file(part, 64u * 1024 * 1024, true);
    // Two layers are tested: the read itself may fail, or succeed without finding a file. The read
    // is bounded at 64 MiB.
    if (!bytes || !*bytes) {
        ::unlink(part.c_str());
        return failf("the installer exited 0 but left nothing at {}", part.string());
    }
    // The computed digest is lower case, so the expected one is lowered too and an upper-case
    // spelling still matches.
    if (sha256_lower_hex(**bytes) != to_lower_ascii(asset->sha256)) {
        ::unlink(part.c_str());
        return failf("what downloaded from {} does not match its published SHA-256", asset->url);
    }
    if (::chmod(part.c_str(), 0755) != 0) {
        auto e = Error::from_errno().context(fmt::format("cannot make {} executable", part.string()));
        ::unlink(part.c_str());
        return fail(e);
    }
    // A matching digest proves the bytes, not that this machine can run them. The trial run
    // catches that while the old file is still in place, and is bounded at 20 seconds.
    plat::SpawnOptions so;
    so.argv = {part.string(), "--version"};
    so.new_process_group = true;
    plat::CaptureOptions co;
    co.timeout = 20s;
    auto check = plat::run_capture(so, co);
    if (!check || check->timed_out || !check->status.success()) {
        ::unlink(part.c_str());
        return failf("what downloaded from {} is not a working jq", asset->url);
    }
    const fs::path final_path = dir / "jq";
    // A regular file at the final name, be it our shim or an earlier jq, is replaced by the
    // rename. A link or directory there is left alone and reported.
    if (exists_no_follow(final_path) && !lstat_regular(final_path)) {
        ::unlink(part.c_str());
        return failf("{} exists and was not written by us", final_path.string());
    }
    if (::rename(part.c_str(), final_path.c_str()) != 0) {
        auto e = Error::from_errno();
        ::unlink(part.c_str());
        return failf("cannot move {} into place: {}", part.string(), e.message);
    }
    // Success is judged by a new lookup, not by the rename alone. Our bin directory comes first in
    // it, so the new file is normally what it returns.
    if (auto found = find_real_tool(state_dir, "jq")) return *found;
    return failf("the installer exited 0 but jq still does not resolve — output: {}", *ran);
}

}  // namespace

std::span<const ToolRow> tool_prereq_table() { return kTools; }

// The pointer refers to the static table and stays valid for the life of the program. The match is
// exact, and an unknown name gives null.
const ToolRow* tool_row(std::string_view name) {
    for (const ToolRow& r : kTools)
        if (r.name == name) return &r;
    return nullptr;
}

fs::path tool_bin_dir(const fs::path& state_dir) { return state_dir / "bin"; }

// Built anew on each call from the process PATH. With state directory /s and PATH /usr/bin:/bin
// the result is /s/bin:/usr/bin:/bin. Without a PATH only our directory remains.
std::string tool_lookup_path(const fs::path& state_dir) {
    std::string out = tool_bin_dir(state_dir).string();
    if (auto path = plat::process_path())
        for (const auto& d : path_entries(*path)) out += ":" + d;
    return out;
}

// The marker must stand alone on one of the first three lines within the first 256 bytes;
// prerequisite_shim_text puts it on the second. A file that cannot be read, or is a link, counts
// as no shim, so callers leave it alone.
bool is_prerequisite_shim(const fs::path& path) {
    auto head = read_head(path, 256);
    if (!head) return false;
    const std::string text = utf8_lossy(*head);
    std::string_view rest = text;
    for (int line = 0; line < 3; ++line) {
        auto nl = rest.find('\n');
        if (trim(rest.substr(0, nl)) == kShimMarker) return true;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return false;
}

// True means a shim was there and is now gone. A real program under the same name is not touched
// and gives false.
bool prerequisite_shim_remove(const fs::path& bin_dir, std::string_view name) {
    const fs::path p = bin_dir / std::string(name);
    if (!lstat_regular(p) || !is_prerequisite_shim(p)) return false;
    return ::unlink(p.c_str()) == 0;
}

// Builds the message first and then the script around it. The message differs by whether the tool
// can be installed: one names the command to run, the other tells the session to go on without it.
std::string prerequisite_shim_text(const ToolRow& row, const fs::path& bin_dir, std::string_view machine,
                                   const std::optional<std::string>& error) {
    const std::string name(row.name);
    std::string msg = fmt::format("{}: not installed on {}, and this session cannot install it for you.\n\n", name, machine);
    msg += fmt::format("  what it is for here: {}\n", row.why);
    if (error) msg += fmt::format("\n  the last automatic attempt failed: {}\n", *error);
    msg += "\n";
    if (row.installable()) {
        msg += fmt::format(
            "  the one thing that works, and it needs no root:\n\n      tarn install {}\n\n  it puts a static binary in "
            "{} — already first on this session's\n  PATH, so nothing else has to change.",
            name, bin_dir.string());
    } else {
        msg += fmt::format(
            "  a session cannot install this one for itself, and no part of this\n  platform waits for someone to. Tell "
            "whoever owns {} it is\n  missing {}; until then, do the job without it.",
            machine, name);
    }
    std::string s;
    s += "#!/bin/sh\n";
    s += std::string(kShimMarker) + "\n";
    s += "# Auto-generated. The real binary replaces it the moment one installs.\n";
    s += fmt::format("# If a real `{}` is anywhere else on PATH this execs it — it must never shadow one.\n", name);
    // Quoted, so a directory with spaces or shell characters stays one literal word. The loop
    // compares it with each PATH entry to skip this directory; otherwise the shim would find and
    // exec itself.
    s += fmt::format("__tarn_self={}\n", shell_single_quote(bin_dir.string()));
    s += "__tarn_found=\n";
    s += "__tarn_ifs=$IFS; IFS=:\n";
    s += "for __tarn_d in $PATH; do\n";
    // An empty PATH entry means the current directory, where a file of that name may be anything,
    // so it is skipped.
    s += "  case $__tarn_d in '') continue ;; esac\n";
    s += "  [ \"$__tarn_d\" = \"$__tarn_self\" ] && continue\n";
    s += fmt::format("  if [ -x \"$__tarn_d/{0}\" ]; then __tarn_found=$__tarn_d/{0}; break; fi\n", name);
    s += "done\n";
    // IFS is restored before the exec line.
    s += "IFS=$__tarn_ifs\n";
    // exec replaces the shim, so the real program gets the arguments unchanged and its exit status
    // reaches the caller directly. The lines below run only when no program was found.
    s += "[ -n \"$__tarn_found\" ] && exec \"$__tarn_found\" \"$@\"\n";
    // The message contains backticks and is put in single quotes, so the shell prints it and does
    // not run what they enclose.
    s += fmt::format("echo {} >&2\n", shell_single_quote(msg));
    // 127 is the status a shell gives for a command not found, so scripts that test for it behave
    // as if the tool were simply absent.
    s += "exit 127\n";
    return s;
}

Result<fs::path> prerequisite_shim_write(const ToolRow& row, const fs::path& state_dir, std::string_view machine,
                                         const std::optional<std::string>& error) {
    const fs::path dir = tool_bin_dir(state_dir);
    if (auto made = plat::create_missing_dirs(dir); !made) return fail(made.error());
    const fs::path path = dir / std::string(row.name);
    // An earlier shim may be overwritten, which refreshes the machine name and the last error in
    // its text. Anything else under that name is refused, so a real program is not lost.
    if (exists_no_follow(path) && !(lstat_regular(path) && is_prerequisite_shim(path)))
        return failf("{} exists and was not written by us", path.string());
    if (auto w = write_executable_atomic(path, prerequisite_shim_text(row, dir, machine, error)); !w) return fail(w.error());
    return path;
}

Json tool_prereq_report(const fs::path& state_dir) {
    Json rows = Json::array();
    for (const ToolRow& r : kTools) {
        auto real = find_real_tool(state_dir, r.name);
        auto first = find_on_path(r.name, tool_lookup_path(state_dir));
        // A shim is reported only while no real program exists. If /usr/bin/jq appears later, the
        // row says present with that path and `explained` false, even though the shim still comes
        // first on the lookup path.
        const bool shim = !real && first && is_prerequisite_shim(*first);
        Json row = Json::object();
        row["name"] = std::string(r.name);
        row["present"] = real.has_value();
        row["path"] = real ? Json(real->string()) : Json(nullptr);
        row["required"] = r.need == 0;
        row["why"] = std::string(r.why);
        row["installable"] = r.installable();
        row["explained"] = shim;
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<JqAsset> jq_asset() {
    struct utsname u{};
    if (::uname(&u) != 0) return fail(Error::from_errno().context("cannot tell this machine's system"));
    for (const auto& a : kJqAssets) {
        if (a.system != u.sysname || a.machine != u.machine) continue;
        JqAsset out;
        out.name = std::string(a.asset);
        out.url = vendor_url("https://github.com",
                             fmt::format("/jqlang/jq/releases/download/{}/{}", kJqRelease, a.asset));
        out.sha256 = std::string(a.sha256);
        // A stand-in serves its own asset: its digest comes with its address, never alone.
        const char* base = std::getenv("TARN_VENDOR_BASE");
        const char* digest = std::getenv("TARN_JQ_SHA256");
        // The digest is replaced only when both variables are set and non-empty. With just one of
        // them the pinned digest stays in force.
        if (base && *base && digest && *digest) out.sha256 = digest;
        return out;
    }
    return failf("jq publishes no binary for {}-{}", u.sysname, u.machine);
}

// Returns the path that a new lookup finds, because an installer's exit status of 0 does not show
// that the program can be found. The bin directory is created first for both branches below.
Result<fs::path> tool_install(const ToolRow& row, const fs::path& state_dir) {
    if (!row.installable()) return failf("there is no root-free way for this machine to install {}", row.name);
    const fs::path dir = tool_bin_dir(state_dir);
    if (auto made = plat::create_missing_dirs(dir); !made)
        return failf("cannot create {}: {}", dir.string(), made.error().message);
    // jq takes its own path because its script stops at an unchecked part file. Other rows'
    // scripts are expected to put the program in place themselves.
    if (row.name == "jq") return jq_install(row, state_dir);
    auto ran = run_install_command(std::string(row.install_script), {{"TARN_BIN_DIR", dir.string()}}, false,
                                   fmt::format("the installer of {}", row.name));
    if (!ran) return fail(ran.error());
    if (auto found = find_real_tool(state_dir, row.name)) return *found;
    return failf("the installer exited 0 but {} still does not resolve — output: {}", row.name, *ran);
}

// Each row adds one outcome, in table order, and a failed row does not stop those after it. The
// states are present (found already), installed (done now), absent (optional, not found) and
// missing (required, not found).
std::vector<ToolOutcome> tool_prereqs_install(const fs::path& state_dir, std::string_view machine) {
    std::vector<ToolOutcome> out;
    for (const ToolRow& r : kTools) {
        const std::string name(r.name);
        if (auto found = find_real_tool(state_dir, r.name)) {
            // A shim left from an earlier run comes first on the lookup path and would still be
            // started before the real program, so it goes once that program is found.
            if (prerequisite_shim_remove(tool_bin_dir(state_dir), r.name))
                plat::print_err(fmt::format("[tarnkit:tools] {} is installed ({}) — removed our shim\n", name, found->string()));
            out.push_back({name, ToolState::present, found->string()});
            continue;
        }
        std::optional<std::string> error;
        if (r.installable()) {
            auto installed = tool_install(r, state_dir);
            if (installed) {
                plat::print_err(fmt::format("[tarnkit:tools] installed {} → {}\n", name, installed->string()));
                out.push_back({name, ToolState::installed, installed->string()});
                continue;
            }
            // Kept past the branch: for a required tool the reason appears both in the shim's text
            // and in the outcome.
            error = installed.error().message;
            plat::print_err(fmt::format("[tarnkit:tools] could not install {}: {}\n", name, terminal_safe(*error)));
        }
        // An optional tool gets no shim even when its install failed, and its outcome carries no
        // detail.
        if (r.need != 0) {
            plat::print_err(fmt::format("[tarnkit:tools] {} is absent; the fallback path is used ({})\n", name, r.why));
            out.push_back({name, ToolState::absent, ""});
            continue;
        }
        // Failing to write the shim changes only what is printed. The tool is recorded as missing
        // either way.
        auto shim = prerequisite_shim_write(r, state_dir, machine, error);
        if (shim)
            plat::print_err(fmt::format(
                "[tarnkit:tools] {} is MISSING on {}; sessions now get an explanation from {} instead of `command not "
                "found`\n",
                name, terminal_safe(machine), terminal_safe(shim->string())));
        else
            plat::print_err(fmt::format("[tarnkit:tools] {} is MISSING on {} and the explanation could not be written: {}\n",
                                        name, terminal_safe(machine), terminal_safe(shim.error().message)));
        out.push_back({name, ToolState::missing, error.value_or(fmt::format("{} is not installed on this computer", name))});
    }
    return out;
}

}  // namespace tarn::skills
