// Compiled on its own (outside the unity batches and the precompiled header), so the switch below
// is set for this file alone and flipping it rebuilds nothing else.
#include "update/upgrade/teststop.hpp"

#ifdef TARN_TEST_STOP_SEAM
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace tarn::update {

#ifdef TARN_TEST_STOP_SEAM
namespace {
// Creates `home/name`; false when it was there already (or cannot be made).
bool test_file_created(const std::filesystem::path& home, const char* name) {
    const std::filesystem::path path = home / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
}  // namespace

void test_stop_point(const std::filesystem::path& home, std::string_view step) {
    const char* want = std::getenv("TARN_TEST_STOP_AT");
    if (!want || step != want || !test_file_created(home, "test-stop.fired")) return;
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
}

void test_pause_point(const std::filesystem::path& home, std::string_view step) {
    const char* want = std::getenv("TARN_TEST_PAUSE_AT");
    if (!want || step != want || !test_file_created(home, "test-pause.fired")) return;
    if (!test_file_created(home, "test-pause.reached")) return;
    const std::filesystem::path reached = home / "test-pause.reached";
    std::fflush(nullptr);
    for (int i = 0; i < 6000 && ::access(reached.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
#else
void test_stop_point(const std::filesystem::path&, std::string_view) {}
void test_pause_point(const std::filesystem::path&, std::string_view) {}
#endif

}  // namespace tarn::update
