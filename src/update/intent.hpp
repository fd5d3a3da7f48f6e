// The upgrade intent: the record a self-upgrade leaves in the state directory (`upgrade-intent`)
// naming the binary it replaced, the known-good copy and the deadline by which the new binary must
// prove itself. Read here for the supervisor's guard; the restore itself arrives with self-update.
// Pure file reads; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::update {

struct UpgradeIntent {
    std::string bin_path;
    std::string known_good;
    std::string from_version;
    std::string to_version;
    uint64_t deadline = 0;  // Unix seconds
};

std::filesystem::path upgrade_intent_path(const std::filesystem::path& home);

// The intent of `home`: `key=value` lines (a carriage return ending a line dropped, keys exact,
// the four texts verbatim, a later line winning; `deadline` trimmed and parsed as an unsigned
// decimal, the last such line deciding). Nothing when the file is absent, unreadable, not UTF-8, or
// lacks `bin_path`, `known_good` or a valid deadline.
std::optional<UpgradeIntent> parse_upgrade_intent(const std::filesystem::path& home);

// Puts the known-good binary of an expired intent back. It only says that the restore is not
// available and returns false: the restore is the work of the service form's boot resolver,
// which still performs it.
bool boot_finalize_intent(const std::filesystem::path& home);

}  // namespace tarn::update
