// The navigator's words without a network: the request each verb builds from them, its refusals,
// and the replies as text.
#include <gtest/gtest.h>

#include <fstream>

#include "support/testing.hpp"
#include "workspace/nav/command.hpp"

namespace tarn::workspace {
namespace {

using test::J;

TEST(NavCommand, RequestsFromWords) {
    test::TempDir root;
    const std::string script = (root / "nav_eval.js").string();
    std::ofstream(script) << "document.title";
    struct Case {
        std::vector<std::string> words;
        std::string method;
        std::string params;  // compact JSON, or the refusal
    } cases[] = {
        {{"pages", "-b", "chrome"}, "pages", "{}"},
        {{"open", "--id", "https://e.x"}, "open", R"({"url":"https://e.x","background":false,"window":false})"},
        {{"open", "--window"}, "", "usage: tarn nav open <url> [--background] [--window] [--id]"},
        {{"goto", "p1"}, "", "usage: tarn nav goto <page> <url>"},
        {{"read", "p1", "--cursor", "40"}, "read", R"({"page":"p1","mode":"md","cursor":40})"},
        {{"read", "p1", "--cursor", "-4", "--selector", ""}, "read", R"({"page":"p1","mode":"md"})"},
        {{"act", "p1", "click", "r3"}, "act", R"({"page":"p1","action":"click","ref":"r3"})"},
        {{"act", "p1", "click"}, "", "usage: tarn nav act <page> <click|type|select|scroll|key|hover> <ref> [value]"},
        {{"eval", "p1", "1", "+", "2"}, "eval", R"({"page":"p1","code":"1 + 2"})"},
        {{"eval", "p1", "@" + script}, "eval", R"({"page":"p1","code":"document.title"})"},
        {{"shot", "p1", "-o", "x.png"}, "shot", R"({"page":"p1","full":false})"},
        {{"wait", "p1", "--timeout", "500"}, "wait", R"({"page":"p1","for":"idle","timeoutMs":500})"},
        {{"wait", "p1", "--for", "text=Done", "--timeout", "soon"}, "wait", R"({"page":"p1","for":"text=Done"})"},
        {{"skills"}, "skills", R"({"origin":""})"},
        {{"skill", "set", "n"}, "skillSet", R"({"name":"n","origin":null,"body":""})"},
        {{"skill", "set", "n", "a", "b", "--origin", "e.x"}, "skillSet", R"({"name":"n","origin":"e.x","body":"a b"})"},
        {{"skill", "delete", "n"}, "skillDel", R"({"name":"n"})"},
        {{"skill", "drop", "n"}, "", "usage: tarn nav skill <get|set|rm> <name> (got 'drop')"},
        {{"info"}, "getInfo", "{}"},
        // The sub-verbs of `skill` are known words, but not verbs of their own.
        {{"get"}, "", "unknown nav command 'get' (try `tarn nav --help`)"},
    };
    for (const Case& c : cases) {
        auto request = nav_request(nav_words(c.words));
        if (c.method.empty()) {
            ASSERT_FALSE(request) << c.words[0];
            EXPECT_EQ(request.error().message, c.params);
        } else {
            ASSERT_TRUE(request) << request.error().message;
            EXPECT_EQ(request->method, c.method);
            EXPECT_EQ(json_compact(request->params), c.params) << c.words[0];
        }
    }
}

TEST(NavCommand, RepliesAsText) {
    EXPECT_EQ(nav_pages_text(J(R"({"pages":[]})")), "no pages open\n");
    EXPECT_EQ(nav_pages_text(J(R"({"pages":[{"page":"p1","active":"yes","title":""},{"url":"u"}]})")), "  p1  \n    u\n");
    EXPECT_EQ(nav_read_text("p9", J(R"({"refs":[{"ref":"r1","name":"Go","enabled":null}],"more":{"cursor":-1}})")),
              "\n--- elements (1) ---\n  r1                Go\n");
    EXPECT_EQ(nav_read_text("p9", J(R"({"text":"","more":{"cursor":3}})")), "\n\n(more: tarn nav read p9 --cursor 3)\n");
}

}  // namespace
}  // namespace tarn::workspace
