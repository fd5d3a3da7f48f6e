/*
 * Turns a parsed sandbox into the argument list of `docker run` and prepares the home directory
 * that line mounts. The session id travels inside the container name: what follows the prefix
 * gives the relay's namespace, the session label, the session's folder and the two variables
 * naming it, so a name without the prefix gets none of these. `sandbox_run_args` puts the line
 * together from the other builders. On disk, `sandbox_home_prepare` hands the shipped skills to
 * `sandbox_home_prepare_with`, which goes down from one directory descriptor to the next. Nothing
 * is remembered between calls.
 */
#include "sandbox/run/runline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/life/sandboxsweep.hpp"
#include "session/livetable.hpp"
#include "skills/library/skillsync.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// A real directory, not a link to one: docker would follow a link and mount whatever it names.
bool runline_plain_dir(const fs::path& p) {
    // The overload with an error code does not throw: a path that is missing or cannot be read has
    // some other type, and the answer is false.
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// A session id that names exactly one directory below `sandboxes`.
bool runline_single_component(std::string_view id) {
    // The explicit length 3 keeps the NUL among the refused characters, where a plain literal
    // would end at it. The test for a leading dot covers `.` and `..` too, so `a.b` passes while
    // `.a` and `a/b` do not.
    return !id.empty() && !id.starts_with('.') && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Opens (making it 0700 when missing) the directory `name` below `dir` without following a link.
Result<plat::UniqueFd> runline_open_dir(int dir, const std::string& name, const fs::path& shown) {
    // Creating first and looking at EEXIST afterwards leaves no gap between a test and the
    // creation. Only a directory made here has its mode set; one that already stood keeps the mode
    // it has.
    if (::mkdirat(dir, name.c_str(), 0700) == 0) {
        // The mode given to mkdirat() is masked by the umask.
        plat::UniqueFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0 || ::fchmod(made.get(), 0700) != 0) return fail(Error::from_errno().context(shown.string()));
        return made;
    }
    if (errno != EEXIST) return fail(Error::from_errno().context(fmt::format("creating {}", shown.string())));
    plat::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // With O_DIRECTORY and O_NOFOLLOW together a link can be answered with either of these
        // codes, so both lead to the same message.
        if (errno == ELOOP || errno == ENOTDIR)
            return failf("{} is not a directory (a link or a file stands there, and it is not followed)", shown.string());
        return fail(Error::from_errno().context(shown.string()));
    }
    return fd;
}

// Writes `text` as `name` in `dir` through a temporary file renamed over it, so a link planted
// under that name is replaced, never written through.
Result<void> runline_write_file(int dir, const std::string& name, std::string_view text, const fs::path& shown) {
    // The temporary name is fixed (`.SKILL.md.tarn-tmp` for `SKILL.md`), so a leftover of an
    // interrupted write is unlinked first, and O_EXCL refuses anything that appears in between. It
    // lies in the target's own directory because a rename cannot cross filesystems.
    const std::string tmp = "." + name + ".tarn-tmp";
    ::unlinkat(dir, tmp.c_str(), 0);
    plat::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(Error::from_errno().context(shown.string()));
    size_t done = 0;
    // One write() may take only part of the text, so the loop goes on from `done`. An empty text
    // skips the loop and still gives an empty file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so it is reported as EIO instead of a stale code. The
            // error is built before unlinkat() runs, which could overwrite errno.
            const Error e = Error::from_errno(n < 0 ? errno : EIO).context(shown.string());
            ::unlinkat(dir, tmp.c_str(), 0);
            return fail(e);
        }
        done += size_t(n);
    }
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        const Error e = Error::from_errno().context(shown.string());
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail(e);
    }
    return {};
}

// Opens or makes every part but the last as a directory below the one before, then writes the last
// part as the file. Skill `notes` with path `a//b.md` gives `notes`, `a`, `b.md`: empty parts are
// dropped, so a leading slash in the path cannot make it absolute.
Result<void> runline_write_skill(int skills, const fs::path& skills_path, const SandboxSkillFile& file) {
    std::vector<std::string> parts{file.skill};
    for (auto part : split(file.path, '/'))
        if (!part.empty()) parts.emplace_back(part);
    fs::path shown = skills_path;
    // All parts are checked before the first directory is opened, so a refused path creates
    // nothing.
    for (const auto& p : parts)
        if (p == "." || p == ".." || p.find('\0') != std::string::npos)
            return failf("the skill file `{}/{}` leaves its folder", file.skill, file.path);
    plat::UniqueFd held;
    int dir = skills;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        shown /= parts[i];
        auto next = runline_open_dir(dir, parts[i], shown);
        if (!next) return fail(next.error());
        // `held` owns the descriptor that `dir` merely names. The assignment closes the parent
        // only once the child has been opened from it; `skills` stays the caller's and is never
        // closed here.
        held = std::move(*next);
        dir = held.get();
    }
    return runline_write_file(dir, parts.back(), file.text, shown / parts.back());
}

}  // namespace

