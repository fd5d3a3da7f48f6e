// JSON from the network or a file nested deeper than the program accepts: refused at parse time,
// and a ledger file that deep reads as empty instead of crashing its reader.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "foundation/neighbours.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepth, DeeperThanTheLimitDoesNotParse) {
    EXPECT_TRUE(json_parse(nested(kJsonDepthLimit)));
    EXPECT_TRUE(json_parse(R"({"a":[{"b":)" + nested(kJsonDepthLimit - 3) + "}]}"));
    for (size_t levels : {kJsonDepthLimit + 1, size_t(100'000)}) {
        auto r = json_parse(nested(levels));
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(r.error().message, "JSON nested deeper than 128 levels");
    }
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    auto text = json_parse(R"(["\")" + std::string(500, '[') + R"(", "\\"])");
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)[0].get<std::string>().size(), 501u);
}

TEST(JsonDepth, TooDeepIncidentLedgerReadsAsEmpty) {
    test::TempDir home;
    test::ScopedEnv th("TARN_HOME", home.path().string());
    test::write_file(home / "incidents.json", R"({"incidents":)" + nested(100'000) + "}");
    testing::internal::CaptureStderr();
    incident_record("mesh.probe", IncidentSeverity::Warn, "after the deep file");
    testing::internal::GetCapturedStderr();
    auto doc = json_parse(test::read_file(home / "incidents.json"));
    ASSERT_TRUE(doc) << doc.error().message;
    const Json& list = (*doc)["incidents"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["cause"], "mesh.probe");
    EXPECT_EQ(list[0]["count"], 1);
}

}  // namespace
}  // namespace tarn
