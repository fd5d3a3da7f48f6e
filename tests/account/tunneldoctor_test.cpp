#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/tunnel/doctor.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using V = TunnelVerdict;

TEST(TunnelDoctor, ClassifiesWhoAnswered) {
    struct Case {
        uint16_t status;
        std::string type;
        bool referrer;
        std::string body;
        V verdict;
        std::string detail;
    };
    const std::string path_body = "the served directory is not present\n  /srv/site  \n";
    const std::vector<Case> cases = {
        {200, "text/html", false, "<html>", V::serving, ""},
        {302, "", false, "", V::serving, ""},
        {401, "", false, "sign in", V::gated, ""},
        {403, "", false, "", V::gated, ""},
        // The content type is matched case-insensitively and by its start.
        {404, "Application/JSON; charset=x", false, "{}", V::needs_capability, ""},
        {404, "text/html", true, "<html>", V::no_index, ""},
        {404, "text/plain", false, "not found", V::gone, ""},
        {410, "", false, "this tunnel was REVOKED", V::revoked, ""},
        {410, "", false, "  Orphaned: no target  \nmore", V::orphaned, "Orphaned: no target"},
        {410, "", false, "reclaimed after 90 days idle\r\n", V::expired, "reclaimed after 90 days idle"},
        {502, "", false, "the managed process exited (1)\n", V::app_failed, "the managed process exited (1)"},
        {502, "", false, "bad gateway", V::broken, "bad gateway"},
        // The first 503 rule that matches wins.
        {503, "", false, "daemon does not supervise it; directory is not present", V::no_spec, ""},
        {503, "", false, path_body, V::dir_absent, "/srv/site"},
        {503, "", false, "directory is not present", V::dir_absent, "(path not reported)"},
        {503, "", false, "directory is not present\n   \n/x", V::dir_absent, "(path not reported)"},
        {503, "", false, "machine did not reconnect", V::machine_offline, "machine did not reconnect"},
        {503, "", false, "no connector connected", V::no_wake_address, ""},
        {503, "", false, "woken; did not arrive within 20s", V::waking, ""},
        {503, "", false, "overloaded", V::broken, "overloaded"},
        {500, "", false, "", V::unknown, "unexpected HTTP 500"},
        {402, "", false, "", V::unknown, "unexpected HTTP 402"},
    };
    for (const Case& c : cases) {
        auto [verdict, detail] = classify_answer(c.status, c.type, c.referrer, c.body);
        EXPECT_EQ(verdict_name(verdict), verdict_name(c.verdict)) << c.status << " " << c.body;
        EXPECT_EQ(detail, c.detail) << c.status << " " << c.body;
    }
}

TEST(TunnelDoctor, BodyLineIsClippedPast200Characters) {
    const std::string whole(200, 'x');
    EXPECT_EQ(classify_answer(502, "", false, whole).second, whole);
    // Characters, not bytes: 201 two-byte characters are cut to 200 of them.
    std::string wide;
    for (int i = 0; i < 201; ++i) wide += "é";
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "é";
    EXPECT_EQ(classify_answer(502, "", false, wide).second, cut + "… (clipped)");
}

ProbeResult result(V verdict, std::string name, std::string id = "", bool retained = false) {
    ProbeResult r;
    r.verdict = verdict;
    r.target = {std::move(id), name, name + ".example", retained};
    return r;
}

TEST(TunnelDoctor, ExitCodeAndOrder) {
    EXPECT_EQ(doctor_exit_code({result(V::gone, "a"), result(V::serving, "b")}), 0u);
    EXPECT_EQ(doctor_exit_code({result(V::unknown, "a"), result(V::revoked, "b")}), 2u);
    EXPECT_EQ(doctor_exit_code({result(V::unknown, "a"), result(V::waking, "b"), result(V::gone, "c")}), 1u);

    std::vector<ProbeResult> rs = {result(V::unknown, "a"), result(V::gone, "b"), result(V::serving, "z", "1"),
                                   result(V::no_spec, "c"), result(V::gated, "m"), result(V::serving, "z", "2")};
    sort_probe_results(rs);
    std::vector<std::string> order;
    for (const auto& r : rs) order.push_back(r.target.name + r.target.tunnel_id);
    // Class first (UP, BROKEN, GONE, UNKNOWN), then name; equal names keep their order.
    EXPECT_EQ(order, (std::vector<std::string>{"m", "z1", "z2", "c", "b", "a"}));
}

