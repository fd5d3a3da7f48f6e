#include "foundation/store/write.hpp"

#include <map>
#include <string>

namespace tarn {

namespace {

// One mutex per store file for the life of the process; the table is only looked up under its own.
std::mutex& local_mutex_for(const std::filesystem::path& path) {
    static std::mutex table_mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard lock(table_mu);
    auto& slot = table[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

Result<StoreWriteGuard> store_write_lock(const std::filesystem::path& path) {
    StoreWriteGuard g;
    g.local = std::unique_lock(local_mutex_for(path));
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    auto file = plat::shared_file_lock(path);
    if (!file) return fail(file.error().context(fmt::format("cannot lock {}", path.string())));
    g.file = std::move(*file);
    return g;
}

}  // namespace tarn
