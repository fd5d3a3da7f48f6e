// The text helpers the channel verbs print with, and the readers of repeated and file flags.
#include <gtest/gtest.h>

#include "base/args.hpp"
#include "channel/verbs/cli.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

// The cases come in pairs around each unit change. 59'999 ms truncates to 59s and 60'000 turns
// into 1m, so ages round down, and a second, smaller unit appears only from one hour on.
TEST(ChanCli, AgeTextAtEveryBoundary) {
    // Must stay above the largest `ago`, 90'000'000, because `now - c.ago` is unsigned.
    const uint64_t now = 10'000'000'000;
    struct Case { uint64_t ago; const char* text; };
    const Case cases[] = {
        {0, "0s"},           {59'999, "59s"},          {60'000, "1m"},          {3'599'999, "59m"},
        {3'600'000, "1h 0m"}, {86'399'999, "23h 59m"}, {86'400'000, "1d 0h"},  {90'000'000, "1d 1h"},
    };
    for (const Case& c : cases) EXPECT_EQ(chancli_age_text(now - c.ago, now), c.text) << c.ago;
    // A zero timestamp reads as no time recorded, not as an age of `now` milliseconds.
    EXPECT_EQ(chancli_age_text(0, now), "unknown");
    // A clock behind the record must not underflow into a huge age.
    EXPECT_EQ(chancli_age_text(now + 5000, now), "0s");
}

TEST(ChanCli, RepeatedFlagValues) {
    // A value may follow the flag or an equals sign, and only the first equals sign splits, so
    // `b=c` stays whole. `--file` before `--json` or at the very end yields nothing, while
    // `--file=` yields an empty string. `--filex` is another flag.
    const std::vector<std::string> raw = {"reply", "c", "--file", "a", "--file=", "--file=b=c",
                                          "--file", "--json", "--file", "d", "--filex", "e", "--file"};
    EXPECT_EQ(chancli_repeated_flag_values(raw, "file"), (std::vector<std::string>{"a", "", "b=c", "d"}));
}

TEST(ChanCli, GuardianStateAndScope) {
    Json r = {{"guardian", {{"enabled", true}, {"contract", "be nice"}, {"contract_hash", "h1"}}}};
    EXPECT_EQ(chancli_guardian_text(r), "guarded but NOT in force — contract not compiled yet, so every call is refused  (h1)");
    r["guardian"]["policy_for"] = "h1";
    // An empty policy object is enough. What puts the guardian in force is that a policy exists
    // and `policy_for` equals `contract_hash`.
    r["guardian"]["policy"] = Json::object();
    r["guardian"]["service"] = {{"url", "https://g.example"}};
    EXPECT_EQ(chancli_guardian_text(r), "guarded  (h1) via https://g.example");
    // Edited after the compile: the policy is for another text.
    r["guardian"]["contract_hash"] = "h2";
    EXPECT_EQ(chancli_guardian_state(r), GuardianState::armed_not_in_force);
    // A blank contract outranks `enabled`, which is still true here.
    r["guardian"]["contract"] = "  ";
    EXPECT_EQ(chancli_guardian_text(r), "off — every message is delivered unchecked");

    Json s = {{"scope", "singleton"}, {"sandbox", {{"sessions", {{"@singleton", "S9"}}}}}};
    EXPECT_NE(chancli_scope_text(s).find("currently S9."), std::string::npos);
    EXPECT_EQ(chancli_scope_text(Json{{"session", "S1"}}), "session (a door into one session's context)");
}

TEST(ChanCli, TextOrFileFlag) {
    FlagMap flags = {{"contract", "inline"}, {"contract-file", "/nonexistent/c.txt"}};
    auto r = chancli_text_or_file_flag(flags, "contract");
    // The file flag wins over the inline text, and a failed read is an error, not a fallback to
    // `inline`.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("--contract-file /nonexistent/c.txt: ")) << r.error().message;
    // A file is text: bytes that are not UTF-8 are refused rather than passed on.
    test::TempDir d;
    // A lone 0xE9 byte opens a three-byte UTF-8 sequence that never continues.
    test::write_file(d.path() / "bad.txt", "caf\xe9");
    flags["contract-file"] = (d.path() / "bad.txt").string();
    r = chancli_text_or_file_flag(flags, "contract");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "--contract-file " + (d.path() / "bad.txt").string() + ": the file does not hold valid UTF-8 text");
    test::write_file(d.path() / "good.txt", "café");
    flags["contract-file"] = (d.path() / "good.txt").string();
    EXPECT_EQ(chancli_text_or_file_flag(flags, "contract").value(), "café");
    // An empty path counts as no file flag, so the inline text is used again.
    flags["contract-file"] = "";
    EXPECT_EQ(chancli_text_or_file_flag(flags, "contract").value(), "inline");
    // Empty inline text is a success holding no value, which callers must tell apart from an
    // error.
    EXPECT_EQ(chancli_text_or_file_flag(FlagMap{{"contract", ""}}, "contract").value(), std::nullopt);
}

}  // namespace
}  // namespace tarn::channel
