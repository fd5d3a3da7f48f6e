// Keeps the state directory's logs bounded at each start: rotated daemon logs (`daemon-*.log`)
// by count and age, the two live logs (`daemon.log`, `daemon-supervised.log`) by size, cut down
// to their tail from after a line break. Never fails: an item that cannot be read, removed or
// rewritten is skipped and left out of the counts. Runs on the caller's task; thread-safe as far
// as the file system is (nothing is locked; a writer keeps its own file position).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::daemon {

struct RetentionReport {
    uint64_t deleted = 0;
    uint64_t truncated = 0;
    uint64_t reclaimed = 0;  // bytes
};

// The settings, read from the environment at each run (0 is a value, not "the default").
struct RetentionSettings {
    uint64_t keep_files = 10;
    uint64_t max_age_days = 14;     // 0: no age rule
    uint64_t max_bytes = 64 << 20;  // 0: no truncation
};
RetentionSettings retention_settings_from_env();

// An unsigned decimal from the environment, trimmed; unset or unparsable gives `fallback`, 0 stays 0.
uint64_t env_u64_keep_zero(const char* name, uint64_t fallback);

// The last `n` bytes of `text`, starting after the first line break in them when there is one
// that is not their last byte; the whole text when it is not longer than `n`.
std::string log_tail_at_line(std::string_view text, size_t n);

// Applies the rules to `dir` and its `logs` subdirectory, each counted on its own. Names in
// `protected_names` are never deleted or truncated.
RetentionReport log_retention(const std::filesystem::path& dir, const std::vector<std::string>& protected_names,
                              const RetentionSettings& settings, uint64_t now_ms);
RetentionReport log_retention(const std::filesystem::path& dir, const std::vector<std::string>& protected_names);

// The start step: runs the retention over the state directory with `daemon.log` protected and
// writes the one summary line when anything was deleted or truncated.
void log_retention_step(const std::filesystem::path& home);

}  // namespace tarn::daemon
