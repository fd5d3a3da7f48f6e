// The guardian client against the guardian stand-in: which service and credential a channel
// resolves to, verdicts that never fail (unreachable or not understood is an unavailable deny),
// one retry for a verdict and three attempts for a compile, and the channel-side operations that
// keep a contract and its compiled policy in step.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "channel/review/guardian.hpp"
#include "channel/verbs/ops.hpp"
#include "foundation/secrets.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::ScopedEnv;
using test::TempDir;

// A state directory of its own and a clean guardian environment for each test.
struct GuardianEnv {
    TempDir home;
    ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ScopedEnv url{"TARNKIT_GUARDIAN_URL", std::nullopt};
    ScopedEnv token{"TARNKIT_GUARDIAN_TOKEN", std::nullopt};
    ScopedEnv console{"TARNKIT_CONSOLE_URL", std::nullopt};
};

// A channel armed with a contract, its guardian pinned at `url` when given.
Json channel(const std::optional<std::string>& url = std::nullopt, const Json& extra = Json::object()) {
    Json r = chan_new_record("door", "", "s1", 1);
    chan_set_guardian_contract(r, "only arithmetic", true);
    if (url) {
        Json svc = Json{{"url", *url}};
        svc.update(extra);
        r["guardian"]["service"] = svc;
    }
    return r;
}

struct GuardianStandin {
    test::Standin s{{"--routes", "guardian"}};

    std::vector<Json> requests(std::string_view path) {
        std::vector<Json> out;
        for (const Json& e : s.journal())
            if (json_str(e, "path") == path) out.push_back(e);
        return out;
    }
};

std::optional<std::string> header(const Json& entry, std::string_view name) {
    for (const Json& h : entry["headers"])
        if (to_lower_ascii(h[0].get<std::string>()) == name) return h[1].get<std::string>();
    return std::nullopt;
}

GuardianDecision decide(const GuardianService& svc, std::string message = "hello") {
    Json request = guardian_pre_request(Json::object(), J(R"({"questions":[{"key":"q1"},{"key":"q2"}]})"), message);
    return test::run(guardian_decide(request, svc, "pre"));
}

TEST(GuardianService, TimeOutsClampAndAuthReferencesResolve) {
    GuardianEnv env;
    struct Case {
        const char* timeout;
        uint64_t want;
    };
    for (const Case& c : {Case{"0", 1}, Case{"45000", 30000}, Case{"\"x\"", 15000}, Case{"-5", 15000},
                          Case{"1.5", 15000}, Case{"2500", 2500}}) {
        auto svc = guardian_service_of(channel("https://g.example", J(fmt::format(R"({{"timeout_ms":{}}})", c.timeout).c_str())));
        ASSERT_TRUE(svc) << c.timeout;
        EXPECT_EQ(svc->timeout_ms, c.want) << c.timeout;
        EXPECT_TRUE(svc->pinned);
        EXPECT_FALSE(svc->token);
    }

    ASSERT_TRUE(secret_write(env.home.path(), "gk", "  sekrit  "));
    ScopedEnv var("GUARD_TOK", " from-env ");
    struct Ref {
        const char* auth;
        std::string want;  // the token, or the error
        bool ok;
    };
    for (const Ref& r : {Ref{" env:// GUARD_TOK ", "from-env", true}, Ref{"secret://gk", "sekrit", true},
                         Ref{"env://", "guardian.service.auth is 'env://' with no variable name", false},
                         Ref{"env://NOPE_UNSET", "guardian.service.auth names NOPE_UNSET, which is unset in this environment",
                             false},
                         Ref{"secret://../x", "guardian.service.auth names an unusable secret '../x'", false},
                         Ref{"secret://a\\b", "guardian.service.auth names an unusable secret 'a\\b'", false},
                         Ref{"tok-literal", "guardian.service.auth must be secret://name or env://VAR, got 'tok-literal'",
                             false}}) {
        auto svc = guardian_service_of(channel("https://g.example", Json{{"auth", r.auth}}));
        ASSERT_EQ(svc.has_value(), r.ok) << r.auth;
        if (r.ok) EXPECT_EQ(svc->token, r.want);
        else EXPECT_EQ(svc.error().message, r.want);
    }
    auto missing = guardian_service_of(channel("https://g.example", Json{{"auth", "secret://none"}}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("guardian.service.auth names secret 'none' (")) << missing.error().message;
    auto no_url = guardian_service_of(channel("  "));
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().message, "guardian.service is pinned on this channel but has no url");
}

