// The workspace's nodes from its service listing: how an entry reads (or is skipped), the plane
// filter, the order, and the one request against the stand-in, whose refusal comes back as is.
#include <gtest/gtest.h>

#include "mesh/link/nodes.hpp"
#include "support/testing.hpp"

namespace tarn::mesh {
namespace {

using Planes = std::vector<std::string>;
const Planes kMachinePlanes{"exec", "agent", "files", "serve"};

TEST(Nodes, EntriesReadOrAreSkipped) {
    struct Case {
        const char* entry;
        std::optional<std::tuple<std::string, std::string, std::string, Planes>> want;  // kind, name, machineId, planes
    };
    const Case cases[] = {
        {R"({"id":"tarnkit-machine-desk","config":{"type":"tarnkit-machine"}})",
         std::tuple{"machine", "desk", "desk", kMachinePlanes}},
        {R"({"id":"tarnkit-machine-desk","config":{"type":"tarnkit-machine","planes":["exec"]}})",
         std::tuple{"machine", "desk", "desk", Planes{"exec"}}},
        {R"({"id":"tarnkit-machine-desk","config":{"type":"tarnkit-machine","planes":[]}})",
         std::tuple{"machine", "desk", "desk", kMachinePlanes}},
        {R"({"id":"x","config":{"type":"tarnkit-keplard","machineId":"m1"}})", std::tuple{"keplard", "m1", "m1", Planes{"exec"}}},
        {R"({"id":"b1","config":{"type":"tarnkit-browser","name":"Nav","machineId":7}})",
         std::tuple{"browser", "Nav", "Nav", Planes{"browser"}}},
        {R"({"id":"q","config":{"type":"tarnkit-other"}})", std::tuple{"other", "q", "q", Planes{}}},
        {R"({"config":{"type":"tarnkit-machine"}})", std::nullopt},
        {R"({"id":5,"config":{"type":"tarnkit-machine"}})", std::nullopt},
        {R"({"id":"s","config":{"type":"other"}})", std::nullopt},
        {R"({"id":"s"})", std::nullopt},
        {R"("tarnkit-machine-x")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto n = node_of(Json::parse(c.entry));
        ASSERT_EQ(n.has_value(), c.want.has_value()) << c.entry;
        if (!n) continue;
        auto [kind, name, machine, planes] = *c.want;
        EXPECT_EQ(n->kind, kind) << c.entry;
        EXPECT_EQ(n->name, name) << c.entry;
        EXPECT_EQ(n->machineId, machine) << c.entry;
        EXPECT_EQ(n->planes, planes) << c.entry;
    }
    auto full = node_of(Json::parse(
        R"({"id":"i","presence":"PRESENT","health":{"ok":true},"config":{"type":"tarnkit-machine","surface":"cli"}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->presence, "PRESENT");
    EXPECT_EQ(full->surface, "cli");
    EXPECT_EQ(full->health, Json::parse(R"({"ok":true})"));
    EXPECT_FALSE(node_of(Json::parse(R"({"id":"i","health":1,"config":{"type":"tarnkit-machine"}})"))->health);
}

TEST(Nodes, FilterAndOrder) {
    auto entry = [](std::string id, std::string name, Planes planes = {}) {
        Json config{{"type", "tarnkit-machine"}, {"name", name}};
        if (!planes.empty()) config["planes"] = planes;
        return Json{{"id", id}, {"config", config}};
    };
    Json listing = Json::array({entry("3", "web-2"), entry("2", "web"), entry("1", "web"), entry("z", "alpha"),
                                entry("a", "Zeta", {"exec", "browser"}), Json(5)});
    auto nodes = nodes_from_listing(listing);
    nodes_sort(nodes);
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "z", "1", "2", "3"}));
    auto browsers = nodes_with_plane(nodes, "browser");
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_EQ(browsers[0].id, "a");
    EXPECT_TRUE(nodes_from_listing(Json::object()).empty());
}

TEST(Nodes, ListingFromTheStandin) {
    test::Standin standin;
    const std::string url = standin.url() + "//";
    standin.set_switch("services_reply", Json::parse(R"([
        {"id": "tarnkit-machine-alpha", "presence": "PRESENT", "config": {"type": "tarnkit-machine"}},
        {"config": {"type": "tarnkit-machine", "name": "noid"}},
        {"id": "svc-other", "config": {"type": "other"}},
        {"id": "tarnkit-machine-Zeta", "config": {"type": "tarnkit-machine"}}
    ])"));
    auto nodes = test::run(node_list_services(Credentials{url, "tok"}, "ws-1", std::nullopt));
    ASSERT_TRUE(nodes) << nodes.error().message;
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ((*nodes)[0].name, "Zeta");
    EXPECT_EQ((*nodes)[1].name, "alpha");
    EXPECT_EQ((*nodes)[1].presence, "PRESENT");
    for (const auto& n : *nodes) EXPECT_EQ(n.planes, kMachinePlanes);
    EXPECT_EQ(test::run(node_list_services(Credentials{url, "tok"}, "ws-1", "browser"))->size(), 0u);
    bool requested = false;
    for (const Json& e : standin.journal()) requested |= e.value("path", "") == "/ws-1/services";
    EXPECT_TRUE(requested);

    standin.set_switch("services_status", 401);
    auto refused = test::run(node_list_services(Credentials{url, "tok"}, "ws-1", std::nullopt));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().http);
    EXPECT_EQ(refused.error().http->status, 401);
    EXPECT_FALSE(test::run(workspace_nodes(url, "ws-1", "tok", std::nullopt)));
}

TEST(Nodes, ResolveNodeNamePicksOneOrListsWhatThereIs) {
    auto n = [](std::string name, std::string kind, std::string id) {
        Node x;
        x.name = std::move(name);
        x.kind = std::move(kind);
        x.id = std::move(id);
        return x;
    };
    const std::vector<Node> nodes{n("studio", "machine", "svc-1"), n("studio-mac", "machine", "svc-2"),
                                  n("studio-linux", "machine", "svc-3"), n("chrome", "browser", "b-77")};
    struct Case {
        std::vector<Node> list;
        std::string query;
        std::string want;  // the picked id, or the error after "!"
    };
    const Case cases[] = {
        {nodes, "studio", "svc-1"},  // exact beats two partial matches
        {nodes, "b-77", "b-77"},     // found by its service id
        {nodes, "linux", "svc-3"},
        {nodes, "Chrome", "!no node named 'Chrome' — have: studio (machine), studio-mac (machine), "
                          "studio-linux (machine), chrome (browser)"},
        {nodes, "studio-", "!'studio-' matches 2 nodes (studio-mac (machine), studio-linux (machine)) — name one exactly"},
        {{n("a", "machine", "1"), n("a", "browser", "2")}, "a", "!'a' matches 2 nodes (a (machine), a (browser)) — name one exactly"},
        {{n("only", "machine", "1")}, "", "1"},
        {{}, "", "!no node named '' — none are attached"},
    };
    for (const Case& c : cases) {
        auto got = resolve_node_name(c.list, c.query);
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(got) << c.query;
            EXPECT_EQ(got.error().message, c.want.substr(1));
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->id, c.want);
        }
    }
}

}  // namespace
}  // namespace tarn::mesh
