// Reachable hosts: which shared workspaces count, one row per service id, the order of rows, the
// health words of a listing line and splitting "host:path".
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "workspace/hosts.hpp"

namespace tarn::workspace {
namespace {

using test::J;

// The kind is fixed because the messages of a failed lookup print it, as in "bob (machine)".
mesh::Node node(std::string id, std::string name) {
    mesh::Node n;
    n.id = std::move(id);
    n.name = std::move(name);
    n.kind = "machine";
    return n;
}

TEST(Hosts, SharedWorkspacesNeedTheRightToCreateMachines) {
    const Json reply = J(R"({
      "hosts": [{"workspace": "ws-2", "capabilities": {"canCreateMachine": true}},
                {"workspace": "ws-3", "capabilities": {"canCreateMachine": false}},
                {"workspace": "ws-4", "capabilities": {"canCreateMachine": "true"}},
                {"workspace": "", "capabilities": {"canCreateMachine": true}},
                {"workspace": "ws-5"}, 7],
      "machines": [{"workspace": "ws-6", "capabilities": {"canCreateMachine": true}},
                   {"workspace": "ws-2", "capabilities": {"canCreateMachine": true}}]})");
    // The right must be the JSON value true, so the string "true" does not count, and neither does
    // an entry with an empty workspace, one without capabilities or the bare 7. Both arrays are
    // read, "hosts" first, and the second "ws-2" adds nothing.
    EXPECT_EQ(shared_host_workspaces(reply), (std::vector<std::string>{"ws-2", "ws-6"}));
    // An object where the array should be yields no workspaces and no error.
    EXPECT_TRUE(shared_host_workspaces(J(R"({"hosts": {"workspace": "ws-2"}})")).empty());
    EXPECT_TRUE(shared_host_workspaces(J("null")).empty());
}

TEST(Hosts, RowsAreUniqueByServiceIdAndSortedByNameThenId) {
    std::vector<HostRow> rows;
    // The order of the calls matters: the first row with a given id wins, so the current workspace
    // has to be appended before the shared ones.
    append_host_rows(rows, "ws-1", {node("m-b2", "box"), node("m-z", "zed")});
    // The same machine listed again by a shared workspace stays the current workspace's row.
    append_host_rows(rows, "ws-2", {node("m-z", "zed"), node("m-b1", "box"), node("m-a", "gpu")});
    sort_host_rows(rows);
    std::vector<std::string> got;
    for (const HostRow& r : rows) got.push_back(r.node.id + "@" + r.workspace);
    // The two nodes named "box" are ordered by id, so "m-b1" from the second workspace comes
    // before "m-b2" from the first; "gpu" and "zed" follow by name.
    EXPECT_EQ(got, (std::vector<std::string>{"m-b1@ws-2", "m-b2@ws-1", "m-a@ws-2", "m-z@ws-1"}));
}

TEST(Hosts, ResolveByExactOrUniquePartialName) {
    std::vector<HostRow> rows;
    // Both names contain "bo", which makes that word ambiguous, while "box" fits one of them
    // exactly.
    append_host_rows(rows, "ws-1", {node("tarnkit-machine-bob", "bob"), node("tarnkit-machine-box", "box")});
    EXPECT_EQ(resolve_host(rows, "box")->node.name, "box");
    EXPECT_EQ(resolve_host(rows, "bo").error().message,
              "'bo' matches 2 nodes (bob (machine), box (machine)) — name one exactly");
    EXPECT_EQ(resolve_host(rows, "bx").error().message, "no node named 'bx' — have: bob (machine), box (machine)");
}

TEST(Hosts, HealthNote) {
    struct Case {
        const char* health;
        // Only a boolean false for "serving" gives a warning, so the string "no" gives none.
        // Staleness is tested first and hides the serving state, since an old report says little
        // about the present. A reason is shown only when it is a non-empty string.
        const char* note;
    } cases[] = {
        {R"({"serving": false, "reason": "dispatch stalled"})", "  ·  ✗ not serving (dispatch stalled)"},
        {R"({"serving": false, "reason": ""})", "  ·  ✗ not serving"},
        {R"({"serving": false, "reason": 3})", "  ·  ✗ not serving"},
        {R"({"stale": true, "serving": false})", "  ·  ⚠ health stale"},
        {R"({"serving": true})", ""},
        {R"({"serving": "no"})", ""},
        {R"({})", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(host_health_note(J(c.health)), c.note) << c.health;
    // No health report at all adds nothing to the line, the same as a healthy one.
    EXPECT_EQ(host_health_note(std::nullopt), "");
}

TEST(Hosts, SplitHostPath) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    // The first ":" divides the word, so "box:rel:x" gives the host "box" and the path "rel:x",
    // with the second colon left in the path. An empty host, as in ":x", is no host.
    struct Case {
        const char* word;
        Split want;
    } cases[] = {
        {"box:/tmp/a", Split{{"box", "/tmp/a"}}},
        {"box:rel:x", Split{{"box", "rel:x"}}},
        {"./a:b", std::nullopt},      // a "/" before the ":" makes it a path
        {"/tmp/a:b", std::nullopt},
        {"C:/Users/x", std::nullopt}, // a drive prefix, not a host
        {":x", std::nullopt},
        {"plain", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(split_host_path(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace tarn::workspace
