/*
 * Packs the result of a single lstat into a plain value whose equality shows an unchanged file.
 */
#include "platform/filestamp.hpp"

#include <sys/stat.h>

namespace tarn::plat {

std::optional<FileStamp> file_stamp(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return std::nullopt;
    // Each time becomes one nanosecond count: 2 s and 5 ns give 2'000'000'005.
    return FileStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                     int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace tarn::plat