std::string sandbox_network_value(const SandboxNetwork& network, std::string_view container_name) {
    switch (network.kind) {
        case SandboxNetwork::Kind::none: return "none";
        case SandboxNetwork::Kind::proxy:
            // Every proxy container is a session's (the doctor's is the session "doctor"); a name
            // that is none has no relay, and so no network at all.
            if (container_name.starts_with(kSandboxContainerPrefix))
                return "container:" +
                       session::sandbox_relay_container(std::string(container_name.substr(kSandboxContainerPrefix.size())));
            return "none";
        case SandboxNetwork::Kind::open: return "bridge";
        case SandboxNetwork::Kind::named: return network.name;
    }
    // Reached only when `kind` holds none of the values above; the answer is then the closed one,
    // no network.
    return "none";
}

std::vector<std::string> sandbox_container_labels(std::string_view kind, const std::optional<std::string>& session_id) {
    std::vector<std::string> out{"--label", fmt::format("io.vexil.tarn.sandbox={}", kind)};
    // Without a readable machine id the container still gets its other labels, so code that
    // selects by this label must expect containers that lack it.
    if (auto machine = this_machine_id()) {
        out.emplace_back("--label");
        out.push_back(fmt::format("io.vexil.tarn.machine={}", *machine));
    }
    if (session_id) {
        out.emplace_back("--label");
        out.push_back(fmt::format("io.vexil.tarn.session={}", *session_id));
    }
    return out;
}

std::optional<fs::path> sandbox_session_dir(std::string_view container_name) {
    if (!container_name.starts_with(kSandboxContainerPrefix)) return std::nullopt;
    const std::string id(container_name.substr(kSandboxContainerPrefix.size()));
    if (id.empty()) return std::nullopt;
    const fs::path dir = home_dir() / "sessions" / session::safe_name(id);
    // An id that `safe_name` had to alter gets no folder at all; otherwise it could be given the
    // folder of a different session whose id is the altered text.
    if (dir.filename().string() != id || !runline_plain_dir(dir)) return std::nullopt;
    return dir;
}

std::vector<SandboxMount> sandbox_daemon_mounts(const SandboxSpec& sandbox, std::string_view container_name,
                                                const fs::path& workspace, const fs::path& home) {
    std::vector<SandboxMount> mounts{{workspace.string(), sandbox.workdir, false},
                                     {home.string(), std::string(kSandboxHomeMount), false}};
    if (auto dir = sandbox_session_dir(container_name)) {
        // Host and container path are the same, which is why `sandbox_run_args` can pass the host
        // path on as TARN_SESSION_DIR.
        mounts.push_back({dir->string(), dir->string(), true});
        const fs::path outgoing = *dir / "mail" / "outgoing";
        // Both levels are tested because `symlink_status` leaves only the last component
        // unfollowed: a link at `mail` would otherwise lead the writable mount somewhere else.
        if (runline_plain_dir(*dir / "mail") && runline_plain_dir(outgoing))
            mounts.push_back({outgoing.string(), outgoing.string(), false});
    }
    mounts.insert(mounts.end(), sandbox.mounts.begin(), sandbox.mounts.end());
    if (sandbox.hold) mounts.push_back({sandbox.hold->program, std::string(kSandboxHoldTarget), true});
    return mounts;
}

std::string sandbox_container_user(const SandboxSpec& sandbox) {
    if (sandbox.user) return *sandbox.user;
    return fmt::format("{}:{}", ::geteuid(), ::getegid());
}

