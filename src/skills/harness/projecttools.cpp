/*
 * Answers two questions about one session's directory, what a folder holds and what git logged
 * lately, as JSON replies or refusals. project_tools_run is the entry: it trims the directory,
 * makes it canonical and hands that root to the chosen method, and the containment check of the
 * listing relies on the root being canonical. The listing is synchronous and goes to the blocking
 * pool, while the log is a coroutine that awaits a git child. Refusals travel back as the error
 * side of ToolsReply.
 */
#include "skills/harness/projecttools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// git answers a small log at once; one that hangs (a repository on a dead mount) must not hold a
// caller's call for ever.
constexpr auto kGitLimit = 60s;

std::string errno_text(int e) { return std::strerror(e); }

// Every component of `canon` begins with the matching one of `root`.
bool inside(const fs::path& canon, const fs::path& root) {
    // Compares whole components, not characters: with root /a/b the path /a/b/c is inside and
    // /a/bc is not, though both begin with the same text. Both paths must already be canonical,
    // since ".." and links are not resolved here.
    auto c = canon.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
        if (c == canon.end() || *c != *r) return false;
    }
    return true;
}

// The path with every leading "./" stripped, and whether each remaining component is a plain name
// or "." (no "..", no root). On this system only "/" separates; "\" is part of a name.
bool relative_plain(std::string_view stripped) {
    // Only a component that is exactly ".." is refused, so "a..b" passes while "a/../b" does not,
    // even though it would end up inside. An empty component, as in "a//b", passes too.
    if (stripped.starts_with("/")) return false;
    for (std::string_view rest = stripped; !rest.empty();) {
        const size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// The raw name goes to fstatat, because the lossy text may no longer match the file on disk. Only
// the JSON gets the UTF-8 form. An entry that vanishes between readdir and here is reported as
// "unknown" instead of failing the listing.
Json entry_of(int dirfd, const std::string& raw_name) {
    Json e = Json::object();
    e["name"] = utf8_lossy(raw_name);
    struct stat st{};
    if (::fstatat(dirfd, raw_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e["kind"] = "unknown";
    } else if (S_ISLNK(st.st_mode)) {
        e["kind"] = "symlink";
    } else if (S_ISDIR(st.st_mode)) {
        e["kind"] = "dir";
    } else {
        // Whatever is neither link nor directory lands here, so sockets, pipes and devices are
        // also shown as "file".
        e["kind"] = "file";
        e["size"] = uint64_t(st.st_size);
    }
    return e;
}

}  // namespace

SvcError svc_err_unavailable(std::string_view method, std::string_view detail) {
    return svc_error("host_unavailable", fmt::format("{}: {} unavailable", method, detail));
}

SvcError svc_err_required(std::string_view method, std::string_view argument) {
    return svc_error("invalid_args", fmt::format("{}: '{}' is required", method, argument));
}

SvcError svc_err_denied(std::string message) { return svc_error("access_denied", std::move(message)); }

SvcError svc_err_not_found(std::string_view method, std::string_view what, std::string_view value) {
    return svc_error("not_found", fmt::format("{}: no {} '{}' on this machine", method, what, value));
}

Json project_tools_ping() {
    Json r = Json::object();
    r["ok"] = true;
    r["service"] = "project-tools";
    return r;
}

// Falling back to an empty object lets the methods call find on the result without checking its
// type first.
Json project_tools_args(const Json& positional) {
    if (positional.is_array() && !positional.empty() && positional[0].is_object()) return positional[0];
    return Json::object();
}

std::optional<std::string> project_tools_session(const Json& args) {
    auto it = args.find("session");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string id(trim(it->get_ref<const std::string&>()));
    if (id.empty()) return std::nullopt;
    return id;
}

// Both entries must hold "name" as a string, which entry_of ensures. Byte order puts "Z" before
// "a".
bool entry_name_order(const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
}

ToolsReply project_tools_ls(const fs::path& root, const Json& args) {
    auto it = args.find("path");
    // A missing or non-string `path` becomes empty text and lists the session directory itself.
    // `stripped` is a view into `raw`, so `raw` must live and stay unchanged for the whole call.
    const std::string raw = it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    std::string_view stripped = trim(raw);
    while (stripped.starts_with("./")) stripped.remove_prefix(2);
    const bool whole = stripped.empty() || stripped == ".";
    if (!whole && !relative_plain(stripped))
        return std::unexpected(svc_error(
            "invalid_args", fmt::format("'path' must be relative to the session directory — '{}' is not", stripped)));

    fs::path rel = whole ? fs::path(".") : fs::path(stripped);
    if (!whole) {
        // canonical resolves links and needs the path to exist, so a missing folder is answered
        // here as not_found, before the containment check.
        std::error_code ec;
        const fs::path canon = fs::canonical(root / rel, ec);
        if (ec) return std::unexpected(svc_err_not_found("ls", "path", stripped));
        if (!inside(canon, root))
            return std::unexpected(svc_err_denied(
                fmt::format("Access denied: '{}' resolves outside the session directory", stripped)));
        // The checked form: a link inside the session that names it absolutely is followed here,
        // and what is opened below is still confined to the session.
        rel = canon.lexically_relative(root);
        if (rel.empty()) rel = ".";
    }
    const auto unreadable = [&raw](int e) {
        return std::unexpected(svc_error("not_found", fmt::format("ls: cannot read '{}': {}", raw, errno_text(e))));
    };
    // O_PATH yields a handle that serves only as the starting point for the lookup beneath it, so
    // the root itself is not opened for reading.
    plat::UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return unreadable(errno);
    const int fd = plat::open_beneath_once(rootfd.get(), rel.string(), O_RDONLY | O_DIRECTORY, true);
    // The helper returns a negative errno on failure. EXDEV is how openat2 reports a path that
    // leaves the starting directory, so it becomes a denial and not a read error.
    if (fd == -EXDEV)
        return std::unexpected(
            svc_err_denied(fmt::format("Access denied: '{}' resolves outside the session directory", stripped)));
    if (fd < 0) return unreadable(-fd);
    DIR* dir = ::fdopendir(fd);
    // On success the stream owns the descriptor and closedir closes it. On failure it is still
    // ours, and errno is saved first because close may overwrite it.
    if (!dir) {
        const int e = errno;
        ::close(fd);
        return unreadable(e);
    }
    std::vector<Json> taken;
    uint64_t total = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) break;
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        // Counting goes on after the cap while entries are no longer taken: 1000 files give 400
        // entries, total 1000 and truncated true. The 400 are the first that readdir returns, and
        // only those are sorted.
        ++total;
        if (taken.size() < kLsMaxEntries) taken.push_back(entry_of(::dirfd(dir), name));
    }
    ::closedir(dir);
    std::stable_sort(taken.begin(), taken.end(), entry_name_order);
    Json r = Json::object();
    const std::string_view shown = trim(raw);
    r["path"] = shown.empty() ? std::string(".") : std::string(shown);
    r["entries"] = Json(std::move(taken));
    r["total"] = total;
    r["truncated"] = total > r["entries"].size();
    return r;
}