TEST(GuardianService, TheResolutionOrder) {
    GuardianEnv env;
    const fs::path list = env.home.path() / "providers.json";
    const Json unpinned = channel();

    // Nothing configured: the platform guardian's address is a setting, never a built-in one.
    EXPECT_FALSE(guardian_service_of(unpinned));
    {
        ScopedEnv console("TARNKIT_CONSOLE_URL", "https://console.example/");
        test::write_file(env.home.path() / "credentials.json", R"({"server":"https://s.example","token":"login-tok"})");
        auto svc = guardian_service_of(unpinned);
        ASSERT_TRUE(svc);
        EXPECT_EQ(svc->url, "https://console.example/guardian");
        EXPECT_EQ(svc->token, "login-tok");
        ASSERT_TRUE(secret_write(env.home.path(), "guardian-token", "secret-tok"));
        EXPECT_EQ(guardian_service_of(unpinned)->token, "secret-tok");
        ASSERT_TRUE(secret_remove(env.home.path(), "guardian-token"));
    }

    // The first guardian provider decides alone; one without a url fails naming it.
    test::write_file(list, R"({"providers":[{"label":"ai","url":"https://ai.example","capabilities":["chat"]},
        {"label":"first","url":" ","capabilities":["guardian"]},
        {"label":"second","url":"https://second.example","capabilities":["guardian"]}]})");
    auto first = guardian_service_of(unpinned);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, list.string() + " lists a guardian provider 'first' with no url");
    test::write_file(list, R"({"providers":[7,{"url":"https://p.example","timeout_ms":0,"capabilities":[1,"guardian"]}]})");
    auto provider = guardian_service_of(unpinned);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->url, "https://p.example");
    EXPECT_EQ(provider->timeout_ms, 1u);
    EXPECT_FALSE(provider->pinned);

    // The environment comes before the providers; a pinned service before both.
    ScopedEnv url("TARNKIT_GUARDIAN_URL", " https://env.example ");
    ScopedEnv token("TARNKIT_GUARDIAN_TOKEN", "env-tok");
    EXPECT_EQ(guardian_service_of(unpinned)->url, "https://env.example");
    EXPECT_EQ(guardian_service_of(unpinned)->token, "env-tok");
    auto pinned = guardian_service_of(channel("https://pin.example"));
    EXPECT_EQ(pinned->url, "https://pin.example");
    EXPECT_FALSE(pinned->token) << "a pinned service without auth sends no credential";

    // A broken list fails a pinned channel too rather than being bypassed.
    test::write_file(list, "{not json");
    auto broken = guardian_service_of(channel("https://pin.example"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("cannot parse the provider list " + list.string() + " ("));
    EXPECT_TRUE(broken.error().message.ends_with(") — refusing to silently use the platform guardian instead"));
}

