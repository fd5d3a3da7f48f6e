// The main of every GoogleTest binary: a shared runtime for coroutine tests, and the mark that
// keeps test builds away from the real user's state directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "base/runtime.hpp"
#include "foundation/config.hpp"
#include "support/testing.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A daemon started inside a test probes its own executable with --version: this binary answers
    // at once that it is not tarn, instead of running every test of the binary as a child.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--version" || a == "-version") {
            std::puts("a test binary, not tarn");
            return 1;
        }
    }
    tarn::set_test_build(true);
    tarn::Runtime rt(4);
    tarn::set_runtime(&rt);
    int rc = RUN_ALL_TESTS();
    rt.shutdown();
    return rc;
}
