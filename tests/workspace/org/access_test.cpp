#include "workspace/org/access.hpp"

#include <gtest/gtest.h>

namespace tarn::workspace {
namespace {

TEST(OrgAccess, QueryEscapeKeepsOnlyTheUnreservedBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Az09-._~", "Az09-._~"},
        {"a b", "a%20b"},
        {"é", "%C3%A9"},
        // A slug that tried to add a query member of its own stays one value.
        {"acme&org=other", "acme%26org%3Dother"},
        {"/?#%+", "%2F%3F%23%25%2B"},
    };
    for (const Case& c : cases) EXPECT_EQ(org_query_escape(c.in), c.out) << c.in;
}

TEST(OrgAccess, SlugFlagIsTrimmedAndLowerCasedOverUnicode) {
    EXPECT_EQ(*org_slug_flag({{"org", "  Acme \t"}}), "acme");
    // Full Unicode lower-casing, not ASCII only, and Unicode white space trimmed.
    EXPECT_EQ(*org_slug_flag({{"org", "\u00a0ÉCOLE-Ωmega"}}), "école-ωmega");
    for (FlagMap flags : {FlagMap{}, FlagMap{{"org", ""}}, FlagMap{{"org", "   "}}}) {
        auto slug = org_slug_flag(flags);
        ASSERT_FALSE(slug);
        EXPECT_EQ(slug.error().message, "which organization? pass --org <slug> (`tarn org list` shows yours)");
    }
    EXPECT_EQ(org_slug_optional({}), "");
}

}  // namespace
}  // namespace tarn::workspace
