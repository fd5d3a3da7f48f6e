#include "hosting/provider/installhelper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "hosting/helper/verbs.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Letters, digits and the few marks that mean nothing to sudoers: whatever else a name or a path
// held could widen the line it is written into. A leading "-" would read as an option to getent.
bool provider_sudoers_safe(std::string_view text, bool allow_slash) {
    if (text.empty() || text.front() == '-') return false;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || (allow_slash && c == '/');
        if (!plain) return false;
    }
    return true;
}

Result<void> provider_write_fd(int fd, std::string_view bytes, const fs::path& what) {
    for (size_t off = 0; off < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failf("cannot write {}: {}", what.string(), std::strerror(errno));
        off += static_cast<size_t>(w);
    }
    return {};
}

// Creates each missing directory of `dir` with `mode`, root's own.
Result<void> provider_make_root_dirs(const fs::path& dir, mode_t mode) {
    fs::path at;
    for (const auto& part : dir.lexically_normal()) {
        if (part.empty()) continue;
        at /= part;
        if (::mkdir(at.c_str(), mode) == 0) {
            if (::chmod(at.c_str(), mode) != 0) return failf("cannot set the mode of {}: {}", at.string(), std::strerror(errno));
        } else if (errno != EEXIST) {
            return failf("cannot create {}: {}", at.string(), std::strerror(errno));
        }
    }
    return {};
}

// A fresh root-owned temporary with `mode`, filled by `fill` and flushed; the caller renames it.
template <class Fill>
Result<void> provider_root_temp(const fs::path& tmp, mode_t mode, Fill fill) {
    ::unlink(tmp.c_str());
    plat::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failf("cannot create {}: {}", tmp.string(), std::strerror(errno));
    Result<void> done = fill(fd.get());
    if (done && (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0))
        done = failf("cannot finish {}: {}", tmp.string(), std::strerror(errno));
    if (!done) ::unlink(tmp.c_str());
    return done;
}

// Streams this program's file into `to` (it is large; it need not sit in memory).
Result<void> provider_copy_program(const std::string& own, int to, const fs::path& tmp) {
    plat::UniqueFd from(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from) return failf("cannot read {}: {}", own, std::strerror(errno));
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(from.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return failf("cannot read {}: {}", own, std::strerror(errno));
        if (r == 0) return {};
        if (auto w = provider_write_fd(to, std::string_view(buf, static_cast<size_t>(r)), tmp); !w) return w;
    }
}

Result<void> provider_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int e = errno;
    ::unlink(from.c_str());
    return failf("cannot put {} in place: {}", to.string(), std::strerror(e));
}

Result<void> provider_install_sudoers(std::string_view admin, std::string_view helper) {
    const fs::path file(kHelperSudoersPath);
    const fs::path dir = file.parent_path();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (auto made = provider_make_root_dirs(dir, 0750); !made) return made;
    }
    // sudo skips names with a dot, so a half-checked file is never read as policy.
    const fs::path tmp = dir / ".tarn-hostd.tmp";
    const std::string line = helper_sudoers_line(admin, helper);
    auto fill_line = [&](int fd) { return provider_write_fd(fd, line, tmp); };
    if (auto written = provider_root_temp(tmp, 0440, fill_line); !written) return written;
    if (auto visudo = plat::find_program("visudo", std::string(kSystemToolPath))) {
        auto run = plat::run_capture(system_tool({visudo->string(), "-cf", tmp.string()}));
        if (!run || !run->status.success()) {
            ::unlink(tmp.c_str());
            std::string why = run ? std::string(trim(run->err + run->out)) : run.error().message;
            if (why.empty() && run) why = plat::describe(run->status);
            return failf("visudo refused the sudoers line: {}", terminal_safe(why));
        }
    }
    return provider_rename(tmp, file);
}

}  // namespace

std::string helper_sudoers_line(std::string_view admin, std::string_view helper_path) {
    return fmt::format("{0} ALL=(root) NOPASSWD: {1} help, {1} __host_helper *\n", admin, helper_path);
}

Result<void> helper_install(std::string path_flag, std::string admin_flag) {
    const fs::path target = path_flag.empty() ? fs::path(kHelperProgramPath) : fs::path(path_flag);
    std::string admin = admin_flag;
    if (admin.empty()) admin = env_var("SUDO_USER").value_or("");
    if (admin.empty()) admin = env_var("USER").value_or("");
    if (admin.empty()) return fail("cannot determine the admin account — pass --admin <user>");
    if (!process_is_elevated()) return failf("must run as root: sudo tarn provider install-helper --admin {}", admin);

    if (!provider_sudoers_safe(admin, false))
        return failf("refusing to name {} in a sudoers line: an account name there may hold only letters, digits, "
                     "`.`, `_` and `-`",
                     debug_quoted(admin));
    if (!lookup_account(admin)) return failf("no such account {}", debug_quoted(admin));
    if (!target.is_absolute() || !provider_sudoers_safe(target.string(), true) || !path_shape_check(target) ||
        !target.has_filename())
        return failf("the helper path must be absolute and hold only letters, digits, `/`, `.`, `_` and `-`: {}",
                     terminal_safe(target.string()));

    auto own = plat::own_executable();
    if (!own) return fail("cannot find the path of this program (/proc/self/exe)");
    const fs::path dir = target.parent_path();
    if (auto made = provider_make_root_dirs(dir, 0755); !made) return made;
    // Whoever can write here could swap the program that the admin runs as root.
    if (auto root_only = root_only_path(dir); !root_only)
        return failf("refusing to install the helper in {}: {}", dir.string(), root_only.error().message);

    const fs::path tmp = dir / ".tarn-hostd.install-tmp";
    auto fill_program = [&](int fd) { return provider_copy_program(*own, fd, tmp); };
    if (auto written = provider_root_temp(tmp, 0755, fill_program); !written) return written;
    if (auto placed = provider_rename(tmp, target); !placed) return placed;
    if (auto sudoers = provider_install_sudoers(admin, target.string()); !sudoers) return sudoers;
    plat::print_out(fmt::format("installed the root helper {}\n  {} lets {} run it with `sudo -n` (its verbs and "
                                "`help`), and nothing else\n",
                                target.string(), kHelperSudoersPath, admin));
    return {};
}

}  // namespace tarn::hosting
