/*
 * Applies name/value entries to `.env` as one locked rewrite. dotenv_set_entries checks the
 * entries, then hands env_file_rewrite a callback that runs dotenv_entries_apply on the text read
 * under the lock, so the edit starts from the current lines and not from an earlier copy.
 * env_withhold_stored_secrets stands apart: it edits a map in memory and touches no file.
 */
#include "foundation/env/file.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/store/lock.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kEnvRewriteLockWaitMs = 10000;

}  // namespace

void env_withhold_stored_secrets(std::map<std::string, std::optional<std::string>>& env) {
    // try_emplace leaves a name that is already present as it is; plain assignment would wipe a
    // value the caller set.
    for (std::string_view name : kStoredSecretNames) env.try_emplace(std::string(name), std::nullopt);
}

Result<void> env_file_rewrite(const std::function<std::string(std::string_view old)>& change) {
    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    const fs::path path = *dir / ".env";

    // Taken before the read, and the guard stays in scope past the write: a text read earlier
    // could miss another writer's lines and then overwrite them.
    StoreLock lock = store_lock_acquire(store_lock_path(path), kEnvRewriteLockWaitMs, kEnvRewriteLockWaitMs);
    if (!lock.held()) {
        if (lock.timed_out()) return failf("another process kept {} locked; try again", path.string());
        return failf("cannot lock {}", path.string());
    }

    std::string old;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto text = credential_file_read(path);
        if (!text) return failf("cannot read {}", path.string());
        old = std::move(*text);
    }
    return plat::write_private_file_atomic(path, change(old));
}

// Example: "A=1\n#x\nA=2\nB=3\n" with A set to 9 and C to 4 gives "A=9\n#x\nB=3\nC=4\n".
std::string dotenv_entries_apply(std::string_view old, const std::vector<DotenvEntry>& entries) {
    std::vector<bool> met(entries.size(), false);
    std::vector<std::string> lines;
    std::vector<std::string> old_lines = split(old, '\n');
    if (!old_lines.empty() && old_lines.back().empty()) old_lines.pop_back();  // the text's last line end
    for (const std::string& raw : old_lines) {
        std::string_view line = raw;
        // Kept lines are stored without their CR, so CRLF text comes out with plain LF ends.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view t = trim(line);
        if (t.empty() || t.starts_with('#')) {
            lines.emplace_back(line);
            continue;
        }
        // The name is all text before the first "=", or the whole line when there is none; `export
        // A=1` has the name `export A` and does not match an entry for A.
        const std::string_view name = t.substr(0, t.find('='));
        auto it = std::ranges::find_if(entries, [&](const DotenvEntry& e) { return e.first == name; });
        if (it == entries.end()) {
            lines.emplace_back(line);
            continue;
        }
        // A name seen again after its entry was used is a duplicate left by an older writer:
        // dropping it keeps one line per name, so the value written is the value read.
        const size_t i = size_t(it - entries.begin());
        if (met[i]) continue;
        met[i] = true;
        if (it->second) lines.push_back(it->first + "=" + *it->second);
    }
    for (size_t i = 0; i < entries.size(); ++i)
        if (!met[i] && entries[i].second) lines.push_back(entries[i].first + "=" + *entries[i].second);
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    // When no line is left the result is the empty string, without a line end.
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

Result<void> dotenv_set_entries(const std::vector<DotenvEntry>& entries) {
    // The explicit length 3 keeps the NUL in the searched set; as a plain C string the set would
    // end before it.
    auto breaks = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
    for (const auto& [name, value] : entries) {
        if (name.empty() || breaks(name) || name.find('=') != std::string::npos)
            return fail("refusing to write a .env name that is empty or holds a line break or \"=\"");
        if (value && breaks(*value)) return failf("refusing to write a .env value for {} that holds a line break", name);
    }
    return env_file_rewrite([&](std::string_view old) { return dotenv_entries_apply(old, entries); });
}

}  // namespace tarn
