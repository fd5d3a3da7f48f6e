// The link-state vocabulary, the status line and the status reply's "mesh_links" member.
#include <gtest/gtest.h>

#include "mesh/link/link.hpp"

namespace tarn::mesh {
namespace {

LinkState st(LinkKind k, std::string d = {}) { return {k, std::move(d)}; }

// Which status line comes out depends on precedence: no login beats any link state, then a
// rejection, then an abandoned link, then the count of connected links.
TEST(MeshLink, LoginLine) {
    const std::string login = "https://vexil.example";
    EXPECT_EQ(mesh_login_line(std::nullopt, {{"a", st(LinkKind::Rejected, "x")}}), "login: no");
    EXPECT_EQ(mesh_login_line(login, {}), "login: credential present (https://vexil.example) — mesh: connecting");

    // "0" sorts before "a" and is abandoned, yet the rejection still decides the line. The "1
    // other" counts only "b", since "0" was not rejected.
    LinkStates rejected = {{"a", st(LinkKind::Rejected, "x")},
                           {"b", st(LinkKind::Rejected, "y")},
                           {"0", st(LinkKind::Abandoned, "gave up")}};
    EXPECT_EQ(mesh_login_line(login, rejected),
              "login: REJECTED by https://vexil.example — a: x (and 1 other workspace(s))\n→ this machine is OFF THE "
              "MESH. Run `tarn login`; restarting will not help.");
    // One abandoned link takes over the line even though "a" is connected.
    EXPECT_EQ(mesh_login_line(login, {{"z", st(LinkKind::Abandoned, "kicked")}, {"a", st(LinkKind::Connected)}}),
              "login: yes (https://vexil.example) — mesh: ABANDONED for z: kicked\n→ this machine's service is OFF "
              "THE MESH and this daemon has STOPPED retrying.");
    // Two of three are up, giving 2/3; the link that is down shows its state word but not its
    // detail "dns".
    EXPECT_EQ(mesh_login_line(login, {{"u", st(LinkKind::Connected)},
                                      {"v", st(LinkKind::Connected)},
                                      {"w", st(LinkKind::Unreachable, "dns")}}),
              "login: yes (https://vexil.example) — mesh: 2/3 connected, w: unreachable");
    EXPECT_EQ(mesh_login_line(login, {{"u", st(LinkKind::Connected)}}),
              "login: yes (https://vexil.example) — mesh: connected");
}

TEST(MeshLink, StatusMemberRoundTrip) {
    // Inserted b first, but the JSON lists a first, so the output doesn't depend on insertion
    // order.
    LinkStates links = {{"b", st(LinkKind::Unreachable, "down")}, {"a", st(LinkKind::Connected)}};
    Json j = link_states_to_json(links);
    EXPECT_EQ(json_compact(j), R"([{"workspace":"a","state":"connected","detail":null},)"
                               R"({"workspace":"b","state":"unreachable","detail":"down"}])");
    // The null detail of "a" has to read back as empty text for this equality to hold.
    EXPECT_EQ(link_states_from_json(j), links);

    // Damaged entries don't spoil the rest: one without a workspace is dropped, the numeric detail
    // 5 reads as empty text, and for the repeated "w" the later, valid entry stands.
    Json odd = Json::parse(R"([{"workspace":"w","state":"weird"},{"state":"connected"},{"workspace":"n"},
        {"workspace":"r","state":"REJECTED","detail":5},{"workspace":"w","state":"ABANDONED","detail":"late"}])");
    auto read = link_states_from_json(odd);
    ASSERT_TRUE(read);
    // "n" names no state, so it says nothing about its link and is left out.
    LinkStates expected = {{"r", st(LinkKind::Rejected, "")},
                           {"w", st(LinkKind::Abandoned, "late")}};
    EXPECT_EQ(*read, expected);
    // An object in place of the array fails the whole read.
    EXPECT_FALSE(link_states_from_json(Json::object()));
    EXPECT_EQ(link_state_word(LinkKind::Abandoned), "ABANDONED");
    // A connected link reports no detail even when one is stored.
    EXPECT_FALSE(link_state_detail(st(LinkKind::Connected, "ignored")));
}

}  // namespace
}  // namespace tarn::mesh
