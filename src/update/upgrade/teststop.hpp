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

}  // namespace tarn::update
