#include "foundation/gatelease.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn {

namespace fs = std::filesystem;

bool own_lease_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string lease_file_text(const fs::path& dir, const char* name) {
    auto text = plat::read_untrusted_file(dir / name, kLeaseFileMax, /*own_only=*/true);
    return text && *text ? std::string(trim(**text)) : std::string();
}

fs::path gate_slots_dir() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    return base / "cargo-test-gate.slots";
}

std::vector<LeaseHolder> gate_lease_queue_read(const fs::path& dir, const PidAlive& alive) {
    std::vector<LeaseHolder> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_lossy(it->path().filename().native());
        if (!name.starts_with("slot-") || !own_lease_entry(it->path())) continue;
        const std::string pid_text = lease_file_text(it->path(), "pid");
        int32_t pid = 0;
        auto [p, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (err != std::errc() || p != pid_text.data() + pid_text.size() || pid_text.empty()) continue;
        if (!(alive ? alive(pid) : plat::process_alive(pid))) continue;
        out.push_back({name, lease_file_text(it->path(), "session"), lease_file_text(it->path(), "worktree"), pid});
    }
    std::ranges::sort(out, [](const LeaseHolder& a, const LeaseHolder& b) { return a.name < b.name; });
    return out;
}

std::string age_compact(uint64_t secs) {
    if (secs < 90) return fmt::format("{}s", secs);
    if (secs <= 5399) return fmt::format("{}m", secs / 60);
    if (secs <= 172'799) return fmt::format("{}h", secs / 3600);
    return fmt::format("{}d", secs / 86'400);
}

}  // namespace tarn
