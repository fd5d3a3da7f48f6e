// Session links and the config file: the id rule, the record and display forms of a link, the
// metadata patch the sync makes, and a config file that many writers change at once without one
// losing the others' members or leaving a torn file.
#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session/life/links.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

namespace fs = std::filesystem;
using test::J;

TEST(Links, IdsAreSixBase36DigitsLeastSignificantFirst) {
    EXPECT_EQ(short_id_from_seed(0), "aaaaaa");
    EXPECT_EQ(short_id_from_seed(1), "baaaaa");
    EXPECT_EQ(short_id_from_seed(35 + 36 * 26), "90aaaa");
    // Two ids made back to back differ even within one clock tick.
    EXPECT_NE(short_random_id(), short_random_id());
}

TEST(Links, RecordsKeepTheEntryAndFillWhatItLacks) {
    Json recs = session_links_of(J(R"({"session_links":[
        {"url":"u1","icon":"","x":1},
        {"label":"no url"},
        {"url":"u2","id":"","label":7,"icon":"*"},
        "text",
        {"id":"keep","url":"u3","label":"L"}]})"));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].dump().find("icon"), std::string::npos);
    EXPECT_EQ(recs[0]["x"], 1);
    EXPECT_EQ(recs[0]["label"], "");
    EXPECT_EQ(recs[0]["id"].get<std::string>().size(), 6u);
    EXPECT_EQ(recs[1]["label"], "");
    EXPECT_EQ(recs[1]["icon"], "*");
    EXPECT_EQ(recs[1]["id"].get<std::string>().size(), 6u);
    EXPECT_EQ(recs[2], J(R"({"id":"keep","url":"u3","label":"L"})"));
    std::vector<std::string> order;
    for (auto it = recs[0].begin(); it != recs[0].end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"url", "x", "id", "label"}));
    EXPECT_EQ(session_links_of(J(R"({"session_links":{}})")), Json::array());

    EXPECT_EQ(config_links_to_metadata(J(R"([{"url":""},{"url":"a","icon":""},{"url":"b","id":"i","label":"B","icon":"*"}])")),
              J(R"([{"url":"a","id":"","label":"View"},{"url":"b","id":"i","label":"B","icon":"*"}])"));
}

TEST(Links, SyncPatchesOnlyWhatDiffers) {
    const Json config = J(R"({"title":"T","custom_title":"  C  ","session_links":[{"url":"a","id":"1"}]})");
    const Json project = J(R"({"name":"proj","description":""})");
    Json patch = session_self_config_patch(config, project, J("{}"), 5);
    EXPECT_EQ(patch, J(R"({"summary":{"text":"T","updatedAt":5},"customTitle":"C",
                           "sessionLinks":[{"url":"a","id":"1","label":"View"}],"projectName":"proj"})"));
    // Once the metadata carries it all, nothing is left to patch.
    EXPECT_EQ(session_self_config_patch(config, project, patch, 6), Json::object());
    // A blank custom title clears one the metadata has; no links clear shown links.
    EXPECT_EQ(session_self_config_patch(J(R"({"custom_title":" "})"), J("{}"),
                                        J(R"({"customTitle":"old","sessionLinks":[{"url":"a"}]})"), 7),
              J(R"({"customTitle":null,"sessionLinks":[]})"));
    EXPECT_EQ(session_self_config_patch(J(R"({"custom_title":null})"), J("{}"), J("{}"), 7), Json::object());
}

TEST(Links, ConfigIdsThatCouldNameAnotherFolderAreRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "a b"}) EXPECT_FALSE(session_config_id_ok(bad)) << bad;
    EXPECT_TRUE(session_config_id_ok("s-1_x.y"));
}

TEST(Links, ConcurrentStoresKeepOtherMembersAndLeaveOneWholeList) {
    test::TempDir dir;
    const fs::path path = session_config_path(dir.path(), "s1");
    ASSERT_TRUE(write_json_pretty_atomic(path, J(R"({"title":"t","session_link":{"url":"old"}})")));
    EXPECT_TRUE(fs::exists(path));
    // A file that is not an object reads as an empty one.
    const fs::path broken = dir.path() / "broken.json";
    ASSERT_TRUE(write_json_pretty_atomic(broken, J("[1]")));
    EXPECT_EQ(read_json_file(broken), Json::object());
    EXPECT_EQ(read_json_file(dir.path() / "missing.json"), Json::object());

    std::vector<Json> lists;
    for (int w = 0; w < 8; ++w) {
        Json list = Json::array();
        for (int i = 0; i < 30; ++i) list.push_back(Json{{"id", fmt::format("w{}i{}", w, i)}, {"url", "u"}});
        lists.push_back(list);
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 10; ++round) {
                EXPECT_TRUE(session_links_store(path, lists[w]));
                // Another writer of the same file changes a different member meanwhile.
                EXPECT_TRUE(json_file_update(path, [&](Json& c) { c[fmt::format("w{}", w)] = round; }));
            }
        });
    }
    for (auto& t : writers) t.join();
    const Json config = read_json_file(path);
    EXPECT_EQ(config["title"], "t");
    EXPECT_FALSE(config.contains("session_link"));
    for (int w = 0; w < 8; ++w) EXPECT_EQ(config[fmt::format("w{}", w)], 9) << w;
    EXPECT_NE(std::find(lists.begin(), lists.end(), config["session_links"]), lists.end());
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Links, MarkPublishedTouchesOnlyAKnownLink) {
    test::TempDir dir;
    const fs::path path = session_config_path(dir.path(), "s1");
    ASSERT_TRUE(write_json_pretty_atomic(path, J(R"({"title":"t","session_links":[
        "not a link", {"id":"k","label":"Ex","url":"https://example.com"},
        {"id":"k","url":"https://second.example"}],"after":1})")));
    ASSERT_TRUE(session_link_mark_published(path, "k", "c-1"));
    const Json config = read_json_file(path);
    EXPECT_EQ(test::keys_of(config), (std::vector<std::string>{"title", "session_links", "after"}));
    EXPECT_EQ(config["session_links"][1],
              J(R"({"id":"k","label":"Ex","url":"https://example.com","published":"c-1"})"));
    // Only the first link with the id is marked.
    EXPECT_FALSE(config["session_links"][2].contains("published"));

    const std::string before = test::read_file(path);
    EXPECT_TRUE(session_link_mark_published(path, "nope", "c-2"));
    EXPECT_EQ(test::read_file(path), before);
    // A session without a config file gets none.
    const fs::path absent = session_config_path(dir.path(), "s2");
    EXPECT_TRUE(session_link_mark_published(absent, "k", "c-3"));
    EXPECT_FALSE(fs::exists(absent.parent_path()));
}

TEST(Links, RepoToplevelFallsBackToTheFolderWithoutTrailingSeparators) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(repo_toplevel(plain.string() + "//"), plain.string());
}

}  // namespace
}  // namespace tarn::session
