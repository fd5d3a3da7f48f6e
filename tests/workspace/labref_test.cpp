#include <gtest/gtest.h>

#include "workspace/labref.hpp"

namespace tarn::workspace {
namespace {

TEST(LabRef, KindWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"Machines", "node"}, {" browser ", "node"}, {"SESSIONS", "session"}, {"svc", "service"},
        {"url", "mount"},     {"serve", "mount"},    {"artifacts", "art"},    {"pinned", "pin"},
    };
    for (const auto& [word, kind] : cases) EXPECT_EQ(lab_kind_of(word), std::optional<std::string>(kind)) << word;
    for (const char* word : {"", "  ", "nod", "arts", "pin s", "@pin"}) EXPECT_EQ(lab_kind_of(word), std::nullopt) << word;
}

TEST(LabRef, ParsesAndPrintsCanonically) {
    struct Case {
        const char* text;
        LabRef want;
        const char* canonical;
    };
    const Case cases[] = {
        {" @PIN/q3 ", {"pin", "q3", {}}, "@pin/q3"},
        {"pin/q3", {"pin", "q3", {}}, "@pin/q3"},
        {"@pinned/q3", {"pin", "q3", {}}, "@pin/q3"},
        {"@svc/x", {"service", "x", {}}, "@service/x"},
        {"@url/dash", {"mount", "dash", {}}, "@mount/dash"},
        {"@machine/mini", {"node", "mini", {}}, "@node/mini"},
        {"@art/report:charts/a.png", {"art", "report", "charts/a.png"}, "@art/report:charts/a.png"},
        {"@art/a:b:c", {"art", "a", "b:c"}, "@art/a:b:c"},
        // Nothing after the colon: the colon stays in the alias and there is no path.
        {"@art/report:", {"art", "report:", {}}, "@art/report:"},
        // Only artifacts split at a colon.
        {"@session/a:b", {"session", "a:b", {}}, "@session/a:b"},
        {"@pin/a/b", {"pin", "a/b", {}}, "@pin/a/b"},
    };
    for (const Case& c : cases) {
        auto got = parse_lab_ref(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
        EXPECT_EQ(lab_ref_text(*got), c.canonical) << c.text;
    }
}

TEST(LabRef, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {" \t ", "empty ref"},
        {"https://x/y", "'https://x/y' is a URL, not a workspace ref — refs look like @pin/<name> or @art/<alias>:<path>"},
        // A scheme hidden in an artifact path is still a URL.
        {"@art/a:http://h/f", "'@art/a:http://h/f' is a URL, not a workspace ref — refs look like @pin/<name> or "
                              "@art/<alias>:<path>"},
        {" q3-report ", "'q3-report' is not a ref — expected @<kind>/<name>, e.g. @pin/q3-report"},
        {"@@pin/x", "unknown ref kind '@pin' — one of node, session, service, mount, art, pin"},
        {"@/x", "unknown ref kind '' — one of node, session, service, mount, art, pin"},
        {"@pin/", "'@pin/' names no pin"},
        {"@art/:f", "'@art/:f' names no art"},
    };
    for (const auto& [text, message] : cases) {
        auto got = parse_lab_ref(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message, message) << text;
    }
}

}  // namespace
}  // namespace tarn::workspace
