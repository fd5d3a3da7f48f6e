// The health report's reading and wire form: what an exec engine's health gives, what counts as
// a change, and when heavy work is safe.
#include <gtest/gtest.h>

#include "base/buildinfo.hpp"
#include "machine/health.hpp"

namespace tarn::machine {
namespace {

// Feeds a set of optional source callbacks through health_read and checks the two things made from
// the reading: the short signature string used for comparison and the JSON report, bare or wrapped
// in a frame. The first test leaves the sources empty and pins the fallback values. The second
// plugs in lambdas that capture locals by reference, so changing a local and reading again stands
// for a new engine state.
TEST(HealthReport, WithoutAnEngineOrProbe) {
    HealthReading r = health_read({});
    EXPECT_EQ(health_signature(r), "false:UNKNOWN");
    Json f = health_frame("tarnkit-machine-m1", r);
    std::vector<std::string> keys;
    for (auto& [k, v] : f["health"].items()) keys.push_back(k);
    // Comparing a vector pins the order of the members as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"serving", "impl", "version", "commit", "platform", "liveExecs",
                                              "lastAppendMs", "idemRecords", "idemTTLMs", "logTTLMs", "pressure",
                                              "pressureWhy", "pressureSafeToStartHeavyWork"}));
    EXPECT_EQ(f["type"], "health");
    EXPECT_EQ(f["service_id"], "tarnkit-machine-m1");
    const Json& h = f["health"];
    EXPECT_EQ(h["serving"], false);
    EXPECT_EQ(h["impl"], "connector");
    EXPECT_EQ(h["version"], buildinfo::version);
    EXPECT_EQ(h["commit"], buildinfo::commit_short());
    EXPECT_EQ(h["platform"], "linux");
    EXPECT_EQ(h["liveExecs"], 0);
    EXPECT_EQ(h["pressure"], "UNKNOWN");
    EXPECT_EQ(h["pressureWhy"], "memory-pressure probe is not available in this build");
    EXPECT_EQ(h["pressureSafeToStartHeavyWork"], false);
}

TEST(HealthReport, EngineAndPressureReadings) {
    HealthSources s;
    // The string and the negative number both come out as 0 below, while 3 and 9 pass through
    // unchanged.
    Json engine = Json::parse(R"({"ok":true,"liveExecs":3,"lastAppendMs":9,"idemRecords":"x","logTTLMs":-1})");
    s.exec_health = [&] { return std::optional<Json>(engine); };
    std::string level = "CLEAR";
    s.pressure = [&] { return PressureReading{level, "fine"}; };
    HealthReading r = health_read(s);
    Json h = health_report(r);
    EXPECT_EQ(h["serving"], true);
    EXPECT_EQ(h["liveExecs"], 3);
    EXPECT_EQ(h["lastAppendMs"], 9);
    EXPECT_EQ(h["idemRecords"], 0);
    EXPECT_EQ(h["logTTLMs"], 0);
    const std::string sig = health_signature(r);
    EXPECT_EQ(sig, "true:CLEAR");
    // Counters are no change; the level and `ok` are.
    engine["liveExecs"] = 40;
    EXPECT_EQ(health_signature(health_read(s)), sig);
    // TIGHT still permits heavy work; UNKNOWN refuses it just as SATURATED does.
    for (auto [lvl, safe] : {std::pair{"CLEAR", true}, {"TIGHT", true}, {"SATURATED", false}, {"UNKNOWN", false}}) {
        level = lvl;
        EXPECT_EQ(health_report(health_read(s))["pressureSafeToStartHeavyWork"], safe) << lvl;
    }
    // Only a JSON true would do here: the string "yes" reads as not serving.
    engine["ok"] = "yes";
    EXPECT_EQ(health_read(s).serving, false);
}

}  // namespace
}  // namespace tarn::machine
