// The `execTail` page written around the log's own lines: the same value an older host built from
// each line read and written again, and cut to what one mesh message carries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "machine/run/exec.hpp"

namespace tarn::machine {
namespace {

std::string output_line(uint64_t seq, std::string_view data, std::string_view extra = "") {
    return fmt::format(R"({{"seq":{},"ts":7,"from":"exec","body":{{"stream":"stdout","data":"{}"{}}}}})", seq, data,
                       extra);
}

TEST(ExecTailPage, IsTheValueOfTheLinesAndFitsOneMessage) {
    localapi::ExecTailLines tail;
    for (const std::string& line : {output_line(1, "a\\u0000\\\"b"), output_line(2, "\xEF\xBF\xBD", R"(,"base64":"/w==")"),
                                    std::string(R"({"seq":3,"ts":8,"from":"exec","body":{"exit":true,"code":0,"bytes":5,"logged":7}})")})
        tail.add(line);
    tail.cursor = 3;
    const std::string page = exec_tail_page(tail, 0);
    Json want = Json::object();
    want["entries"] = Json::array();
    for (const std::string& line : tail.lines()) want["entries"].push_back(*json_parse(line));
    want["cursor"] = 3;
    want["more"] = false;
    auto got = json_parse(page);
    ASSERT_TRUE(got) << page;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(page, json_compact(want));

    // Lines past one message wait for the next page, from the last line kept; a first line alone
    // goes whatever its size.
    const std::string big(400'000, 'x');
    tail = {};
    for (uint64_t seq : {4, 5, 6}) tail.add(output_line(seq, big));
    tail.cursor = 6;
    auto cut = json_parse(exec_tail_page(tail, 3));
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["entries"].size(), 2u);
    EXPECT_EQ((*cut)["cursor"], 5);
    EXPECT_EQ((*cut)["more"], true);
    tail = {};
    tail.add(output_line(4, std::string(1'200'000, 'y')));
    cut = json_parse(exec_tail_page(tail, 3));
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["entries"].size(), 1u);
}

}  // namespace
}  // namespace tarn::machine
