// The creations listing's request and footer: which filters go out under which key, how an
// organisation body differs from a workspace query, --since, and the coverage footer.
#include <gtest/gtest.h>

#include "collection/browse/listing.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

ParsedWords words(std::vector<std::string> w) { return cli_args_split(w); }

TEST(CreationsListing, SinceThresholds) {
    const uint64_t now = 10'000'000'000;
    struct Case {
        const char* text;
        std::optional<uint64_t> at;
        const char* error;
    };
    const Case cases[] = {
        {"30m", now - 1'800'000, nullptr},
        {" 24h ", now - 86'400'000, nullptr},
        {"0d", now, nullptr},
        {"10s", now - 10'000, nullptr},
        {"1700000000000", 1'700'000'000'000, nullptr},
        // Further back than 1970 is 1970, also for a span too long to count.
        {"200d", 0, nullptr},
        {"99999999999999999999d", std::nullopt, "invalid --since '99999999999999999999d' — use 30m, 24h, 7d"},
        {"3w", std::nullopt, "invalid --since '3w' — use 30m, 24h, 7d, or an epoch-ms value"},
        {"5x1d", std::nullopt, "invalid --since '5x1d' — use 30m, 24h, 7d"},
        {"d", std::nullopt, "invalid --since 'd' — use 30m, 24h, 7d"},
        {"-5", std::nullopt, "invalid --since '-5'"},
        {"  ", std::nullopt, "invalid --since '' — use 30m, 24h, 7d, or an epoch-ms value"},
    };
    for (const Case& c : cases) {
        auto r = since_ms(c.text, now);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, *c.at) << c.text;
        }
    }
}

TEST(CreationsListing, QueryPairsAndOrgBody) {
    // The flags arrive out of order and go out in the listing's order; the word after the verb is
    // the collection only when no flag names one.
    auto args = words({"creations", "notes", "--limit", "ten", "--tags", "b", "--kind", "task", "--tag", "a",
                       "--cursor", R"({"c1":"x"})", "--author", "", "--status", "any"});
    EXPECT_EQ(creations_query(args, std::nullopt),
              (QueryParams{{"collection", "notes"}, {"kind", "task"}, {"tags", "a"}, {"tags", "b"},
                           {"status", "any"}, {"cursor", R"({"c1":"x"})"}, {"limit", "ten"}}));
    EXPECT_EQ(json_compact(creations_org_body(args, std::nullopt)),
              R"({"collection":"notes","kind":"task","tags":"b","status":"any","cursors":{"c1":"x"}})");

    auto search = words({"search", "pdf files", "--in", "collections/notes", "--to", "other", "--limit", "10"});
    EXPECT_EQ(creations_query(search, std::string("pdf files")),
              (QueryParams{{"q", "pdf files"}, {"collection", "collections/notes"}, {"collection", "other"},
                           {"limit", "10"}}));
    EXPECT_EQ(json_compact(creations_org_body(search, std::string("pdf files"))),
              R"({"q":"pdf files","collection":"other","limit":10})");

    // A --collection flag silences the positional (written with "=": bare, it is a boolean word);
    // a cursor that is not an object is dropped.
    auto flagged = words({"creations", "notes", "--collection=x", "--limit", " 10", "--cursor", "[1]"});
    EXPECT_EQ(creations_query(flagged, std::nullopt), (QueryParams{{"collection", "x"}, {"cursor", "[1]"}, {"limit", " 10"}}));
    EXPECT_EQ(json_compact(creations_org_body(flagged, std::nullopt)), R"({"collection":"x"})");
}

TEST(CreationsListing, OrgFooter) {
    EXPECT_EQ(feed_workspaces_scan(J(R"({"items":[],"workspaces":{"scanned":2,"total":5,"unavailable":["w3",4,"w\u001b"]},
                                        "complete":false,"cursors":{"a":1}})")),
              "⚠ 2 of 5 workspaces asked — this org is larger than one request reaches.\n"
              "⚠ 2 workspace(s) did not answer and are MISSING from this list: w3, w\\x1b\n"
              "more: --cursor '{\"a\":1}'\n");
    // No "more:" without both an incomplete answer and cursors to continue from.
    for (const char* reply : {R"({"workspaces":{"scanned":3,"total":3},"complete":false,"cursors":{}})",
                              R"({"workspaces":{"scanned":3,"total":3},"cursors":{"a":1}})",
                              R"({"complete":"false","cursors":{"a":1}})", R"([])"})
        EXPECT_EQ(feed_workspaces_scan(J(reply)), "") << reply;
}

}  // namespace
}  // namespace tarn::collection
