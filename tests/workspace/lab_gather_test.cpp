// The gather against the stand-in and fake machines on its mesh: every source read into one
// board, who is asked (and who never is), the kinds a limited gather leaves alone, and every
// source that did not answer named with its reason instead of reading as empty.
#include <gtest/gtest.h>

#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "support/testing.hpp"
#include "workspace/lab.hpp"

namespace tarn::workspace {
namespace {

using namespace std::chrono_literals;
using test::J;
using test::run;

const std::string kToken =
    test::token_with(R"({"sub":"user-1","workspace":"ws-1","email":"op@example.com","permission":"admin"})");

struct Workspace {
    test::TempDir home;
    test::ScopedEnv h{"TARN_HOME", home.path().string()};
    test::ScopedEnv session{"TARNKIT_SESSION_ID", std::nullopt};
    test::Standin standin;
    std::vector<std::unique_ptr<test::Standin>> fakes;

    Workspace() {
        test::write_file(home.path() / "credentials.json",
                         json_compact(Json{{"server", standin.url()}, {"token", kToken}}));
    }

    // One fake process serving `names`, with further fake_machine.py flags.
    void fake(std::vector<std::string> names, std::vector<std::string> flags = {}) {
        std::vector<std::string> args{"--url", standin.url(), "--ws", "ws-1", "--token", kToken};
        for (auto& n : names) args.insert(args.end(), {"--name", n});
        args.insert(args.end(), flags.begin(), flags.end());
        fakes.push_back(std::make_unique<test::Standin>(args, "fake_machine.py"));
    }

    void pinboard(const Json& doc) {
        auto c = run(mesh::doc_connect(5s, http_to_ws_url(standin.url()), "ws-1", "lab-index", nullptr, kToken));
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(run(mesh::doc_patch(*c, std::nullopt, doc)));
        run(mesh::doc_close(*c));
    }

    // Every request the stand-in took, in order ("POST /ws-1/services/x/listSessions"; a document
    // socket shows as the GET of its upgrade).
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const Json& e : standin.journal()) {
            const std::string path = e.value("path", "");
            if (e.value("kind", "") == "http" && !path.starts_with("/_standin"))
                out.push_back(e.value("method", "") + " " + path);
        }
        return out;
    }
};