TEST(GuardianDecide, VerdictsNeverFail) {
    GuardianEnv env;
    GuardianStandin g;
    ScopedEnv token("TARNKIT_GUARDIAN_TOKEN", "env-tok");
    GuardianService svc = *guardian_service_of(channel(g.s.url() + "//"));

    // Trailing slashes join with one; a pinned service without auth sends no credential.
    GuardianDecision d = decide(svc, "please DENYME");
    EXPECT_FALSE(d.unavailable);
    EXPECT_EQ(d.band, GuardianDecision::Band::deny);
    EXPECT_EQ(d.firing, (std::vector<std::string>{"q1", "q-unknown"}));
    EXPECT_EQ(d.vouched_firing, (std::vector<std::string>{"q1"}));
    EXPECT_EQ(d.phase, "pre");
    EXPECT_EQ(d.latency_ms, 7u);
    auto sent = g.requests("/v1/decide");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(header(sent[0], "authorization"));
    EXPECT_EQ(json_parse(sent[0]["text"].get<std::string>())->at("policy")["thresholds"],
              J(R"({"allow":0.8,"escalate":0.55,"block":0.2})"));

    // A 503 is tried once more after a pause; a 404 is final.
    g.s.reset();
    g.s.set_switch("guardian_503_once", true);
    d = decide(svc, "HOLDME");
    EXPECT_FALSE(d.unavailable);
    EXPECT_EQ(d.band, GuardianDecision::Band::escalate);
    EXPECT_EQ(g.requests("/v1/decide").size(), 2u);
    g.s.reset();
    g.s.set_switch("guardian_status", 404);
    d = decide(svc);
    EXPECT_TRUE(d.unavailable);
    EXPECT_EQ(d.reason, "guardian unavailable: HTTP 404: guardian says no");
    EXPECT_EQ(g.requests("/v1/decide").size(), 1u);
    g.s.set_switch("guardian_status", nullptr);

    // A band not understood, an answer that is not JSON and a guardian that cuts the line are all
    // an unavailable deny.
    g.s.set_switch("guardian_band", "ALLOW");
    d = decide(svc);
    EXPECT_TRUE(d.unavailable);
    EXPECT_EQ(d.band, GuardianDecision::Band::deny);
    EXPECT_EQ(d.reason, "guardian returned a band this connector does not understand (ALLOW)");
    g.s.set_switch("guardian_band", nullptr);
    g.s.set_switch("guardian_non_json", true);
    EXPECT_EQ(decide(svc).reason, "guardian returned a band this connector does not understand (absent)");
    g.s.set_switch("guardian_non_json", false);
    g.s.reset();
    g.s.set_switch("guardian_down", true);
    d = decide(svc);
    EXPECT_TRUE(d.unavailable);
    EXPECT_TRUE(d.reason.starts_with("guardian unavailable: ")) << d.reason;
    EXPECT_EQ(g.requests("/v1/decide").size(), 2u);
    g.s.set_switch("guardian_down", false);

    // The service's own time-out bounds a request.
    g.s.set_switch("guardian_delay_ms", 10000);  // seconds past the time-out, however late its timer runs
    svc.timeout_ms = 100;
    EXPECT_EQ(decide(svc).reason, "guardian unavailable: guardian did not answer within 100ms");
}

TEST(GuardianDecide, ACredentialGoesOnlyWhereItIsSafe) {
    GuardianEnv env;
    GuardianStandin g;
    ScopedEnv token("GUARD_TOK", "tok-123");
    GuardianService svc = *guardian_service_of(channel(g.s.url(), Json{{"auth", "env://GUARD_TOK"}}));
    EXPECT_FALSE(decide(svc).unavailable);
    auto sent = g.requests("/v1/decide");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0], "authorization"), "Bearer tok-123");

    // Plain http to another host would carry the token in clear: refused, and the reason never
    // repeats the token.
    svc.url = "http://guardian.example";
    GuardianDecision d = decide(svc);
    EXPECT_TRUE(d.unavailable);
    EXPECT_EQ(d.reason.find("tok-123"), std::string::npos) << d.reason;
}

TEST(GuardianDecision, ParsingTakesDefaults) {
    GuardianDecision d = guardian_decision_parse(J(R"({"band":"allow"})"), "post");
    EXPECT_EQ(guardian_decision_to_json(d),
              J(R"({"band":"allow","p_allow":0.0,"p_block":1.0,"firing":[],"vouched_firing":[],
                    "reason":"no reason given","policy_hash":"","model":"","phase":"post","latency_ms":0,
                    "unavailable":false})"));
    d = guardian_decision_parse(J(R"({"band":"escalate","firing":["q1",7,"q9"],"latency_ms":-3,"p_allow":"x"})"),
                                "pre");
    EXPECT_EQ(d.firing, (std::vector<std::string>{"q1", "q9"}));
    EXPECT_EQ(d.latency_ms, 0u);
    EXPECT_EQ(d.p_allow, 0.0);
    EXPECT_EQ(guardian_decision_parse(J("[]"), "pre").reason,
              "guardian returned a band this connector does not understand (absent)");
    // A policy that is not an object travels unchanged.
    EXPECT_EQ(guardian_thresholds(J("[1]"), channel()), J("[1]"));
    EXPECT_EQ(released_bodies({J(R"({"body":"a"})"), J(R"({"body":3})"), J(R"({"body":"b"})")}),
              (std::vector<std::string>{"a", "b"}));
}

