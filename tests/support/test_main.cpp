// The main of every GoogleTest binary: a shared runtime for coroutine tests, and the mark that
// keeps test builds away from the real user's state directory.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "foundation/config.hpp"
#include "support/testing.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tarn::set_test_build(true);
    tarn::Runtime rt(4);
    tarn::set_runtime(&rt);
    int rc = RUN_ALL_TESTS();
    rt.shutdown();
    return rc;
}
