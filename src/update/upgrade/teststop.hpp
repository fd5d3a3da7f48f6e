// Crash points for the tests of the upgrade's file steps. In a build configured with
// TARN_TEST_STOP_SEAM (the test build; never a release), `TARN_TEST_STOP_AT=<step>` makes the
// process SIGKILL itself just after the named step, so a test can show that every interruption
// leaves a state the next actor finishes. It fires once per state directory: it first creates
// `test-stop.fired` there (O_EXCL) and skips the kill when that already exists, so the process
// that inherits the variable and takes over runs through. In other builds it does nothing.
// Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarn::update {

void test_stop_point(const std::filesystem::path& home, std::string_view step);

// `TARN_TEST_PAUSE_AT=<step>` holds the process at the named step instead: once per state
// directory (`test-pause.fired`, O_EXCL) it creates `test-pause.reached` there and waits until the
// test removes that file (at most five minutes), so the test can kill or signal whatever it likes
// while this process sits at the step. In other builds it does nothing.
void test_pause_point(const std::filesystem::path& home, std::string_view step);

}  // namespace tarn::update
