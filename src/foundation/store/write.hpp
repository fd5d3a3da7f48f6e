// The writers' side of the small JSON stores in the state directory (`accounts.json`, `env.json`):
// one change at a time. A change holds a lock of this process for the file and then the file's
// advisory lock (which also stops the CLI and other daemons), over its whole load, change and save,
// so two writers never both start from the same old content and one of their changes get lost.
// Waiting blocks the calling thread: coroutines take it on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace tarn {

// Held while one change of one store file is made. Lock order: `accounts.json` before `env.json`.
struct StoreWriteGuard {
    std::unique_lock<std::mutex> local;
    plat::SharedFileLock file;
};

// Takes both locks of the store file at `path`; fails when the file lock cannot be had (its holder
// is stuck, or the directory is not writable).
Result<StoreWriteGuard> store_write_lock(const std::filesystem::path& path);

}  // namespace tarn
