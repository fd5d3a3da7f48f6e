#include "cli/version.hpp"

#include <fmt/format.h>

#include "base/buildinfo.hpp"

namespace tarn::cli {

std::string_view program_version() { return buildinfo::version; }

std::string version_line() { return fmt::format("tarn version: {} ({})\n", program_version(), buildinfo::commit_short()); }

std::string root_version_line() { return fmt::format("tarn {} ({})\n", program_version(), buildinfo::commit_short()); }

}  // namespace tarn::cli
