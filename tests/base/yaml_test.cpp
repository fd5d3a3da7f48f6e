// The YAML reader on the texts a hostile commit can hold: a lone `,` that the parser cannot get
// past, aliases that multiply a few hundred bytes into gigabytes, an alias inside what it names,
// text past the size bound; and the ordinary documents around them still read as before.
#include <gtest/gtest.h>

#include <string>

#include "base/yaml.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

// Nine levels of nine aliases each: under 600 bytes, 9^10 nodes once expanded.
std::string alias_bomb() {
    std::string text = "name: bomb\na0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 9; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
        text += "]\n";
    }
    return text;
}

TEST(Yaml, HostileTextsFailWithTheirReason) {
    struct Case {
        std::string text;
        std::string error;  // a part of the message
    };
    const Case cases[] = {
        {",", "unexpected text at line 1, column 1"},
        {"name: x\n---\n, a\n", "unexpected text"},
        {alias_bomb(), "too many aliases"},
        {"&a [a, *a]", "an alias to a node that contains it"},
        {"a: *nowhere", "the referenced anchor is not defined"},
        {"{[1]: 2}", "a mapping key that is not a scalar"},
        {std::string(kYamlMaxBytes + 1, '#'), "YAML text too large"},
        {std::string(200, '[') + std::string(200, ']'), "nests too deeply"},
    };
    for (const auto& c : cases) {
        auto docs = yaml_documents_parse(c.text);
        ASSERT_FALSE(docs) << c.text.substr(0, 80);
        EXPECT_NE(docs.error().message.find(c.error), std::string::npos)
            << c.text.substr(0, 80) << " → " << docs.error().message;
    }
}

TEST(Yaml, DocumentsAliasesAndScalarsRead) {
    auto docs = yaml_documents_parse(
        "a: &x 1\nb: *x\n*x : three\n\"c\": !!str 5\nd: [1, \"q\", null, ~, 0x1f, 1.5, true]\non: yes\n---\n---\nx\n");
    ASSERT_TRUE(docs) << docs.error().message;
    ASSERT_EQ(docs->size(), 3u);
    EXPECT_EQ((*docs)[0], test::J(R"({"a":1,"b":1,"1":"three","c":"5","d":[1,"q",null,null,31,1.5,true],"on":"yes"})"));
    EXPECT_TRUE((*docs)[1].is_null());
    EXPECT_EQ((*docs)[2], "x");
    EXPECT_TRUE(yaml_documents_parse("")->empty());
}

}  // namespace
}  // namespace tarn
