// Making and running a collection without a service: the create body, the grant rules and the
// visibility word they read back as, the team and share listings, and the status counts.
#include <gtest/gtest.h>

#include "collection/make.hpp"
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

}  // namespace
}  // namespace tarn::collection
