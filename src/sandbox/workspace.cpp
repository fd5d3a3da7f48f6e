#include "sandbox/workspace.hpp"

#include <array>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "sandbox/docker.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// `workdir.json` is written by the daemon, but it sits beside a folder the container writes.
constexpr size_t kWorkdirRecordMax = 64 * 1024;

std::string wsprep_error_text(const std::error_code& ec) { return ec.message(); }

// The global configuration of a sandbox's git runs, written again before each one.
constexpr std::string_view kSandboxGitConfig = "sandbox-git.config";

// A value as a git configuration file reads it back: quoted, with what ends or breaks a quoted
// value escaped.
std::string wsprep_config_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The owner's `safe.directory` entries (system, then global, in git's order; an empty one, which
// clears the list, kept in its place) as a configuration file of their own. Reading configuration
// runs nothing of it; only the runs that act on a repository are kept from the rest.
asio::awaitable<std::string> wsprep_safe_directories() {
    plat::SpawnOptions opts;
    opts.argv = {"git", "config", "--show-scope", "-z", "--get-all", "safe.directory"};
    opts.cwd = "/";
    plat::CaptureOptions copts;
    copts.timeout = std::chrono::seconds(10);
    std::string text = "[safe]\n";
    auto listed = co_await plat::async_run_capture(std::move(opts), copts);
    if (!listed || !listed->status.success()) co_return text;
    // Pairs of scope and value, each ended by a NUL.
    const std::vector<std::string> fields = split(listed->out, '\0');
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        if (fields[i] == "system" || fields[i] == "global")
            text += "\tdirectory = " + wsprep_config_quoted(fields[i + 1]) + "\n";
    co_return text;
}

}  // namespace

namespace {

// Writes the global configuration of the sandbox git runs that follow: its path, or the error.
asio::awaitable<Result<fs::path>> wsprep_config_written() {
    const fs::path config = home_dir() / std::string(kSandboxGitConfig);
    std::string text = co_await wsprep_safe_directories();
    // Off the runtime's threads, and not forced to disk: it is written again before every run, so a
    // power loss costs nothing, while a flush on a busy disk held a runtime thread at each start.
    auto write = [config, text = std::move(text)] {
        return plat::write_private_file_atomic(config, text, plat::Flush::no);
    };
    if (auto written = co_await run_blocking(std::move(write)); !written)
        co_return failf("{}: {}", config.string(), written.error().message);
    co_return config;
}

// One sandbox git run with `config`, just written, as its global configuration.
asio::awaitable<Result<plat::Captured>> wsprep_git_run(fs::path config, std::vector<std::string> args) {
    plat::SpawnOptions opts;
    opts.argv = {"git", "-c", "core.hooksPath=/dev/null"};
    for (auto& a : args) opts.argv.push_back(std::move(a));
    // Inherited from wherever the daemon was started (a git hook exports its repository): these
    // would point the run at another repository, object store or configuration than the named one.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_PREFIX", "GIT_SHALLOW_FILE",
                             "GIT_GRAFT_FILE", "GIT_REPLACE_REF_BASE", "GIT_NO_REPLACE_OBJECTS", "GIT_CEILING_DIRECTORIES",
                             "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_TEMPLATE_DIR", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
                             "GIT_CONFIG_COUNT"})
        opts.env[name] = std::nullopt;
    opts.env["GIT_CONFIG_NOSYSTEM"] = "1";
    opts.env["GIT_CONFIG_GLOBAL"] = config.string();
    co_return co_await plat::async_run_capture(std::move(opts));
}

}  // namespace

asio::awaitable<Result<plat::Captured>> sandbox_git(std::vector<std::string> args) {
    auto config = co_await wsprep_config_written();
    if (!config) co_return fail(config.error());
    co_return co_await wsprep_git_run(std::move(*config), std::move(args));
}

