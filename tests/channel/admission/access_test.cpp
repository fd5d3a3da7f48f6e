// Who may call a channel: the roster text, the code an `embed` argument names, and the retired
// queue verbs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel/admission/access.hpp"

namespace tarn::channel {
namespace {

TEST(ChanAccess, EmbedCodeFromEveryFormOfArgument) {
    struct Case {
        const char* argument;
        const char* code;  // nullptr: refused with `error` at its start
        const char* error;
    };
    // A bare word is taken as the code itself. The one exception here is a channel id, `c_` and
    // ten digits, which gets its own refusal instead of being looked up as a link.
    const Case cases[] = {
        {"https://h/j/abc?x=1", "abc", nullptr},
        {"https://h/base/j/abc/#frag", "abc", nullptr},
        {"  j/abc  ", "abc", nullptr},
        {"/j/abc/", "abc", nullptr},
        {"tk-9", "tk-9", nullptr},
        {"c_012345678", "c_012345678", nullptr},  // nine digits: a code, not a channel id
        {"c_0123456789", nullptr, "`c_0123456789` is a CHANNEL ID, not a share link."},
        {"https://h/x/abc", nullptr, "that URL has no `/j/<code>` in it"},
        {"https://h/j/", nullptr, "that URL ends at `/j/` with no code after it: https://h/j/"},
        {"https://h", nullptr, "that URL has no `/j/<code>` in it"},
        {"/j/", nullptr, "that is a `/j/` path with no code after it"},
        {"   ", nullptr, "which link? tarn channel embed <share-link-or-code>"},
    };
    for (const Case& c : cases) {
        auto got = chancli_embed_code(c.argument);
        if (c.code) {
            ASSERT_TRUE(got.has_value()) << c.argument << ": " << got.error().message;
            EXPECT_EQ(*got, c.code) << c.argument;
        } else {
            ASSERT_FALSE(got.has_value()) << c.argument;
            // `rfind` with position 0 matches at the start only, so a message may go on after the
            // expected text.
            EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << got.error().message;
        }
    }
}

// The state of a caller is derived from its fields: an invite hash without a subject is an
// unclaimed invitation, a subject makes the caller active, and `blocked` overrides both.
TEST(ChanAccess, RosterStatesAndThePolicyNote) {
    Json r = {{"id", "c_1"},
              {"join_policy", "anyone"},
              {"callers",
               {{{"caller_id", "cal_a"}, {"label", "Mira"}, {"invite_hash", "sha256:00"}},
                {{"caller_id", "cal_b"}, {"subject", "u@x"}, {"home_workspace", "ws-1"}},
                {{"caller_id", "cal_c"}, {"invite_hash", "sha256:11"}, {"blocked", true}}}}};
    const std::string text = chancli_callers_text(r);
    // The widths 20, 28 and 24 pin the columns. A label is marked as the owner's own note, and a
    // missing home workspace prints as a dash.
    EXPECT_NE(text.find(fmt::format("{:<20}  {:<28}  {:<24}  INVITED, not claimed\n", "cal_a", "(Mira, your note)", "—")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("{:<20}  {:<28}  {:<24}  active\n", "cal_b", "u@x", "ws-1")), std::string::npos);
    // `cal_c` has neither label nor subject, and its unclaimed invitation is hidden by the block.
    EXPECT_NE(text.find("(unnamed, your note)"), std::string::npos);
    EXPECT_NE(text.find("BLOCKED\n"), std::string::npos);
    EXPECT_NE(text.find("this is who HAS joined"), std::string::npos);
    // Only the policy changes here, so the note about who has joined hangs on `anyone`.
    r["join_policy"] = "admitted";
    EXPECT_EQ(chancli_callers_text(r).find("HAS joined"), std::string::npos);
    r["callers"] = Json::array();
    EXPECT_NE(chancli_callers_text(r).find("you have added nobody"), std::string::npos);
}

TEST(ChanAccess, RetiredVerbNamesItself) {
    EXPECT_EQ(chancli_retired_queue_text("approve").rfind("`tarn channel approve` is gone — there is ONE queue now.\n", 0),
              0u);
}

}  // namespace
}  // namespace tarn::channel
