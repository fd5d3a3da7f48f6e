/*
 * Keeps each secret as one file on disk. Writing, reading and removing all pass the raw name
 * through one check and build the path from the trimmed name it returns, so a refused name ends
 * the call before the disk is touched.
 */
#include "foundation/secrets.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

std::filesystem::path secrets_dir(const std::filesystem::path& state_dir) { return state_dir / "secrets"; }

Result<std::string> secret_name_check(std::string_view raw) {
    const std::string_view name = trim(raw);
    // Also true for an empty name. This refuses a lone ".", which the search for ".." lets
    // through; that search in turn refuses "a..b".
    const bool only_dots = name.find_first_not_of('.') == std::string_view::npos;
    if (name.empty() || only_dots || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return failf("'{}' is not a usable secret name", name);
    return std::string(name);
}

Result<void> secret_write(const std::filesystem::path& state_dir, std::string_view raw_name, std::string_view value) {
    auto name = secret_name_check(raw_name);
    if (!name) return fail(name.error());
    const auto dir = secrets_dir(state_dir);
    if (auto made = plat::create_missing_dirs(dir); !made) return fail(made.error());
    // Trimming first keeps a value that already ends in a newline from getting a second one. An
    // empty value still makes a file, holding just the newline.
    std::string bytes(trim(value));
    bytes += '\n';
    return plat::write_private_file_atomic(dir / *name, bytes);
}

Result<std::string> secret_read(const std::filesystem::path& state_dir, std::string_view raw_name) {
    auto name = secret_name_check(raw_name);
    if (!name) return fail(name.error());
    auto text = plat::read_private_file(secrets_dir(state_dir) / *name);
    if (!text) return fail(text.error());
    // The read itself succeeded but gave an empty optional, which becomes an error here so that
    // callers handle one failure path.
    if (!*text) return fail("No such file or directory");
    return std::move(**text);
}

Result<bool> secret_remove(const std::filesystem::path& state_dir, std::string_view raw_name) {
    auto name = secret_name_check(raw_name);
    if (!name) return fail(name.error());
    const auto path = secrets_dir(state_dir) / *name;
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return failf("cannot remove {}: {}", path.string(), Error::from_errno().message);
}

}  // namespace tarn
