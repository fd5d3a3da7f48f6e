#include "daemon/proc/records.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {

fs::path record_path(const fs::path& dir, const std::string& name) { return dir / (name + ".json"); }

std::optional<plat::ProcessIdentity> identity_in(const Json& j, const char* pid_key, const char* ticks_key) {
    const auto pid = json_i64(j, pid_key);
    const auto ticks = json_u64(j, ticks_key);
    if (!pid || !ticks || *pid < 1 || *pid > INT32_MAX) return std::nullopt;
    return plat::ProcessIdentity{int32_t(*pid), *ticks};
}

}  // namespace

fs::path process_records_dir() { return home_dir() / "procrun"; }

std::string managed_record_name(pid_t pid) { return fmt::format("serve.{}", pid); }

void child_record_write(const fs::path& dir, const std::string& name, pid_t pid) {
    if (dir.empty()) return;
    auto child = plat::process_identity(pid);
    auto self = plat::process_identity(::getpid());
    if (!child || !self) return;
    // The records name processes to be killed: nobody else may plant one.
    if (auto made = plat::create_private_dir_all(dir, "the child records directory"); !made) {
        log_line(fmt::format("[process:{}] could not record the child: {}", name, made.error().message));
        return;
    }
    Json j = Json::object();
    j["pid"] = child->pid;
    j["start_ticks"] = child->start_ticks;
    j["daemon_pid"] = self->pid;
    j["daemon_start_ticks"] = self->start_ticks;
    if (auto w = plat::write_private_file_atomic(record_path(dir, name), json_compact(j)); !w)
        log_line(fmt::format("[process:{}] could not record the child: {}", name, w.error().message));
}

void child_record_remove(const fs::path& dir, const std::string& name) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove(record_path(dir, name), ec);
}

void process_leftovers_end(const fs::path& dir) {
    // The stored processes and the mounts both end leftovers at start; one pass at a time, so a
    // group is not stopped twice over.
    static std::mutex pass;
    std::lock_guard lock(pass);
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".json") files.push_back(it->path());
    std::vector<int32_t> groups;
    for (const auto& f : files) {
        auto text = plat::read_private_file(f);
        auto j = text && *text ? json_parse(**text) : Result<Json>(fail("unreadable record"));
        // A daemon still alive owns its records (an earlier build wrote none of the daemon's).
        if (auto daemon = j ? identity_in(*j, "daemon_pid", "daemon_start_ticks") : std::nullopt;
            daemon && plat::process_identity_alive(*daemon))
            continue;
        if (auto child = j ? identity_in(*j, "pid", "start_ticks") : std::nullopt; child && child->pid > 1) {
            auto now = plat::process_identity(child->pid);
            // A live leader started at another time is someone else's process under a reused
            // pid; a gone leader whose group still has members left those members behind (the
            // system hands out no pid that still names a group).
            const bool ours = now ? *now == *child : plat::pgroup_alive(child->pid);
            if (ours) groups.push_back(child->pid);
        }
        fs::remove(f, ec);
    }
    if (groups.empty()) return;
    log_line(fmt::format("[daemon] ending {} process group(s) left by an earlier daemon", groups.size()));
    (void)plat::pgroups_stop(groups, std::chrono::seconds(2));
}

}  // namespace tarn::daemon
