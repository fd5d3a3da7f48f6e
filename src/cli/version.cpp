#include "cli/version.hpp"

#include <fmt/format.h>

#include "base/buildinfo.hpp"

namespace tarn::cli {

std::string_view program_version() { return buildinfo::version; }

std::string build_commit_short() {
    std::string_view commit = buildinfo::commit;
    if (commit.empty()) return "unknown";
    return std::string(commit.substr(0, 12));
}

std::string version_line() { return fmt::format("tarn version: {} ({})\n", program_version(), build_commit_short()); }

std::string root_version_line() { return fmt::format("tarn {} ({})\n", program_version(), build_commit_short()); }

}  // namespace tarn::cli
