// The machine family's help text and the status report's duration format.
#include <gtest/gtest.h>

#include <algorithm>

#include "account/status.hpp"
#include "cli/machine/family.hpp"

namespace tarn::cli {
namespace {

TEST(MachineFamily, HelpTextIsNinetyFourLines) {
    const std::string_view text = machine_help_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 94);
    EXPECT_TRUE(text.ends_with("rather than at the next restart.\n"));
    EXPECT_NE(text.find("image (`tarn sandbox image velmar/tarnkit-box:latest`). Combine\n"), std::string_view::npos);
}

TEST(StatusReport, HumanDuration) {
    struct Case {
        uint64_t ms;
        const char* want;
    };
    const Case cases[] = {
        {0, "0m"},          {30'000, "0m"},       {89 * 60'000, "89m"},     {5'399'999, "89m"},
        {90 * 60'000, "1h"}, {47 * 3'600'000ull, "47h"}, {172'799'999, "47h"}, {48 * 3'600'000ull, "2d"},
        {259'200'000, "3d"},
    };
    for (const auto& c : cases) EXPECT_EQ(account::human_duration(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace tarn::cli
