// The machine family's help text.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/machine/family.hpp"

namespace tarn::cli {
namespace {

TEST(MachineFamily, HelpTextIsNinetyFourLines) {
    const std::string_view text = machine_help_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 94);
    EXPECT_TRUE(text.ends_with("rather than at the next restart.\n"));
    EXPECT_NE(text.find("image (`tarn sandbox image velmar/tarnkit-box:latest`). Combine\n"), std::string_view::npos);
}

}  // namespace
}  // namespace tarn::cli
