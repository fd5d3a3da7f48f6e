#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json.hpp"
#include "support/testing.hpp"
#include "update/rescue/companion.hpp"
#include "update/rescue/door.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

Credentials companion_creds(std::string token, std::optional<int64_t> exp) {
    Credentials c;
    c.server = "https://s";
    c.token = std::move(token);
    c.access_exp = exp;
    return c;
}

TEST(CompanionSpec, OwnerOnlyInMemberOrderAndReadBack) {
    TempDir d;
    ASSERT_TRUE(companion_spec_write(d.path(), {"https://s", "ws", "m1", "m1-rescue", "tok", 9}));
    EXPECT_EQ(test::mode_of(d / "companion.json") & 0777, 0600u);
    EXPECT_EQ(read_file(d / "companion.json"), Json::parse(R"({"server":"https://s","workspace":"ws","machineId":"m1",
        "name":"m1-rescue","token":"tok","writtenAt":9})").dump(2));
    auto back = companion_spec_read(d.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, "tok");
    EXPECT_EQ(back->writtenAt, 9u);
}

TEST(CompanionSpec, ReadsArraysAndAbsentTimesAndRefusesGaps) {
    TempDir d;
    write_file(d / "companion.json", R"(["https://s","ws","m1","m1-rescue","tok"])");
    auto arr = companion_spec_read(d.path());
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->name, "m1-rescue");
    EXPECT_EQ(arr->writtenAt, 0u);

    write_file(d / "companion.json", R"({"server":"https://s","workspace":"ws","machineId":"m1","name":"n"})");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(companion_spec_read(d.path()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "companion.json is present but unreadable (`token` is missing) — no companion keplard will run"),
              std::string::npos);
}

TEST(RescueTokenRehand, RewritesOnlyAStaleRecordAndLogsWhatItHanded) {
    TempDir d;
    // No record: only the token file and the log line.
    rescue_token_rehand(d.path(), companion_creds("t1", 1700000000), 5);
    EXPECT_EQ(read_file(d / "keplard.token"), "t1\n");
    EXPECT_EQ(test::mode_of(d / "keplard.token") & 0777, 0600u);
    EXPECT_FALSE(fs::exists(d / "companion.json"));
    EXPECT_NE(read_file(d / "credential.log").find("RE-HANDED the rescue door a fresh access token (exp=1700000000)"),
              std::string::npos);

    ASSERT_TRUE(companion_spec_write(d.path(), {"https://s", "ws", "m1", "m1-rescue", "t1", 9}));
    const std::string same = read_file(d / "companion.json");
    rescue_token_rehand(d.path(), companion_creds("t1", std::nullopt), 6);
    EXPECT_EQ(read_file(d / "companion.json"), same);
    EXPECT_NE(read_file(d / "credential.log").find("(exp=unknown)"), std::string::npos);

    rescue_token_rehand(d.path(), companion_creds("t2", std::nullopt), 7);
    auto now = companion_spec_read(d.path());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->token, "t2");
    EXPECT_EQ(now->writtenAt, 7u);
    EXPECT_EQ(read_file(d / "keplard.token"), "t2\n");
}

TEST(RescueTokenRehand, AFailedTokenFileWithNothingToRewriteLogsNothing) {
    TempDir d;
    ASSERT_TRUE(companion_spec_write(d.path(), {"https://s", "ws", "m1", "m1-rescue", "t1", 9}));
    fs::create_directory(d / "keplard.token");  // a directory cannot be replaced by the token file
    testing::internal::CaptureStderr();
    rescue_token_rehand(d.path(), companion_creds("t1", std::nullopt), 5);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[tarn] could not re-hand the rescue door a fresh token at "),
              std::string::npos);
    EXPECT_FALSE(fs::exists(d / "credential.log"));
}

TEST(RescueDoorWords, OnlyWholeWordsMarkADoor) {
    const std::vector<std::string> words{"/h/rescue/state", "m-1-rescue"};
    const std::pair<const char*, bool> cases[] = {
        {"keplard -name m-1-rescue -state-dir /h/rescue/state", true},
        {"keplard -state-dir /h/rescue/state", true},
        {"keplard -name m-1-rescue2", false},
        {"keplard -state-dir /h/rescue/state2 -name xm-1-rescue", false},
        {"sleep 600", false},
        {"", false},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(rescue_holds_word(line, words), want) << line;
}

}  // namespace
}  // namespace tarn::update