std::vector<std::string> sandbox_run_args(std::string_view container_name, const SandboxSpec& sandbox,
                                          const fs::path& workspace, const fs::path& home, const SandboxEnv& env,
                                          std::string_view program, const std::vector<std::string>& args) {
    // `run` must stay the first element, since the doctor inserts `-d` right behind it. With a
    // read-only root filesystem, the agent can write only to `/tmp` and to the mounts marked `rw`.
    std::vector<std::string> out{"run", "--rm", "--init", "--name", std::string(container_name), "-i",
                                 "--network", sandbox_network_value(sandbox.network, container_name),
                                 "--read-only", "--tmpfs", "/tmp", "--cap-drop", "ALL",
                                 "--security-opt", "no-new-privileges"};
    std::optional<std::string> session_id;
    if (container_name.starts_with(kSandboxContainerPrefix))
        session_id = std::string(container_name.substr(kSandboxContainerPrefix.size()));
    for (auto& label : sandbox_container_labels("session", session_id)) out.push_back(std::move(label));
    auto push = [&out](std::string_view flag, std::string value) {
        out.emplace_back(flag);
        out.push_back(std::move(value));
    };
    push("--user", sandbox_container_user(sandbox));
    if (sandbox.cpus) push("--cpus", *sandbox.cpus);
    push("--memory", sandbox.memory);
    if (sandbox.pidsLimit) push("--pids-limit", std::to_string(*sandbox.pidsLimit));
    // `--entrypoint` takes a single program and replaces the image's own, whose words are
    // therefore added again behind the image name below.
    if (sandbox.hold) push("--entrypoint", std::string(kSandboxHoldTarget));
    for (const auto& m : sandbox_daemon_mounts(sandbox, container_name, workspace, home))
        push("-v", fmt::format("{}:{}:{}", m.host, m.container, m.ro ? "ro" : "rw"));
    // The same test that adds the folder's mount, so the variables do not name a folder the
    // container was never given.
    if (auto dir = sandbox_session_dir(container_name)) {
        push("-e", fmt::format("TARN_SESSION_DIR={}", dir->string()));
        push("-e", fmt::format("TARN_MAIL_DIR={}", (*dir / "mail").string()));
    }
    push("-w", sandbox.workdir);
    push("-e", fmt::format("HOME={}", kSandboxHomeMount));
    for (const auto& [name, value] : env) {
        // A name holding "=" would put a value on the command line, where every local user sees it.
        if (name.empty() || name.find('=') != std::string::npos) continue;
        // `{A: "x", B: nothing}` becomes `-e A -e B=`, and `x` itself stays off the command line.
        push("-e", value ? name : name + "=");
    }
    // Docker reads options only up to the image; whatever follows belongs to the container. A new
    // option has to be pushed above this line.
    out.push_back(sandbox.image);
    // Held, the image's own entrypoint follows the holder, so once released it runs as it would have.
    if (sandbox.hold) out.insert(out.end(), sandbox.hold->entrypoint.begin(), sandbox.hold->entrypoint.end());
    out.emplace_back(program);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

Result<fs::path> sandbox_home_prepare(std::string_view session_id) {
    std::vector<SandboxSkillFile> files;
    for (const auto& f : skills::shipped_skill_files())
        files.push_back({std::string(f.skill), std::string(f.path), std::string(f.text)});
    return sandbox_home_prepare_with(session_id, files);
}

Result<fs::path> sandbox_home_prepare_with(std::string_view session_id, std::span<const SandboxSkillFile> files) {
    // The id becomes a path component, so it is checked before anything is created.
    if (!runline_single_component(session_id))
        return failf("`{}` is not a session id a sandbox directory can be named after", session_id);
    const fs::path home = home_dir() / "sandboxes" / std::string(session_id) / "home";
    if (auto made = plat::create_missing_dirs(home); !made) return fail(made.error());
    // From here on each step starts from an open descriptor and not from a path, so a folder
    // exchanged on the way cannot redirect the later steps.
    plat::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home_fd.get() < 0) return fail(Error::from_errno().context(home.string()));
    auto claude = runline_open_dir(home_fd.get(), ".claude", home / ".claude");
    if (!claude) return fail(claude.error());
    const fs::path skills_path = home / ".claude" / "skills";
    auto skills = runline_open_dir(claude->get(), "skills", skills_path);
    if (!skills) return fail(skills.error());
    // The first failure ends the loop and leaves the files already written in place. Files in the
    // home that are not in the list are not removed.
    for (const auto& file : files)
        if (auto wrote = runline_write_skill(skills->get(), skills_path, file); !wrote) return fail(wrote.error());
    return home;
}

std::vector<std::string> attestation_mismatch_lines(std::span<const AttestMismatch> mismatches) {
    std::vector<std::string> out;
    out.reserve(mismatches.size());
    for (const auto& m : mismatches) out.push_back(fmt::format("{}: planned `{}`, observed `{}`", m.field, m.planned, m.observed));
    return out;
}

}  // namespace tarn::hosting
