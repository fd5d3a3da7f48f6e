#include "platform/residency.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tarn::plat {

namespace {

// One mapping of /proc/self/smaps as far as the choice needs it.
struct Mapping {
    uintptr_t start = 0, end = 0;
    bool candidate = false;  // private, not writable, backed by a file
    size_t rss_kib = 0, changed_kib = 0;
};

// A kB figure of an smaps line ("Anonymous:      12 kB").
size_t kib_of(std::string_view line) {
    size_t v = 0;
    for (char c : line)
        if (c >= '0' && c <= '9') v = v * 10 + size_t(c - '0');
    return v;
}

size_t release(const Mapping& m) {
    if (!m.candidate || m.rss_kib == 0 || m.changed_kib != 0) return 0;
    // A private file mapping let go of reads the file's bytes again at the next touch: for pages
    // never written those are the bytes it held.
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return 0;
    return m.rss_kib * 1024;
}

}  // namespace

size_t release_idle_pages() {
    size_t released = 0;
    if (std::FILE* f = std::fopen("/proc/self/smaps", "re")) {
        Mapping m;
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) {
            const std::string_view line(buf);
            // A mapping's header begins with its range in hexadecimal; its fields with a capital.
            if (!line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'))) {
                released += release(m);
                m = Mapping{};
                unsigned long start = 0, end = 0;
                char perms[5] = {};
                int path_at = 0;
                if (std::sscanf(buf, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3) {
                    m.start = start;
                    m.end = end;
                    m.candidate = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && path_at > 0 && buf[path_at] == '/';
                }
            } else if (line.starts_with("Rss:")) {
                m.rss_kib = kib_of(line);
            } else if (line.starts_with("Anonymous:") || line.starts_with("Private_Dirty:") ||
                       line.starts_with("Swap:")) {
                m.changed_kib += kib_of(line);
            }
        }
        released += release(m);
        std::fclose(f);
    }
    release_free_heap();
    return released;
}

void release_free_heap() { ::malloc_trim(0); }

}  // namespace tarn::plat
