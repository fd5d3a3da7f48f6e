// Compiled on its own (outside the unity batches and the precompiled header), so the switch below
// is set for this file alone and flipping it rebuilds nothing else.
#include "update/upgrade/teststop.hpp"

#ifdef TARN_TEST_STOP_SEAM
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace tarn::update {

#ifdef TARN_TEST_STOP_SEAM
void test_stop_point(const std::filesystem::path& home, std::string_view step) {
    const char* want = std::getenv("TARN_TEST_STOP_AT");
    if (!want || step != want) return;
    const std::filesystem::path fired = home / "test-stop.fired";
    const int fd = ::open(fired.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
}
#else
void test_stop_point(const std::filesystem::path&, std::string_view) {}
#endif

}  // namespace tarn::update