TEST(TunnelDoctor, ReportGroupsBrokenFirstAndOffersOnlyReclaimableRows) {
    const std::string unlisted = "tl-0123456789abcdef012345";
    ProbeResult unknown = result(V::unknown, "d", "tl-d-1");
    unknown.detail = "no answer within 30s";
    std::vector<ProbeResult> rs = {result(V::serving, "a", unlisted, true), result(V::waking, "b", "tl-b-1"),
                                   result(V::gone, "c", "tl-c-1"), result(V::revoked, "e", "tl-e-1"), unknown};
    sort_probe_results(rs);
    const std::string text = doctor_text(rs);
    EXPECT_TRUE(text.starts_with("Probed 5 tunnel(s) — UP 1 · BROKEN 1 · GONE 2 · UNKNOWN 1\n")) << text;
    auto at = [&](std::string_view s) { return text.find(s); };
    EXPECT_LT(at("── BROKEN (1) ──"), at("── UNKNOWN (1) ──"));
    EXPECT_LT(at("── UNKNOWN (1) ──"), at("── GONE (2) ──"));
    EXPECT_LT(at("── GONE (2) ──"), at("── UP (1) ──"));
    EXPECT_NE(at("  serving            a [retained] [unlisted]\n      a.example\n      nothing — it served\n"),
              std::string::npos)
        << text;
    EXPECT_NE(at("COULD NOT LOOK — no answer within 30s. This is not a pass"), std::string::npos);
    // The revoked row is GONE but not offered; the bare 404 is.
    EXPECT_NE(at("\n1 row(s) are proven dead and can be reclaimed"), std::string::npos);
    EXPECT_NE(at("  tarn tunnel revoke tl-c-1\n"), std::string::npos);
    EXPECT_EQ(at("tarn tunnel revoke tl-e-1"), std::string::npos);
    EXPECT_NE(at("⚠ Rows under UNKNOWN were NOT measured"), std::string::npos);

    Json j = doctor_json(rs, 3);
    EXPECT_EQ(j["probed"], 5);
    EXPECT_EQ(j["retiredSkipped"], 3);
    EXPECT_EQ(j["exitCode"], 1);
    EXPECT_EQ(j["tunnels"][0]["unlisted"], true);
    EXPECT_EQ(j["tunnels"][0]["health"], "UP");
    EXPECT_EQ(j["tunnels"][2]["reclaimable"], true);
    EXPECT_EQ(j["tunnels"][3]["verdict"], "revoked");
    EXPECT_EQ(j["tunnels"][3]["reclaimable"], false);
}

TEST(TunnelDoctor, RowWithoutHostIsReachedUnderThePublicDomain) {
    ProbeTarget t = probe_target(Json::parse(R"({"tunnel_id":"tl-x-1","name":"x","pinned":true})"));
    EXPECT_EQ(t.host, "tl-x-1.tunnels.vexil.dev");
    EXPECT_TRUE(t.retained);
    EXPECT_EQ(probe_target(Json::parse(R"({"tunnel_id":"tl-x-1","host":"h.example","pinned":"yes"})")).host,
              "h.example");
}

TEST(TunnelDoctor, AtMostSixteenProbesRunAndEachEndLetsTheNextStart) {
    std::mutex m;
    int running = 0, most = 0, finished = 0;
    int finished_when_last_started = -1;
    ProbeFn probe = [&](ProbeTarget t) -> asio::awaitable<ProbeResult> {
        {
            std::lock_guard lock(m);
            most = std::max(most, ++running);
            if (t.name == "16") finished_when_last_started = finished;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        std::lock_guard lock(m);
        --running;
        ++finished;
        ProbeResult r;
        r.target = t;
        co_return r;
    };
    std::vector<ProbeTarget> targets;
    for (int i = 0; i < 17; ++i) targets.push_back({"", std::to_string(i), "h", false});
    auto results = test::run(probe_all(targets, 16, probe));
    EXPECT_EQ(results.size(), 17u);
    EXPECT_EQ(most, 16);
    EXPECT_GE(finished_when_last_started, 1);
}

}  // namespace
}  // namespace tarn::account
