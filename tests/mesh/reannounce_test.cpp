// The roster audit: classifying the roster's answers, and the audit's counters, re-announces and
// teardowns against the stand-in's scripted roster.
#include <gtest/gtest.h>

#include "mesh/link/link.hpp"
#include "mesh/link/reannounce.hpp"
#include "mesh_fixture.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::run;

TEST(Reannounce, ClassifyRosterAnswer) {
    const std::string label = "ws-1/cl-1";
    struct Case {
        Result<Json> answer;
        RosterFinding::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {fail("get_service 'm' failed: Service not found: m"), RosterFinding::HalfOpen,
         "the roster has no row for this machine (get_service 'm' failed: Service not found: m)"},
        {fail("get_service 'm' failed: not_found"), RosterFinding::HalfOpen,
         "the roster has no row for this machine (get_service 'm' failed: not_found)"},
        {fail("request timeout after 15s"), RosterFinding::Unanswered, "request timeout after 15s"},
        {Json(nullptr), RosterFinding::HalfOpen, "the roster answered with an empty descriptor"},
        {Json{{"host", "ws-1/cl-9"}, {"presence", "PRESENT"}}, RosterFinding::HalfOpen,
         "the roster hosts this machine on 'ws-1/cl-9', not on this connection ('ws-1/cl-1')"},
        {Json{{"presence", "PRESENT"}}, RosterFinding::HalfOpen,
         "the roster hosts this machine on '', not on this connection ('ws-1/cl-1')"},
        {Json{{"host", label}, {"presence", "PARKED"}}, RosterFinding::HalfOpen,
         "the roster hosts this machine on this connection but sees it as PARKED"},
        {Json{{"host", label}}, RosterFinding::HalfOpen, "the roster hosts this machine on this connection but sees it as "},
        {Json{{"host", label}, {"presence", "PRESENT"}}, RosterFinding::Agrees, ""},
    };
    for (const auto& c : cases) {
        auto f = classify_roster_answer(c.answer, label);
        EXPECT_EQ(f.kind, c.kind) << c.text;
        EXPECT_EQ(f.text, c.text);
    }
}

struct AuditRun {
    std::string err;
    size_t registers = 0;
    bool closed = false;
};

AuditRun audit_with_script(const Json& script) {
    test::Standin s;
    auto ended = std::make_shared<LinkEnded>();
    auto c = connect_or_throw(mesh_url(s), 10s, ended);  // every audit is answered, however late
    Json svc = {{"id", "svc"}, {"name", "S"}};
    if (!run(mesh_register(c, svc))) throw std::runtime_error("register");
    s.set_switch("mesh_get_service_script", script);
    ::testing::internal::CaptureStderr();
    run(reannounce_audit("svc", svc, c, 100ms));
    AuditRun out;
    out.err = ::testing::internal::GetCapturedStderr();
    out.registers = sent_frames(s, "register").size();
    out.closed = mesh_link_closed(*c) && ended->times_signalled() == 1;
    return out;
}

TEST(Reannounce, UnansweredAuditsTearDownAfterThreeInARow) {
    // A half-open finding resets the unanswered run, so the teardown needs three more.
    auto r = audit_with_script(Json::array({"agree", "busy", "missing", "busy", "busy", "busy"}));
    const char* expected[] = {
        "[tarnkit:reannounce] could not ask the mesh about 'svc' (1/3): get_service 'svc' failed: workspace busy\n",
        "[tarnkit:reannounce] HALF-OPEN: the roster has no row for this machine (get_service 'svc' failed: Service not "
        "found: svc). Re-announcing 'svc' (attempt 1/3); no session is touched.\n",
        "[tarnkit:reannounce] re-announced 'svc'; the next audit confirms it\n",
        "[tarnkit:reannounce] could not ask the mesh about 'svc' (2/3): get_service 'svc' failed: workspace busy\n",
        "[mesh] tearing down the link: the mesh has not answered 3 consecutive audits of 'svc' on connection 'ws-1/",
    };
    size_t at = 0;
    for (const char* e : expected) {
        size_t found = r.err.find(e, at);
        ASSERT_NE(found, std::string::npos) << e << "\n---\n" << r.err;
        at = found;
    }
    EXPECT_NE(r.err.find("(3/3): get_service 'svc' failed: workspace busy"), std::string::npos);
    EXPECT_EQ(r.registers, 2u);  // the first registration and one re-announce
    EXPECT_TRUE(r.closed);
}

TEST(Reannounce, ThreeHalfOpenFindingsReannounceThriceThenTearDown) {
    auto r = audit_with_script(Json::array({"agree", Json{{"presence", "ABSENT"}}, "not_found", Json{{"host", "x/y"}}}));
    for (const char* e : {"sees it as ABSENT. Re-announcing 'svc' (attempt 1/3)",
                          "(get_service 'svc' failed: not_found). Re-announcing 'svc' (attempt 2/3)",
                          "hosts this machine on 'x/y', not on this connection ('ws-1/",
                          "(attempt 3/3); no session is touched.",
                          "[mesh] tearing down the link: 3 re-announces of 'svc' did not make the roster agree. The "
                          "owner reconnects.\n"})
        EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n---\n" << r.err;
    EXPECT_EQ(r.registers, 4u);
    EXPECT_TRUE(r.closed);
}

TEST(Reannounce, EndsWhenTheLinkIsDown) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 1s);
    std::string label = connection_label(*c);
    mesh_teardown(c, "test");
    ::testing::internal::CaptureStderr();
    run(reannounce_audit("svc", {{"id", "svc"}}, c, 50ms));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fmt::format("[tarnkit:reannounce] connection '{}' is down — ending its roster audit of 'svc'. "
                                   "Nothing is lost: the reconnect that replaced it re-registered the service and "
                                   "started an audit of its own.\n",
                                   label)),
              std::string::npos)
        << err;
    EXPECT_TRUE(sent_frames(s, "get_service").empty());
}

TEST(Reannounce, AnOwnerLettingGoEndsTheAuditAndTheLink) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 1s);
    auto audit = asio::co_spawn(runtime().io(), reannounce_audit("svc", {{"id", "svc"}}, c, 50ms), asio::use_future);
    c.reset();
    EXPECT_EQ(audit.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return control(s, "GET", "/_standin/mesh/state")["clients"].empty(); }));
}

}  // namespace
}  // namespace tarn::mesh
