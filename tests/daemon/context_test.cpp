// The daemon's shared tables, its limits from the environment, detaching a served workspace, and
// shell quoting.
#include <gtest/gtest.h>

#include "base/shellquote.hpp"
#include "daemon/context.hpp"
#include "daemon/life/service.hpp"
#include "localapi/exec/engine.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

using test::ScopedEnv;

TEST(DaemonContext, ExecLimitsFallBackOnZeroAndNonNumbers) {
    const std::pair<std::optional<std::string>, uint64_t> cases[] = {
        {std::nullopt, 50'000}, {"0", 50'000}, {"many", 50'000}, {"-3", 50'000},
        {" 7 ", 7},             {"", 50'000},  {"99999999999999999999999", 50'000},
    };
    for (const auto& [value, want] : cases) {
        ScopedEnv idem("TARN_EXEC_IDEM_MAX_RECORDS", value);
        ScopedEnv out("TARN_EXEC_MAX_OUTPUT_BYTES", value);
        auto ctx = daemon_context_new();
        ASSERT_TRUE(ctx->exec_state);
        EXPECT_EQ(ctx->exec_state->idem.max_records, want) << value.value_or("<unset>");
        EXPECT_EQ(ctx->exec_state->max_output_bytes, want == 50'000 ? localapi::kExecMaxOutputBytesDefault : want);
    }
}

TEST(DaemonContext, ServedTablesKeepOneEntryPerName) {
    served_workspace_names_add("tbl-a");
    served_workspace_names_add("tbl-b");
    served_workspace_names_add("tbl-a");
    auto names = served_workspace_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "tbl-a"), 1);
    EXPECT_LT(std::find(names.begin(), names.end(), "tbl-a"), std::find(names.begin(), names.end(), "tbl-b"));

    int older_aborted = 0, newer_aborted = 0;
    attached_workspace_task_register("tbl-a", [&] { ++older_aborted; });
    attached_workspace_task_register("tbl-a", [&] { ++newer_aborted; });
    {
        auto tasks = attached_workspace_tasks_lock();
        EXPECT_EQ(std::count_if(tasks.list.begin(), tasks.list.end(), [](auto& p) { return p.first == "tbl-a"; }), 1);
    }

    // Detaching ends the newer task only, says so, and forgets the name in both tables.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(daemon_detach_workspace("tbl-a"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tarnkit:machine] stopped serving tbl-a — detached (#0340)\n");
    EXPECT_EQ(older_aborted, 0);
    EXPECT_EQ(newer_aborted, 1);
    names = served_workspace_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "tbl-a"), 0);
    // A second detach, and a served name without a task (the primary workspace), end nothing.
    EXPECT_FALSE(daemon_detach_workspace("tbl-a"));
    EXPECT_FALSE(daemon_detach_workspace("tbl-b"));
    names = served_workspace_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "tbl-b"), 0);
    EXPECT_FALSE(daemon_detach_workspace("tbl-never"));
}

TEST(DaemonContext, ProcessTableStopTakesTheEntryOut) {
    struct Entry : ProcessEntry {
        int* stops;
        explicit Entry(int* s) : stops(s) {}
        Json row() const override { return Json{{"id", "p"}}; }
        void stop() override { ++*stops; }
    };
    auto ctx = daemon_context_new();
    int stops = 0;
    ctx->processes.entries["p"] = std::make_shared<Entry>(&stops);
    EXPECT_EQ(daemon_process_list(*ctx), Json::parse(R"([{"id":"p"}])"));
    process_table_stop(*ctx, "missing");
    process_table_stop(*ctx, "p");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(daemon_process_list(*ctx), Json::array());
}

TEST(ShellQuote, OneWordForAnyText) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "''"},
        {"it's", R"('it'\''s')"},
        {R"(a b $HOME \n `x`)", R"('a b $HOME \n `x`')"},
        {"''", R"(''\'''\''')"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(shell_single_quote(in), want) << in;
    EXPECT_EQ(boot_script_path("/x/y"), std::filesystem::path("/x/y/tarn-boot.sh"));
}

}  // namespace
}  // namespace tarn::daemon
