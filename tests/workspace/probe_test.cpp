// The probe's words: the detail of an answered execPing, the text line and the JSON object.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "workspace/probe.hpp"

namespace tarn::workspace {
namespace {

using test::J;

TEST(Probe, ExecPingDetail) {
    EXPECT_EQ(exec_ping_detail(J(R"({"liveExecs":2,"lastAppendMs":1200})")),
              "exec path serving (2 live, last log write 1200ms)");
    EXPECT_EQ(exec_ping_detail(J(R"({"lastAppendMs":5,"liveExecs":"x"})")), "exec path serving (0 live, last log write 5ms)");
    EXPECT_EQ(exec_ping_detail(J(R"({"liveExecs":2})")), "exec path serving");
    EXPECT_EQ(exec_ping_detail(J(R"({"liveExecs":2,"lastAppendMs":-1})")), "exec path serving");
    EXPECT_EQ(exec_ping_detail(J("null")), "exec path serving");
}

TEST(Probe, TextLineAndJson) {
    ProbeResult r;
    r.verdict = "refused";
    r.elapsed_ms = 12;
    r.detail = "no access";
    r.host = "box";
    r.presence = "unreachable";
    EXPECT_EQ(probe_text_line(r), "✗ box  ·  refused  ·  no access (12ms, presence unreachable)");
    EXPECT_EQ(json_compact(probe_to_json(r)),
              R"({"host":"box","ok":false,"verdict":"refused","detail":"no access","presence":"unreachable","ms":12,"info":null})");
    r.ok = true;
    r.info = J(R"({"liveExecs":1})");
    EXPECT_TRUE(probe_text_line(r).starts_with("✓ box"));
    EXPECT_EQ(probe_to_json(r)["info"], *r.info);
}

}  // namespace
}  // namespace tarn::workspace
