// What the gate script leaves on a box, written by the gate tests: lease slots and tickets with
// chosen pids and times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace tarn::gate::fixture {

// Above any pid_max: never a process.
inline constexpr int32_t kDead = 2'000'000'000;

inline void set_mtime(const std::filesystem::path& p, int64_t secs) {
    timespec t[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

// `<dir>/<name>/pid` (with blanks around it, which the reader trims) and, when given, `session`.
inline void make_holder(const std::filesystem::path& dir, const std::string& name, int32_t pid,
                        const std::string& session = "") {
    std::filesystem::create_directories(dir / name);
    test::write_file(dir / name / "pid", fmt::format(" {}\n", pid));
    if (!session.empty()) test::write_file(dir / name / "session", session + "\n");
}

}  // namespace tarn::gate::fixture
