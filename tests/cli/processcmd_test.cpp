// `tarn process apply`'s reading of a YAML stream: empty documents dropped, the session binding,
// and the refusals that stop it before anything is sent.
#include <gtest/gtest.h>

#include "cli/daemon/processcmd.hpp"

namespace tarn::cli {
namespace {

TEST(ProcessApplyInput, DocumentsAndSessionBinding) {
    auto specs = process_specs_from_text("id: a\n---\n---\nid: b\nsessionId: s-own\n---\nid: c\nsessionId: ''\n", "s-1");
    ASSERT_TRUE(specs) << specs.error().message;
    ASSERT_EQ(specs->size(), 3u);
    EXPECT_EQ((*specs)[0]["sessionId"], "s-1");
    EXPECT_EQ((*specs)[1]["sessionId"], "s-own");
    EXPECT_EQ((*specs)[2]["sessionId"], "s-1");

    auto unbound = process_specs_from_text("id: a\n", "");
    ASSERT_TRUE(unbound);
    EXPECT_FALSE(unbound->front().contains("sessionId"));
    // A document that is not a mapping goes to the daemon as it is, which refuses it.
    auto scalar = process_specs_from_text("just text\n", "s-1");
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->front(), "just text");
}

TEST(ProcessApplyInput, Refusals) {
    auto malformed = process_specs_from_text("id: a\n---\nid: [b\n---\nid: c\n", "");
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().message.starts_with("parse YAML: ")) << malformed.error().message;
    for (const char* empty : {"", "---\n---\n", "# only a comment\n"}) {
        auto none = process_specs_from_text(empty, "");
        ASSERT_FALSE(none) << empty;
        EXPECT_EQ(none.error().message, "no process specs found in input");
    }
}

}  // namespace
}  // namespace tarn::cli