TEST(GuardianCompile, CompilesStoresAndRetries) {
    GuardianEnv env;
    GuardianStandin g;
    Json r = channel(g.s.url());
    EXPECT_FALSE(guardian_current_policy(r));
    auto out = test::run(guardian_compile(r, "we add numbers"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->compiled);
    EXPECT_EQ(out->compiled_by, "stand-in guardian");
    EXPECT_EQ(out->session_summary, "the session talks about sums");
    EXPECT_EQ(out->session_context_withheld, "");
    EXPECT_EQ(r["guardian"]["policy_for"], r["guardian"]["contract_hash"]);
    EXPECT_EQ(r["guardian"]["policy_hash"], "ph-1");
    EXPECT_EQ(r["guardian"]["policy_session_context"], true);
    EXPECT_EQ(*guardian_current_policy(r), r["guardian"]["policy"]);
    auto sent = g.requests("/v1/compile");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*json_parse(sent[0]["text"].get<std::string>()),
              J(R"({"contract":"only arithmetic","session":"we add numbers"})"));

    // A current policy asks nothing; a new contract makes it stale.
    auto again = test::run(guardian_compile(r, ""));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->compiled);
    EXPECT_EQ(g.requests("/v1/compile").size(), 1u);
    chan_set_guardian_contract(r, "only sums", true);
    EXPECT_FALSE(r["guardian"].contains("policy"));
    EXPECT_FALSE(guardian_current_policy(r));

    // A project channel gets no session context, and says why.
    g.s.reset();
    Json project = channel(g.s.url());
    project["session"] = "";
    auto withheld = test::run(guardian_compile(project, "we add numbers"));
    ASSERT_TRUE(withheld);
    EXPECT_TRUE(withheld->session_context_withheld.starts_with("this channel starts a NEW session for each caller"));
    EXPECT_FALSE(json_parse(g.requests("/v1/compile")[0]["text"].get<std::string>())->contains("session"));

    // Answers without a policy are retried; three of them fail, record untouched.
    g.s.reset();
    g.s.set_switch("guardian_no_policy", 3);
    Json before = r;
    auto none = test::run(guardian_compile(r, ""));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "the contract did not compile after 3 attempts: guardian returned no policy");
    EXPECT_EQ(g.requests("/v1/compile").size(), 3u);
    EXPECT_EQ(r, before);

    // A status below 500 ends the compile at once.
    g.s.reset();
    g.s.set_switch("guardian_status", 422);
    auto refused = test::run(guardian_compile(r, ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the contract did not compile: HTTP 422: guardian says no");
    EXPECT_EQ(g.requests("/v1/compile").size(), 1u);

    // A blank contract fails before any service is resolved.
    Json blank = channel("http://127.0.0.1:1");
    blank["guardian"]["contract"] = "   ";
    EXPECT_EQ(test::run(guardian_compile(blank, "")).error().message,
              "the guardian is enabled on this channel but it has no contract");
}

TEST(GuardianCompile, ASilentGuardianUsesTheThreeAttempts) {
    GuardianEnv env;
    GuardianStandin g;
    ScopedEnv deadline("TARN_REQUEST_TIMEOUT_SECS", "2");
    g.s.set_switch("guardian_silent", true);
    Json r = channel(g.s.url());
    auto out = test::run(guardian_compile(r, ""));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("the contract did not compile after 3 attempts: no reply within 2s"))
        << out.error().message;
    EXPECT_EQ(g.requests("/v1/compile").size(), 3u);
}

TEST(GuardianContract, ArmingAndSetters) {
    Json r = chan_new_record("door", "", "", 1);
    EXPECT_TRUE(guardian_enabled_after_contract(r, "first words"));
    EXPECT_FALSE(guardian_enabled_after_contract(r, "  "));
    chan_set_guardian_contract(r, "  first words  ", false);
    EXPECT_EQ(r["guardian"]["contract"], "first words");
    EXPECT_EQ(r["guardian"]["contract_hash"], chan_contract_hash("first words"));
    EXPECT_EQ(r["guardian"]["thresholds"], J(R"({"allow":0.8,"escalate":0.55})"));
    EXPECT_EQ(r["guardian"]["on_block"], "deny");
    // A channel switched off keeps its state when its contract is replaced.
    EXPECT_FALSE(guardian_enabled_after_contract(r, "other words"));
    r["guardian"]["enabled"] = true;
    EXPECT_TRUE(guardian_enabled_after_contract(r, "other words"));

    // Storing a policy writes nothing into a guardian that is not an object.
    Json bare = Json::object();
    bare["guardian"] = "off";
    guardian_store_policy(bare, J("{}"), "h", "by", "");
    EXPECT_EQ(bare["guardian"], "off");
}

}  // namespace
}  // namespace tarn::channel
