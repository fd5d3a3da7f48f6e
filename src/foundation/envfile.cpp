/*
 * Runs a caller's edit of `.env` as one cycle of lock, read, change and replace, and returns an
 * error before writing when an earlier step fails.
 */
#include "foundation/envfile.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "foundation/credentials.hpp"
#include "foundation/storelock.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kEnvRewriteLockWaitMs = 10000;

}  // namespace

Result<void> env_file_rewrite(const std::function<std::string(std::string_view old)>& change) {
    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    const fs::path path = *dir / ".env";

    StoreLock lock = store_lock_acquire(store_lock_path(path), kEnvRewriteLockWaitMs, kEnvRewriteLockWaitMs);
    if (!lock.held()) {
        // Only a timeout gets the advice to try again; other lock failures are reported plainly.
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
    // `change` runs with the lock still held, so a slow one keeps other writers waiting.
    return plat::write_private_file_atomic(path, change(old));
}

}  // namespace tarn