namespace {

bool wsprep_has_entry(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

// The kind and source a reused workspace was made with; an unreadable record is an empty one.
void wsprep_read_record(const fs::path& file, SandboxWorkspace& ws) {
    auto text = plat::read_untrusted_file(file, kWorkdirRecordMax);
    if (!text || !*text) return;
    auto record = json_parse(**text);
    if (!record || !record->is_object()) return;
    if (auto mode = json_str(*record, "mode")) {
        if (*mode == "worktree") ws.kind = WorkdirMode::worktree;
        if (*mode == "mirror") ws.kind = WorkdirMode::mirror;
    }
    ws.source = json_str(*record, "source");
}

asio::awaitable<void> wsprep_identity(fs::path config, std::string sid, fs::path workspace, std::string key,
                                     std::string value) {
    std::vector<std::string> args{"-C", workspace.string(), "config", key, std::move(value)};
    auto run = co_await wsprep_git_run(std::move(config), std::move(args));
    if (run && run->status.success()) co_return;
    fmt::print(stderr,
               "[tarnkit:sandbox] {}: could not set {} in the sandbox clone —                      `git commit` "
               "inside the container will fail with 'Author identity unknown',                      and `tarn "
               "sandbox fetch` has nothing to fetch until one is set by hand\n",
               sid, key);
}

}  // namespace

WorkdirMode workdir_mode(std::string_view text) {
    const std::string t = to_lower_ascii(trim(text));
    if (t == "simple" || t == "empty") return WorkdirMode::simple;
    if (t == "worktree" || t == "clone") return WorkdirMode::worktree;
    if (t == "mirror" || t == "same-path") return WorkdirMode::mirror;
    return WorkdirMode::invalid;
}

std::string_view workdir_mode_name(WorkdirMode mode) {
    switch (mode) {
        case WorkdirMode::worktree: return "worktree";
        case WorkdirMode::mirror: return "mirror";
        default: return "simple";
    }
}

std::string_view workdir_mode_shown(WorkdirMode mode) {
    switch (mode) {
        case WorkdirMode::worktree: return "clone";
        case WorkdirMode::mirror: return "clone, at the session's own path";
        default: return "empty";
    }
}

std::optional<fs::path> sandbox_dir_of(std::string_view sid) {
    // One plain name below `sandboxes`: nothing that climbs out or names a hidden folder of ours
    // (`_proxy` is the sidecar's, but it starts with an underscore a session id never has).
    if (sid.empty() || sid.starts_with('.') || sid.starts_with('_') ||
        sid.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    return home_dir() / "sandboxes" / std::string(sid);
}

asio::awaitable<Result<SandboxWorkspace>> sandbox_workspace_prepare(std::string sid, std::string directory,
                                                                    std::optional<Json> sandbox) {
    auto dir = sandbox_dir_of(sid);
    if (!dir) co_return failf("`{}` is not a session id a sandbox directory can be named after", sid);
    SandboxWorkspace ws;
    ws.path = *dir / "workspace";
    // Every look at the disk and every write runs on the blocking pool, one step at a time.
    auto look = [&ws, &dir] {
        if (!wsprep_has_entry(ws.path)) return false;
        wsprep_read_record(*dir / "workdir.json", ws);
        return true;
    };
    ws.reused = co_await run_blocking(look);
    if (!ws.reused) {
        WorkdirMode asked = WorkdirMode::invalid;
        bool full_history = false;
        if (sandbox && sandbox->is_object()) {
            if (auto w = json_str(*sandbox, "workdir")) asked = workdir_mode(*w);
            full_history = json_bool(*sandbox, "fullHistory").value_or(false);
        }
        auto has_git = [&directory] {
            std::error_code ec;
            return fs::exists(fs::symlink_status(fs::path(directory) / ".git", ec));
        };
        const bool git = co_await run_blocking(has_git);
        const std::string fallback = fmt::format(
            "{} is not a git repository, so this sandboxed session got an EMPTY workspace instead of a clone. "
            "Nothing was copied in.",
            directory);
        switch (asked) {
            case WorkdirMode::simple: ws.kind = WorkdirMode::simple; break;
            case WorkdirMode::worktree:
                ws.kind = git ? WorkdirMode::worktree : WorkdirMode::simple;
                if (!git) ws.fallback = fallback;
                break;
            case WorkdirMode::mirror:
                ws.kind = WorkdirMode::mirror;
                if (!git) ws.fallback = fallback;
                break;
            case WorkdirMode::invalid: ws.kind = git ? WorkdirMode::worktree : WorkdirMode::simple; break;
        }
        auto make = [&ws] { return plat::create_missing_dirs(ws.path); };
        if (auto made = co_await run_blocking(make); !made)
            co_return failf("{}: {}", ws.path.string(), made.error().message);

        if (ws.kind != WorkdirMode::simple && git) {
            std::error_code ec;
            auto resolve = [&directory, &ec] { return fs::canonical(directory, ec); };
            const fs::path canonical = co_await run_blocking(resolve);
            if (ec) co_return failf("{}: {}", directory, wsprep_error_text(ec));
            // Quiet: the first line of a failure is then git's reason, not "Cloning into …".
            std::vector<std::string> args{"clone", "-q", "--no-hardlinks"};
            if (!full_history) args.insert(args.end(), {"--depth", "1", "--single-branch"});
            args.push_back("file://" + canonical.string());
            args.push_back(ws.path.string());
            // Written once for the clone and the two runs that give it its identity.
            auto config = co_await wsprep_config_written();
            if (!config) co_return failf("git clone: {}", config.error().message);
            auto cloned = co_await wsprep_git_run(*config, std::move(args));
            if (!cloned) co_return failf("git clone: {}", cloned.error().message);
            if (!cloned->status.success())
                co_return failf(
                    "could not clone {} into the sandbox workspace: {}. The session was NOT started — falling back to "
                    "mounting the owner's working copy read-write would defeat the point of sandboxing it.",
                    directory, command_failure_detail(utf8_lossy(cloned->err)));
            ws.source = canonical.string();
            // `.invalid` can never resolve, so a commit made inside names no one's real address.
            std::string name = "sandboxed session " + sid;
            std::string email = sid + "@sandbox.invalid";
            co_await wsprep_identity(*config, sid, ws.path, "user.name", std::move(name));
            co_await wsprep_identity(*config, sid, ws.path, "user.email", std::move(email));
        }
        Json record = Json::object();
        record["mode"] = workdir_mode_name(ws.kind);
        record["source"] = ws.source ? Json(*ws.source) : Json(nullptr);
        // Only a record: a reuse without it takes the workspace as an empty one.
        const std::string recorded = json_compact(record);
        auto keep = [&dir, &recorded] { return plat::write_private_file_atomic(*dir / "workdir.json", recorded); };
        (void)co_await run_blocking(keep);
    }
    if (ws.fallback) fmt::print(stderr, "[tarnkit:agent:{}] sandbox workspace: {}\n", sid, *ws.fallback);
    fmt::print(stderr, "[tarnkit:agent:{}] sandbox workspace: {} ({}{}) → /app/workspace\n", sid, ws.path.string(),
               workdir_mode_shown(ws.kind), ws.reused ? ", reused" : "");
    co_return ws;
}

void sandbox_workspace_unmade(const SandboxWorkspace& ws) {
    if (ws.reused) return;
    std::error_code ec;
    fs::remove_all(ws.path, ec);  // links inside are removed, never followed
    if (!ec) fs::remove(ws.path.parent_path() / "workdir.json", ec);
}

std::optional<std::string> sandbox_mirror_refusal(std::string_view path) {
    if (!path.starts_with('/'))
        return fmt::format("workdir `mirror` needs an absolute session directory, got `{}`", path);
    if (path == "/")
        return std::string(
            "workdir `mirror` cannot mount a session directory of `/` — it would replace the container's entire "
            "filesystem");
    if (path.find("//") != std::string_view::npos || path.ends_with('/'))
        return fmt::format("workdir `mirror` needs a normalised session directory, got `{}`", path);
    static constexpr std::array<std::string_view, 14> kImageOwn = {"/app", "/bin", "/boot", "/dev",  "/etc",
                                                                   "/lib", "/lib64", "/proc", "/root", "/run",
                                                                   "/sbin", "/sys", "/usr",  "/var"};
    for (std::string_view reserved : kImageOwn)
        if (path == reserved || (path.starts_with(reserved) && path[reserved.size()] == '/'))
            return fmt::format(
                "workdir `mirror` cannot mount the session at `{}`: `{}` is the container image's own filesystem, "
                "and mounting over it breaks the container in ways that do not look like a configuration error. Use "
                "`--workdir worktree` for this session.",
                path, reserved);
    return std::nullopt;
}

}  // namespace tarn::hosting
