// The pressure report's text form: a reading with a lease, failed counting and little disk shows
// every optional block in its place; a quiet one shows none of them.
#include <gtest/gtest.h>

#include "cli/machine/pressure.hpp"

namespace tarn::cli {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(PressureReport, TextBlocksFollowTheReading) {
    PressureReading r;
    r.free_bytes = 3 * GiB;
    r.probe_path = "/w/target";
    r.gates = {{"slot-1", "", "/w/a", 42}};
    r.reasons = {"3.0 GiB free on /w/target ≤ 5 GiB — a full suite writes several GiB to target/"};
    r.fine = {"1 gate(s) holding a token"};
    r.level = PressureLevel::Saturated;
    r.notes = {"TARN_PRESSURE_GATES_TIGHT=ten is not a number — ignored"};
    const std::string text = pressure_report_text(r, CompileLoad{"cannot list /proc: Permission denied"});
    EXPECT_TRUE(text.starts_with("  SATURATED — do NOT start heavy work here\n\n"
                                 "  why    3.0 GiB free on /w/target ≤ 5 GiB — a full suite writes several GiB to "
                                 "target/\n"
                                 "  ok     1 gate(s) holding a token\n"
                                 "  gate   slot-1  pid 42  (no session id)  /w/a\n"
                                 "  builds UNKNOWN — the process table could not be read: cannot list /proc: "
                                 "Permission denied\n"
                                 "         NOT a quiet box: nothing was counted, so no compile load is ruled out "
                                 "here.\n\n"
                                 "  Where the disk went, most likely: CARGO BUILD CACHE"))
        << text;
    EXPECT_NE(text.find("\n               \x1b[1mtarn machine reap-caches --yes\x1b[0m removes the orphaned ones "
                        "(never a live worktree's)\n\n  thresholds: built-in defaults (no central cache on this "
                        "machine yet)\n  ⚠ TARN_PRESSURE_GATES_TIGHT=ten is not a number — ignored\n\n  This reads"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("it waits and says what it is waiting behind.\n"));

    r.free_bytes = 30 * GiB;
    r.level = PressureLevel::Clear;
    r.gates.clear();
    r.notes.clear();
    const std::string quiet = pressure_report_text(r, CompileLoad{std::nullopt, 2, 0, 300, 0});
    EXPECT_NE(quiet.find("\n  builds 2 rustc (of 300 processes)\n         counts every rustc/cargo"), std::string::npos);
    EXPECT_EQ(quiet.find("Where the disk went"), std::string::npos);
    EXPECT_TRUE(quiet.ends_with("process in under 40 seconds.\n"));
}

}  // namespace
}  // namespace tarn::cli
