// `tarn serve`'s argument reading: positional words around flags and the access word.
#include <gtest/gtest.h>

#include "cli/daemon/servecmd.hpp"

namespace tarn::cli {
namespace {

using Words = std::vector<std::string>;

TEST(ServeWords, FlagsTakeTheirValueAndSwallowAPositional) {
    EXPECT_EQ(serve_positional_words({"docs", "./site", "--json"}), (Words{"docs", "./site"}));
    // A flag between the name and the directory takes the directory as its value.
    EXPECT_EQ(serve_positional_words({"docs", "--public", "./site"}), (Words{"docs"}));
    EXPECT_EQ(serve_positional_words({"--access", "a@x", "docs", "--json", "--public"}), (Words{"docs"}));
    EXPECT_EQ(serve_positional_words({}), Words{});
}

TEST(ServeWords, AccessWordFromTheFlags) {
    const std::pair<Words, std::string> cases[] = {
        {{}, "link"},
        {{"--public", "--owner"}, "public"},
        {{"--access", "a@x.org", "--public"}, "public"},
        {{"--owner", "--workspace"}, "owner"},
        {{"--workspace"}, "workspace"},
        {{"--access= A@x.org , ,u-1 "}, "A@x.org,u-1"},
        {{"--access", " a@x.org,,b@y.org "}, "a@x.org,b@y.org"},
        {{"--access", "--json"}, "link"},
    };
    for (const auto& [words, want] : cases) {
        auto got = serve_access_from_flags(words);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, want);
    }
    for (Words nobody : {Words{"--access", " , ,"}, Words{"--access="}}) {
        auto got = serve_access_from_flags(nobody);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message.starts_with("--access '")) << got.error().message;
        EXPECT_NE(got.error().message.find("names nobody. An empty access list admits nobody"), std::string::npos);
        EXPECT_TRUE(got.error().message.ends_with("--public or (the default) a link."));
    }
}

}  // namespace
}  // namespace tarn::cli