// Negative, fractional and non-numeric limits get the default of 20, while 0 is raised to 1 and
// 500 lowered to 100. Clamping happens in 64 bits before the narrowing, so a huge value cannot
// wrap to a small one.
unsigned git_log_limit(const Json& args) {
    auto it = args.find("limit");
    if (it == args.end() || !it->is_number_unsigned()) return kGitLogDefault;
    const uint64_t n = it->get<uint64_t>();
    return unsigned(std::clamp<uint64_t>(n, 1, kGitLogMax));
}

// The parameters are taken by value because the coroutine suspends, and references could outlive
// the caller's objects.
boost::asio::awaitable<ToolsReply> project_tools_git_log(fs::path root, Json args) {
    const unsigned limit = git_log_limit(args);
    plat::SpawnOptions so;
    // No shell is involved, so the root needs no quoting. Fields are parted by the 0x1f control
    // byte and the subject (%s) is a single line, so each commit takes one output line.
    so.argv = {"git", "-C", root.string(), "--no-pager", "log", "-n", std::to_string(limit),
               "--pretty=format:%H%x1f%an%x1f%aI%x1f%s"};
    // git's own words are read below: untranslated, whatever the user's locale.
    so.env["LC_ALL"] = std::string("C");
    plat::CaptureOptions co;
    co.timeout = kGitLimit;
    auto cap = co_await plat::async_run_capture(std::move(so), co);
    if (!cap) co_return std::unexpected(svc_err_unavailable("gitLog", fmt::format("git ({})", cap.error().message)));
    if (cap->timed_out)
        co_return std::unexpected(svc_error("not_found", fmt::format("gitLog: git failed: no answer within {}s",
                                                                     kGitLimit.count())));
    if (!cap->status.success()) {
        const std::string err = utf8_lossy(cap->err);
        // A folder without a repository, or a repository without commits, is a normal answer for
        // the caller, not an error. The test depends on git's English wording.
        if (err.find("not a git repository") != std::string::npos ||
            err.find("does not have any commits") != std::string::npos) {
            Json r = Json::object();
            r["repo"] = false;
            r["commits"] = Json::array();
            co_return r;
        }
        co_return std::unexpected(
            svc_error("not_found", fmt::format("gitLog: git failed: {}", utf8_prefix(trim(err), 300))));
    }
    Json commits = Json::array();
    const std::string out = utf8_lossy(cap->out);
    for (std::string_view rest = out; !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (trim(line).empty()) continue;
        std::string_view fields[4];
        // The fourth field takes all that remains, so a stray 0x1f in a subject stays part of it.
        // A line with fewer separators leaves the later fields empty.
        for (size_t i = 0; i < 4 && !line.empty(); ++i) {
            const size_t us = i < 3 ? line.find('\x1f') : std::string_view::npos;
            fields[i] = line.substr(0, us);
            line.remove_prefix(us == std::string_view::npos ? line.size() : us + 1);
            if (us == std::string_view::npos) break;
        }
        Json c = Json::object();
        c["sha"] = std::string(utf8_prefix(fields[0], 40));
        c["author"] = std::string(fields[1]);
        c["date"] = std::string(fields[2]);
        c["subject"] = std::string(utf8_prefix(fields[3], 200));
        commits.push_back(std::move(c));
    }
    Json r = Json::object();
    r["repo"] = true;
    r["commits"] = std::move(commits);
    co_return r;
}

boost::asio::awaitable<ToolsReply> project_tools_run(std::string method, std::string session_id,
                                                     std::string directory, Json args) {
    const std::string dir(trim(directory));
    if (dir.empty()) co_return std::unexpected(svc_err_not_found(method, "session directory", session_id));
    std::error_code ec;
    // This runs before the method is looked at, so an unreadable directory is reported even when
    // the method name is unknown.
    const fs::path root = fs::canonical(dir, ec);
    if (ec)
        co_return std::unexpected(svc_error(
            "not_found", fmt::format("{}: session '{}' directory is not readable: {}", method, session_id,
                                     ec.message())));
    if (method == "ls") {
        // The lambda holds its own copies of root and args, so the work on the pool thread does
        // not depend on this coroutine's variables.
        auto list = [root, args] { return project_tools_ls(root, args); };
        co_return co_await run_blocking(list);
    }
    if (method == "gitLog") co_return co_await project_tools_git_log(root, std::move(args));
    co_return std::unexpected(svc_error("invalid_args", fmt::format("unknown project-tools method '{}'", method)));
}

}  // namespace tarn::skills
