// Making and running a collection without a service: the create body, the grant rules and the
// visibility word they read back as, the team and share listings, and the status counts.
#include <gtest/gtest.h>

#include "collection/make.hpp"
#include "collection/settings.hpp"
#include "collection/views.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

TEST(CollectionMake, CreateBodyOrderAndDefaultGuidelines) {
    Json body = collection_create_body("notes", "art-1", J(R"({"title":"Notes"})"), kDefaultGuidelines, false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"alias", "type", "parent_id", "manifest", "config"}));
    std::vector<std::string> config_keys;
    for (const auto& [key, value] : body["config"].items()) config_keys.push_back(key);
    EXPECT_EQ(config_keys, (std::vector<std::string>{"is_collection", "collection_schema", "style", "guidelines"}));
    EXPECT_EQ(body["alias"], "collections/notes");
    EXPECT_EQ(kDefaultGuidelines.size(), 1175u);
    EXPECT_TRUE(kDefaultGuidelines.starts_with("## What belongs here\n\nA creation is a DELIVERABLE"));
    EXPECT_TRUE(kDefaultGuidelines.ends_with("where the next reader finds it.\n"));

    Json open = collection_create_body("notes", "art-1", J("{}"), "g", true);
    EXPECT_EQ(std::prev(open.end()).key(), "visibility");
    EXPECT_EQ(open["visibility"], "public");
}

TEST(CollectionStatus, SampleAuthorsAndMissingCounts) {
    Json items = Json::array();
    for (int i = 0; i < 200; ++i) {
        Json row = Json::object();
        row["comment_count"] = 1;
        if (i % 20 != 19) row["created_by"] = "author-" + std::to_string(i % 10);
        items.push_back(row);
    }
    Json listing = Json::object();
    listing["items"] = items;
    listing["counts"] = J(R"({"published":250,"submitted":0,"withdrawn":2})");
    CollectionStatus s = collection_status_of(listing, J(R"({"guidelines":" \n","collection_schema":42})"));
    // author-9 rows lack created_by half the time: they count under "?".
    EXPECT_EQ(s.authors.size(), 11u);
    EXPECT_EQ(s.authors.front().first, "?");
    Json out = status_json("collections/n", s);
    EXPECT_EQ(out["is_sample"], true);
    EXPECT_EQ(out["sampled_over"], 200);
    EXPECT_EQ(out["has_guidelines"], false);
    EXPECT_EQ(out["has_schema"], true);
    std::string text = status_view("collections/n", "n", s);
    EXPECT_NE(text.find("  comments    200 (in the latest 200)\n  authors     11 (in the latest 200)\n"),
              std::string::npos);
    EXPECT_EQ(text.find("AWAITING"), std::string::npos);
    EXPECT_NE(text.find("  withdrawn   2\n"), std::string::npos);
    size_t lines = 0;
    for (size_t at = text.find("\n      "); at != std::string::npos; at = text.find("\n      ", at + 1)) ++lines;
    EXPECT_EQ(lines, 8u);

    CollectionStatus bare = collection_status_of(J(R"({"items":[{"created_by":"a"}]})"), J("{}"));
    text = status_view("collections/n", "n", bare);
    EXPECT_NE(text.find("  published   ?\n  comments    0\n  authors     1\n"), std::string::npos) << text;
    EXPECT_EQ(status_json("collections/n", bare)["published"], nullptr);
}

}  // namespace
}  // namespace tarn::collection