std::vector<std::string> board_names(const std::vector<LabNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

std::vector<std::string> asked(const std::vector<std::string>& requests, std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        if (r.ends_with("/" + std::string(method))) out.push_back(r.substr(r.find("/services/") + 10));
    return out;
}

TEST(LabGather, EverySourceIntoOneBoard) {
    Workspace w;
    w.fake({"studio"}, {"--config", R"({"machineId":"m1","name":"Studio"})", "--rows",
                        R"([{"sessionId":"s1","active":true},{"sessionId":"s2"}])", "--mounts",
                        R"([{"name":"dash","url":"http://127.0.0.1:9/"}])", "--mounts-shape", "nested"});
    w.fake({"t1", "t2"}, {"--config", R"({"name":"twin"})", "--mounts", "[]", "--mounts-shape", "mounts"});
    w.standin.set_switch("services_presence", J(R"({"tarnkit-machine-t2":"present"})"));
    w.standin.set_switch("services_extra", J(R"([
      {"id":"tarnkit-machine-studio-k","presence":"PRESENT","config":{"type":"tarnkit-machine","impl":"keplard","machineId":"m1"}},
      {"id":"tarnkit-machine-lone","presence":"PRESENT","config":{"type":"tarnkit-machine","impl":"keplard"}},
      {"id":"tarnkit-machine-gone","presence":"ABSENT","config":{"type":"tarnkit-machine"}},
      {"id":"tarnkit-browser-chrome","presence":"PRESENT","config":{"type":"tarnkit-browser","name":"chrome"}},
      {"id":"db","presence":"PRESENT","config":{"type":"postgres"},"schema":{"methods":["query"]}}
    ])"));
    auto created = run(json_request("POST", w.standin.url() + "/ws-1/artifacts/create", kToken,
                                    R"({"alias":"report","type":"collection"})"));
    ASSERT_TRUE(created) << created.error().message;
    w.pinboard(J(R"({"q3":{"ref":"@art/report:q3.pdf","kind":"art","at":"2025-03-04T05:06:07Z"}})"));
    w.standin.reset();

    auto board = run(lab_gather(std::nullopt));
    ASSERT_TRUE(board) << board.error().message;
    EXPECT_EQ(board->workspace, "ws-1");
    EXPECT_EQ(board->server, w.standin.url());
    EXPECT_EQ(board->operator_, "op@example.com");
    EXPECT_EQ(board->permission, "admin");
    EXPECT_EQ(board->currentSession, std::nullopt);
    EXPECT_EQ(board->warnings, std::vector<std::string>{});
    EXPECT_EQ(board->failed, std::vector<std::string>{});

    // The connector and keplard entries of one machine id are one node; the twins stay two.
    EXPECT_EQ(board_names(board->nodes), (std::vector<std::string>{"Studio", "chrome", "gone", "lone", "twin", "twin"}));
    const LabNode& studio = board->nodes[0];
    ASSERT_EQ(studio.parts.size(), 2u);
    EXPECT_EQ(studio.parts[0].serviceId, "tarnkit-machine-studio");
    EXPECT_EQ(studio.parts[0].impl, "connector");
    EXPECT_EQ(studio.parts[1].impl, "keplard");
    EXPECT_EQ(studio.presence, "PRESENT");
    EXPECT_EQ(board->nodes[1].kind, "browser");
    EXPECT_EQ(board->nodes[3].presence, "");
    ASSERT_EQ(board->services.size(), 1u);
    EXPECT_EQ(board->services[0]["schema"], J(R"({"methods":["query"]})"));

    ASSERT_EQ(board->sessions.size(), 2u);
    EXPECT_EQ(board->sessions[0].node, "Studio");
    EXPECT_EQ(board->sessions[0].record["sessionId"], "s1");
    ASSERT_EQ(board->mounts.size(), 1u);
    EXPECT_EQ(board->mounts[0].node, "Studio");
    EXPECT_EQ(board->mounts[0].record["name"], "dash");
    ASSERT_EQ(board->artifacts.size(), 1u);
    EXPECT_EQ(board->artifacts[0]["alias"], "report");
    ASSERT_EQ(board->pins.size(), 1u);
    EXPECT_EQ(board->pins[0].ref, "@art/report:q3.pdf");

    // Only the PRESENT nodes that carry the plane are asked (the lower-case one too), each once;
    // the keplard-only, absent and browser nodes never are.
    const auto requests = w.requests();
    const std::vector<std::string> machines{"tarnkit-machine-studio/listSessions", "tarnkit-machine-t1/listSessions",
                                            "tarnkit-machine-t2/listSessions"};
    auto sessions = asked(requests, "listSessions");
    std::ranges::sort(sessions);
    EXPECT_EQ(sessions, machines);
    EXPECT_EQ(asked(requests, "serviceList").size(), 3u);
    EXPECT_EQ(requests.front(), "GET /ws-1/services");
    EXPECT_EQ(requests[requests.size() - 2], "GET /ws-1/artifacts/list");
    EXPECT_EQ(requests.back(), "GET /ws-1/docs/lab-index/ws");
}

TEST(LabGather, KindLimitsTheSources) {
    Workspace w;
    w.fake({"a"}, {"--mounts", R"({"x":1})"});
    w.standin.reset();
    auto nodes = run(lab_gather("node"));
    ASSERT_TRUE(nodes) << nodes.error().message;
    EXPECT_EQ(board_names(nodes->nodes), std::vector<std::string>{"a"});
    EXPECT_EQ(w.requests(), std::vector<std::string>{"GET /ws-1/services"});

    // A mount gather asks serviceList only; an answer without mounts is an empty list, not a hole.
    w.standin.reset();
    auto mounts = run(lab_gather("mount"));
    ASSERT_TRUE(mounts);
    EXPECT_EQ(w.requests(), (std::vector<std::string>{"GET /ws-1/services", "POST /ws-1/services/tarnkit-machine-a/serviceList"}));
    EXPECT_TRUE(mounts->mounts.empty());
    EXPECT_EQ(mounts->failed, std::vector<std::string>{});
}

TEST(LabGather, EveryHoleIsNamed) {
    Workspace w;
    w.fake({"a"}, {"--sessions", "1"});
    w.fake({"b"}, {"--script", R"({"listSessions":[{"error":"boom"}]})", "--mounts", "[]"});
    w.standin.set_switch("artifacts_fail", J(R"({"list":{"status":500,"times":1,"body":{"error":"store down"}}})"));
    w.standin.set_switch("docs_refuse", J(R"({"ws-1/lab-index":1})"));
    {
        test::ScopedEnv inside("TARNKIT_SESSION_ID", "sess-9");
        auto board = run(lab_gather(std::nullopt));
        ASSERT_TRUE(board) << board.error().message;
        EXPECT_EQ(board->currentSession, "sess-9");
        // The other node's sessions stay; the holes come in source order.
        ASSERT_EQ(board->sessions.size(), 1u);
        EXPECT_EQ(board->sessions[0].node, "a");
        EXPECT_EQ(board->failed, (std::vector<std::string>{"session", "mount", "art", "pin"}));
        ASSERT_EQ(board->warnings.size(), 4u);
        EXPECT_EQ(board->warnings[0], "b: listSessions failed (tarnkit-machine-b: listSessions refused — boom)");
        EXPECT_EQ(board->warnings[1], "a: serviceList failed (tarnkit-machine-a: serviceList refused — unknown method serviceList)");
        EXPECT_EQ(board->warnings[2], "artifacts unavailable: HTTP 500: store down");
        EXPECT_TRUE(board->warnings[3].starts_with("pinboard unavailable: ")) << board->warnings[3];
    }

    // A refused roster: nothing is known, so no node is asked, and the refusal's own words stay.
    w.standin.set_switch("services_status", J(R"([401, "invalid_grant"])"));
    w.standin.reset();
    auto refused = run(lab_gather(std::nullopt));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->warnings, std::vector<std::string>{"service roster unavailable: HTTP 401: invalid_grant"});
    EXPECT_EQ(refused->failed, (std::vector<std::string>{"node", "service"}));
    EXPECT_TRUE(asked(w.requests(), "listSessions").empty());
    EXPECT_TRUE(refused->nodes.empty());

    // Without a login there is no board at all.
    std::filesystem::remove(w.home.path() / "credentials.json");
    EXPECT_FALSE(run(lab_gather(std::nullopt)));
}

TEST(LabGather, PinsFromTheSharedDocument) {
    Workspace w;
    w.pinboard(J(R"({
      "loose": 42,
      "noref": {"kind":"node","at":"2030-01-01T00:00:00Z"},
      "older": {"ref":"@node/a","kind":"node","at":"2025-01-01T00:00:00Z"},
      "zeta": {"ref":"@session/x","kind":"session","at":"2025-06-01T10:00:00Z","note":"see this"},
      "alpha": {"ref":"@art/r:f","kind":"art","at":"2025-06-01T10:00:00Z","by":"session:s1"}
    })"));
    auto pins = run(lab_read_pins({Credentials{w.standin.url(), kToken}, "ws-1"}));
    ASSERT_TRUE(pins) << pins.error().message;
    std::vector<std::string> order;
    for (const auto& p : *pins) order.push_back(p.name);
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "zeta", "older"}));
    EXPECT_EQ((*pins)[1].note, "see this");
    EXPECT_EQ((*pins)[0].by, "session:s1");
    // A pinboard never written holds no pins.
    auto empty = run(lab_read_pins({Credentials{w.standin.url(), kToken}, "ws-2"}));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarn::workspace
