// Whether a process with a given id exists, and when it started, for notes that judge whether a
// pid named in old text still means the same process. Reads only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace tarn::plat {

struct ProcessProbe {
    bool exists = false;
    std::optional<uint64_t> started_unix_s;  // when it can be told
};

// kill(pid, 0) answering 0 or EPERM means the process exists; its start time is field 22 of
// /proc/<pid>/stat (clock ticks after boot) added to the boot time of /proc/stat.
ProcessProbe process_probe(int64_t pid);

}  // namespace tarn::plat
