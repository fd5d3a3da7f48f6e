#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "workspace/lab.hpp"

namespace tarn::workspace {
namespace {

using test::J;

std::vector<std::string> names_of(const std::vector<LabNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

const LabNode& node_named(const std::vector<LabNode>& nodes, const std::string& name) {
    for (const auto& n : nodes)
        if (n.name == name) return n;
    ADD_FAILURE() << "no node " << name;
    return nodes.front();
}

TEST(Lab, RosterGroupsMachinesByMachineIdAndKeepsServices) {
    const Json roster = J(R"([
      {"id":"tarnkit-machine-mini-k","presence":"ABSENT","config":{"type":"tarnkit-machine","impl":"keplard","machineId":"m1","planes":["exec"]}},
      {"id":"tarnkit-machine-mini","presence":"PRESENT","config":{"type":"tarnkit-machine","machineId":"m1","name":"studio"}},
      {"id":"tarnkit-machine-rescue","presence":"PRESENT","config":{"type":"tarnkit-machine","impl":"keplard"}},
      {"id":"tarnkit-machine-a1","presence":"present","config":{"type":"tarnkit-machine","name":"twin","planes":[]}},
      {"id":"tarnkit-machine-a2","presence":"PRESENT","config":{"type":"tarnkit-machine","name":"twin"}},
      {"id":"tarnkit-browser-chrome","presence":"PRESENT","config":{"type":"tarnkit-browser","displayName":"Chrome"}},
      {"id":"svc-1","config":{"type":"other","name":"x"}},
      {"id":"svc-2"},
      {"id":"tarnkit-machine-odd","config":{"type":"tarnkit-machine","name":7,"machineId":"","planes":["agent",3]}, "name":"fallback"}
    ])");
    std::vector<Json> services;
    const auto nodes = lab_nodes_of(roster, services);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(json_str(services[0], "id"), "svc-1");
    EXPECT_EQ(json_str(services[1], "id"), "svc-2");
    // Sorted by name, byte order; the two "twin" machines stay apart (one machine id each).
    EXPECT_EQ(names_of(nodes), (std::vector<std::string>{"Chrome", "fallback", "rescue", "studio", "twin", "twin"}));

    const LabNode& mini = node_named(nodes, "studio");
    ASSERT_EQ(mini.parts.size(), 2u);
    EXPECT_EQ(mini.parts[0].serviceId, "tarnkit-machine-mini");  // the connector first
    EXPECT_EQ(mini.parts[1].impl, "keplard");
    EXPECT_EQ(mini.id, "tarnkit-machine-mini");
    EXPECT_EQ(mini.presence, "PRESENT");
    EXPECT_EQ(mini.planes, (std::vector<std::string>{"exec", "agent", "files", "serve"}));

    // A keplard-only machine has no presence, so nothing asks it.
    const LabNode& rescue = node_named(nodes, "rescue");
    EXPECT_EQ(rescue.presence, "");
    EXPECT_EQ(rescue.kind, "machine");

    const LabNode& chrome = node_named(nodes, "Chrome");
    EXPECT_EQ(chrome.kind, "browser");
    EXPECT_EQ(chrome.planes, std::vector<std::string>{"browser"});

    // Non-string values count as absent: the name falls to `/name`, the machine id to the id.
    const LabNode& odd = node_named(nodes, "fallback");
    EXPECT_EQ(odd.planes, std::vector<std::string>{"agent"});
    EXPECT_EQ(odd.presence, "");

    std::vector<Json> none;
    EXPECT_TRUE(lab_nodes_of(J(R"({"services":[]})"), none).empty());
    EXPECT_TRUE(none.empty());
}

TEST(Lab, UnnamedMachineIsShownByItsMachineId) {
    std::vector<Json> services;
    auto nodes = lab_nodes_of(J(R"([
      {"id":"tarnkit-machine-b","config":{"type":"tarnkit-machine","machineId":"host-9"}},
      {"id":"tarnkit-machine-a","config":{"type":"tarnkit-machine","machineId":"host-9"}},
      {"id":"plain","config":{"type":"tarnkit-machine"}}
    ])"), services);
    EXPECT_EQ(names_of(nodes), (std::vector<std::string>{"host-9", "plain"}));
    EXPECT_EQ(nodes[0].id, "tarnkit-machine-a");
}

TEST(Lab, WhoIsAskedAndOnWhichService) {
    std::vector<Json> services;
    const auto nodes = lab_nodes_of(J(R"([
      {"id":"tarnkit-machine-up","presence":"present","config":{"type":"tarnkit-machine"}},
      {"id":"tarnkit-machine-down","presence":"ABSENT","config":{"type":"tarnkit-machine"}},
      {"id":"tarnkit-machine-quiet","config":{"type":"tarnkit-machine"}},
      {"id":"tarnkit-machine-noplanes","presence":"PRESENT","config":{"type":"tarnkit-machine","planes":[]}},
      {"id":"tarnkit-machine-k","presence":"PRESENT","config":{"type":"tarnkit-machine","impl":"keplard","machineId":"up"}}
    ])"), services);
    EXPECT_EQ(names_of(lab_node_answers(nodes, "agent")), std::vector<std::string>{"up"});
    EXPECT_TRUE(lab_node_answers(nodes, "browser").empty());

    LabNode n;
    n.id = "node-id";
    n.parts = {{"k", "keplard", "PRESENT", {"agent"}}, {"c-absent", "connector", "ABSENT", {"agent"}},
               {"c", "connector", "Present", {"agent"}}, {"serve-only", "connector", "PRESENT", {"serve"}}};
    EXPECT_EQ(lab_node_service_for(n, "agent"), "c");
    n.parts[2].presence = "";
    EXPECT_EQ(lab_node_service_for(n, "agent"), "k");  // present beats connector
    n.parts[0].presence = "";
    EXPECT_EQ(lab_node_service_for(n, "agent"), "k");  // else the first part with the plane
    EXPECT_EQ(lab_node_service_for(n, "exec"), "node-id");

    std::vector<LabPart> parts = {{"b", "keplard", "", {}}, {"z", "connector", "", {}}, {"a", "keplard", "", {}},
                                  {"y", "other", "", {}}};
    lab_part_order(parts);
    EXPECT_EQ(parts[0].serviceId, "y");
    EXPECT_EQ(parts[1].serviceId, "z");
    EXPECT_EQ(parts[2].serviceId, "a");
}

TEST(Lab, MountItemsOfEveryReplyShape) {
    const std::pair<const char*, size_t> cases[] = {
        {R"([{"name":"a"},{"name":"b"}])", 2},
        {R"({"mounts":[{"name":"a"}]})", 1},
        {R"({"result":{"mounts":[{"name":"a"},{"name":"b"}]}})", 2},
        {R"({"items":[{"name":"a"}],"mounts":{"x":1}})", 1},
        // An object member without such an array passes the search on to the next one.
        {R"({"mounts":{"none":[]},"result":{"services":[{"name":"a"}]}})", 1},
        {R"({"result":{"result":{"mounts":[{}]}}})", 0},
        {R"("nothing")", 0},
    };
    for (const auto& [reply, count] : cases) EXPECT_EQ(lab_mount_items(J(reply)).size(), count) << reply;
}

TEST(Lab, PinsNewestFirstThenByName) {
    const Json doc = J(R"({
      "old": {"ref":"@node/a","at":"2025-01-01T00:00:00Z","note":"n","by":7},
      "plain": "not an object",
      "noref": {"kind":"node","at":"2026-01-01T00:00:00Z"},
      "b": {"ref":"@session/x","at":"2025-06-01T10:00:00Z"},
      "a": {"ref":"@art/r:f","at":"2025-06-01T10:00:00Z","by":"session:s1"},
      "undated": {"ref":"@pin/q"}
    })");
    const auto pins = lab_pins_of(doc);
    std::vector<std::string> order;
    for (const auto& p : pins) order.push_back(p.name);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "old", "undated"}));
    EXPECT_EQ(pins[0].by, "session:s1");
    EXPECT_EQ(pins[2].note, "n");
    EXPECT_EQ(pins[2].by, std::nullopt);  // not a string
    EXPECT_TRUE(lab_pins_of(J("[1,2]")).empty());
    EXPECT_TRUE(lab_pins_of(J("null")).empty());
}

TEST(Lab, LeafName) {
    const std::pair<const char*, const char*> cases[] = {
        {"./out/report.pdf", "report.pdf"}, {"C:\\work\\q3.pdf", "q3.pdf"}, {"plain", "plain"},
        {"dir/", "dir/"},                  {"@session/proj-x", "proj-x"},  {"", ""},
    };
    for (const auto& [path, leaf] : cases) EXPECT_EQ(lab_leaf_name(path), leaf) << path;
}

}  // namespace
}  // namespace tarn::workspace
