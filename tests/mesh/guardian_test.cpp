// The boundary guardian's decisions (identity, policy by phase, redaction), its canonical JSON and
// digests, and the audit chain against the stand-in's log server: genesis, head recovery after a
// restart, and a failed append that keeps the head.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "mesh/federation/guardian.hpp"
#include "mesh_fixture.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;
using test::run;

// The defaults give caller "c1", user "u1" and no roles, so a table row spells out only what it
// varies. The expected audit record further down also relies on these values.
BoundaryCall call_of(std::string method, std::string caller = "c1", std::string user = "u1",
                     std::vector<std::string> roles = {}) {
    return BoundaryCall{.service_id = "svc", .method = std::move(method), .caller = std::move(caller),
                        .user = std::move(user), .roles = std::move(roles)};
}

// An entry with a prefix is compared with one field only: "user:" with the user, "role:" with each
// role, "from:" with the caller. An entry without a prefix is compared with the user, exactly and
// with case. An empty list admits nobody; only "*" admits everyone. So a user who is literally
// named "role:admin" does not pass the entry "role:admin", because that entry looks at the roles,
// and this call has none.
TEST(Guardian, IdentityAllowList) {
    struct Case {
        std::vector<std::string> allow;
        BoundaryCall call;
        bool allowed;
    } cases[] = {
        {{"*"}, call_of("m"), true},
        {{}, call_of("m"), false},
        {{"user:u1"}, call_of("m"), true},
        {{"user:u1"}, boundary_call_from(MeshIncomingCall{.cid = "x", .service_id = "svc"}), false},  // anonymous
        {{"u1"}, call_of("m"), true},
        {{"U1"}, call_of("m"), false},
        {{"role:admin"}, call_of("m", "c1", "u9", {"viewer", "admin"}), true},
        {{"role:admin"}, call_of("m", "c1", "role:admin"), false},
        {{"from:c1"}, call_of("m"), true},
        {{"from:c2", "user:u2"}, call_of("m"), false},
        // A prefixed entry never falls back to a bare user comparison.
        {{"from:u1"}, call_of("m", "c1", "u1"), false},
    };
    for (const auto& c : cases) {
        // The empty list needs its own label, since reading element 0 of an empty vector is
        // undefined.
        EXPECT_EQ(guardian_identity_allowed(c.allow, c.call), c.allowed)
            << (c.allow.empty() ? "<empty>" : c.allow[0]) << " / " << c.call.user;
    }
}

TEST(Guardian, PolicyPatternsAndPhases) {
    // The third rule names neither phase nor method: it counts as a "pre" rule and applies to any
    // method. Rules without a reason report "policy:" followed by their decision, as in
    // "policy:redact".
    auto rules = guardian_rules_parse(R"([
        {"phase": "post", "method": "secret", "decision": "redact"},
        {"method": "admin*", "decision": "deny", "reason": "no admin"},
        {"caller": "team/*", "decision": "require_approval"},
        {"phase": "", "method": "wipe", "caller": "*", "decision": "deny"}
    ])");
    // If a rule were dropped in parsing, the rows below would fail with misleading "no matching
    // rule" results, so the count is asserted first.
    ASSERT_EQ(rules.size(), 4u);
    struct Case {
        const char* method;
        const char* caller;
        const char* phase;
        const char* reason;
        BoundaryDecision decision;
    } cases[] = {
        {"secret", "c1", "post", "policy:redact", BoundaryDecision::redact},
        {"secret", "c1", "pre", "no matching rule", BoundaryDecision::allow},  // a post rule never decides pre
        {"admin", "c1", "pre", "no admin", BoundaryDecision::deny},             // the word alone matches
        {"adminDrop", "c1", "pre", "no admin", BoundaryDecision::deny},
        {"admin", "c1", "post", "no matching rule", BoundaryDecision::allow},   // nor a pre rule post
        {"echo", "team/a", "pre", "policy:require_approval", BoundaryDecision::require_approval},
        {"echo", "team", "pre", "no matching rule", BoundaryDecision::allow},    // the bare prefix is no match
        {"echo", "teamx/a", "pre", "no matching rule", BoundaryDecision::allow},
        {"wipe", "unknown", "pre", "policy:deny", BoundaryDecision::deny},      // empty phase counts as pre
    };
    for (const auto& c : cases) {
        auto v = guardian_policy_match(rules, call_of(c.method, c.caller), c.phase);
        EXPECT_EQ(v.reason, c.reason) << c.method << " " << c.caller << " " << c.phase;
        EXPECT_EQ(v.decision, c.decision) << c.method << " " << c.caller << " " << c.phase;
    }
    // The star also matches an empty method name.
    auto any = guardian_rules_parse(R"([{"method": "*", "decision": "allow", "reason": "all"}])");
    EXPECT_EQ(guardian_policy_match(any, call_of(""), "pre").reason, "all");
}

TEST(Guardian, RulesParseSkipsWhatItCannotUse) {
    // Empty text, a single object instead of an array, and text that is not JSON each give an
    // empty rule list rather than an error. With no rules, the policy step allows the call.
    EXPECT_TRUE(guardian_rules_parse("").empty());
    EXPECT_TRUE(guardian_rules_parse(R"({"decision": "deny"})").empty());
    EXPECT_TRUE(guardian_rules_parse("not json").empty());
    ::testing::internal::CaptureStderr();
    // Only the last of the four elements has a usable decision. Its phase 3 falls back to "pre",
    // and its method list is treated as absent, which widens the rule: it now denies every method
    // rather than being skipped.
    auto rules = guardian_rules_parse(
        R"(["deny", {"decision": "block"}, {"decision": 1}, {"decision": "deny", "phase": 3, "method": ["x"]}])");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].phase, "pre");  // members of another type count as absent
    EXPECT_FALSE(rules[0].method);
    // The skipped element is printed as JSON, so the plain string appears with its quotes.
    EXPECT_NE(err.find("[federation] skipping policy rule with missing/invalid decision: \"deny\"\n"), std::string::npos);
    EXPECT_NE(err.find("invalid decision: {\"decision\":\"block\"}"), std::string::npos);
}

TEST(Guardian, RedactTopLevelObjectMembersOnly) {
    // The name "absent" occurs in no input, which shows that a listed name without a matching
    // member is simply passed over.
    const std::vector<std::string> list{"token", "absent"};
    // `removed` is true only if a member was really taken out. In the second row "token" sits
    // inside "inner" and stays; in the third it sits in an object within an array and stays as
    // well. The string "token" is a value, not a member name, so it is left alone too.
    struct Case {
        std::vector<std::string> list;
        Json in;
        Json out;
        bool removed;
    } cases[] = {
        {list, {{"ok", 1}, {"token", "t"}}, {{"ok", 1}}, true},
        {list, {{"ok", 1}, {"inner", {{"token", "t"}}}}, {{"ok", 1}, {"inner", {{"token", "t"}}}}, false},
        {list, Json::array({Json{{"token", "t"}}}), Json::array({Json{{"token", "t"}}}), false},
        {list, "token", "token", false},
        {list, nullptr, nullptr, false},
        {{}, {{"token", "t"}}, {{"token", "t"}}, false},
    };
    for (const auto& c : cases) {
        auto [out, removed] = guardian_redact(c.list, c.in);
        EXPECT_EQ(out, c.out) << c.in.dump();
        EXPECT_EQ(removed, c.removed) << c.in.dump();
    }
}

TEST(Guardian, CanonicalJsonAndDigests) {
    // The members are added out of order, at the top and inside the array, because the canonical
    // form must sort names at every depth. Sorting goes by byte, so "B" comes before "a". Array
    // elements keep their places, the newline is escaped, and the é is written as it is.
    Json reversed = Json::object();
    reversed["z"] = 1;
    reversed["b"] = Json::array({Json{{"y", nullptr}, {"x", true}}, 2.5, "é\n"});
    reversed["a"] = "q\"";
    reversed["B"] = -3;
    reversed["\xc3\xa9"] = 0;  // a non-ASCII name sorts after every ASCII one
    EXPECT_EQ(canonical_json(reversed),
              "{\"B\":-3,\"a\":\"q\\\"\",\"b\":[{\"x\":true,\"y\":null},2.5,\"é\\n\"],\"z\":1,\"\xc3\xa9\":0}");
    // The same members inserted in another order must give the same digest; otherwise two equal
    // objects built along different paths would not compare equal.
    Json forward = Json::object();
    for (const char* k : {"\xc3\xa9", "B", "a", "b", "z"}) forward[k] = reversed[k];
    EXPECT_EQ(json_digest(forward), json_digest(reversed));
    EXPECT_EQ(json_digest(Json::object()), sha256_lower_hex("{}"));

    // The hash covers the previous hash as hex text followed directly by the canonical record,
    // with no separator. The first entry uses an empty previous hash, so only its record is
    // hashed. "caller" moves ahead of "v" although it was added second.
    Json record = {{"v", 1}, {"caller", "c1"}};
    EXPECT_EQ(audit_chain_hash("", record), sha256_lower_hex(R"({"caller":"c1","v":1})"));
    EXPECT_EQ(audit_chain_hash("ab", record), sha256_lower_hex(R"(ab{"caller":"c1","v":1})"));

    // The digest covers the method and arguments only. Service and caller are left out, and kwargs
    // that were never set still appear, as null.
    MeshIncomingCall call{.cid = "x", .service_id = "svc", .method = "echo", .args = Json::array({1})};
    EXPECT_EQ(guardian_args_digest(call), sha256_lower_hex(R"({"args":[1],"kwargs":null,"method":"echo"})"));
}

// The audit log's entries as the stand-in stores them: their parsed bodies.
std::vector<Json> audit_bodies(const test::Standin& s, const std::string& log) {
    std::vector<Json> out;
    Json listing = testing::control(s, "GET", "/_standin/logs/ws1/" + log);
    for (const Json& e : listing["entries"]) {
        EXPECT_EQ(e["enc"], "governance-audit-v1");
        auto bytes = base64_decode(e["bytes"].get<std::string>());
        out.push_back(json_parse(std::string(bytes->begin(), bytes->end())).value());
    }
    return out;
}

struct AuditFixture {
    test::TempDir home;
    test::ScopedEnv home_env{"TARN_HOME", home.path().string()};
    test::Standin s;
    BoundaryGuardian g{.enabled = true, .audit_target = "ws1/audit"};

    // The second value is the local workspace, used when the audit target names none: "audit" then
    // means default/audit.
    AuditConnection conn() const { return {fmt::format("ws://127.0.0.1:{}", s.port()), "default", std::nullopt, 5s}; }
    // On failure the chain is left empty instead of an error being raised. Call this before
    // `record`, which writes nothing without a chain.
    void open() { g.chain = run(audit_chain_open(g, conn(), std::make_shared<Notify>())); }
    // Everything except the disposition is fixed, so entries can be told apart by that field.
    void record(const char* disposition) {
        BoundaryVerdict verdict{"r", BoundaryDecision::allow};
        run(guardian_audit_record(g, call_of("echo"), verdict, "pre", disposition, "d", std::nullopt));
    }
};

// Four records are attempted and three reach the log: delivered, blocked and redacted.
TEST(GuardianAudit, ChainsRecoversHeadAndHoldsItOverAFailedAppend) {
    AuditFixture f;
    ::testing::internal::CaptureStderr();
    f.open();
    ASSERT_TRUE(f.g.chain);
    f.record("delivered");
    f.record("blocked");
    // A restart reads the head back from the last entry.
    f.g.chain.reset();
    // The chain object was dropped, so the head can now come only from the log itself.
    f.open();
    ASSERT_TRUE(f.g.chain);
    f.s.set_switch("logs_refuse_appends", Json{{"ws1/audit", 1}});
    // The refused append must leave the head where "blocked" put it. "redacted" then links to
    // "blocked" and the log has no gap. Had the head moved on, the next entry would point to a
    // hash that is in no stored entry.
    f.record("refused");
    f.record("redacted");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[federation] audit-Log ws1/audit open (chain head: genesis)"), std::string::npos) << err;
    EXPECT_NE(err.find("[federation] audit append failed (append failed: injected append failure); chain head held for retry"),
              std::string::npos)
        << err;

    auto bodies = audit_bodies(f.s, "audit");
    ASSERT_EQ(bodies.size(), 3u);
    // The chain is recomputed here independently of the guardian. heads[0] is the empty start and
    // heads[n] the hash after n entries, so the three entries end with four heads.
    std::vector<std::string> heads{""};
    for (const Json& b : bodies) {
        EXPECT_EQ(b["prev_hash"], heads.back());
        heads.push_back(audit_chain_hash(heads.back(), b["record"]));
    }
    const std::string head = heads.back();
    EXPECT_EQ(bodies[2]["record"]["result_disposition"], "redacted");
    // heads[2] is the hash after "blocked", the last entry at the time of the second open. The log
    // line shows only its end: the digest has 64 hex digits, and cutting at 56 leaves the last 8.
    EXPECT_NE(err.find("open (chain head: …" + heads[2].substr(56) + ")"), std::string::npos) << err;
    EXPECT_EQ(f.g.chain->head, head);
    // The time differs on each run, so it is copied from the stored record. Comparing the dumps
    // also fixes the order in which members are written, which the hash does not cover because it
    // sorts them.
    EXPECT_EQ(bodies[0]["record"].dump(),
              Json({{"v", 1}, {"ts", bodies[0]["record"]["ts"]}, {"caller", "c1"}, {"user", "u1"}, {"service_id", "svc"},
                    {"method", "echo"}, {"args_digest", "d"}, {"phase", "pre"}, {"decision", "allow"}, {"reason", "r"},
                    {"result_disposition", "delivered"}})
                  .dump());
}

// `prev` is taken as given and not checked, so a row can build a forged link as easily as a
// correct one. Passing nullopt for `enc` gives an entry that carries none.
LogEntry audit_entry(uint64_t seq, const Json& record, const std::string& prev,
                     std::optional<std::string> enc = "governance-audit-v1") {
    return LogEntry{.seq = seq, .enc = std::move(enc), .body = Json{{"record", record}, {"prev_hash", prev}}.dump()};
}

TEST(GuardianAudit, VerifyTheLastLink) {
    const Json r1{{"v", 1}, {"caller", "c1"}}, r2{{"v", 1}, {"caller", "c2"}};
    // h1 is both the head after r1 and the prev_hash a genuine second entry must carry; h2 is the
    // head after both.
    const std::string h1 = audit_chain_hash("", r1), h2 = audit_chain_hash(h1, r2);
    const LogEntry e1 = audit_entry(1, r1, "");
    // In the third row the first entry hashes to h1, the second one's prev_hash equals it, and the
    // result is the hash of h1 plus r2, which is h2. An empty log is valid and gives the empty
    // head. `seq` and `why` are compared only where `head` is none.
    struct Case {
        std::vector<LogEntry> entries;
        std::optional<std::string> head;  // none: broken at `seq` for `why`
        uint64_t seq;
        std::string why;
    } cases[] = {
        {{}, "", 0, ""},
        {{e1}, h1, 0, ""},
        {{e1, audit_entry(2, r2, h1)}, h2, 0, ""},
        {{e1, LogEntry{.seq = 2, .enc = "governance-audit-v1", .body = "not json"}}, std::nullopt, 2,
         "its body is not an audit entry (a record and a prev_hash)"},
        {{e1, audit_entry(2, r2, h1, "other")}, std::nullopt, 2, "its enc is 'other', not 'governance-audit-v1'"},
        {{e1, audit_entry(2, r2, h1, std::nullopt)}, std::nullopt, 2, "it carries no enc, not 'governance-audit-v1'"},
        // Forged: well formed, but chained to a head the log never had, or starting afresh.
        {{e1, audit_entry(2, r2, std::string(64, 'a'))}, std::nullopt, 2, "its prev_hash does not link to seq 1"},
        {{e1, audit_entry(2, r2, "")}, std::nullopt, 2, "its prev_hash does not link to seq 1"},
        {{audit_entry(4, r1, h1)}, std::nullopt, 4, "it is the first entry, yet its prev_hash is not empty"},
        {{LogEntry{.seq = 1, .body = "junk"}, audit_entry(2, r2, h1)}, std::nullopt, 2,
         "the entry before it, seq 1, is not an audit entry"},
    };
    for (const Case& c : cases) {
        auto got = audit_chain_verify(c.entries);
        if (c.head) {
            ASSERT_TRUE(got) << got.error().why;
            EXPECT_EQ(*got, *c.head) << c.entries.size();
        } else {
            // The break is reported at the last entry even when the one before it is at fault: in
            // the final row the junk is seq 1, but the result says 2 and names seq 1 in the
            // reason.
            ASSERT_FALSE(got) << c.why;
            EXPECT_EQ(got.error().seq, c.seq) << c.why;
            EXPECT_EQ(got.error().why, c.why);
        }
    }
}

// A log whose last entry is forged is left alone: no chain, nothing appended, and the break is
// said and kept for `tarn federate status`.
TEST(GuardianAudit, ABrokenChainIsNotExtended) {
    AuditFixture f;
    f.g.audit_target = "audit";  // no workspace: the local one
    auto planted = [](const char* body) { return Json{{"body", body}, {"enc", "governance-audit-v1"}}; };
    testing::control(f.s, "POST", "/_standin/logs/default/audit",
                     {{"entries", Json::array({planted(R"({"record":{},"prev_hash":""})"),
                                               planted(R"({"record":{},"prev_hash":"x"})")})}});
    ::testing::internal::CaptureStderr();
    f.open();
    // With no chain this must write nothing, which the count of 2 entries below confirms.
    f.record("delivered");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.g.chain);
    EXPECT_NE(err.find("[federation] audit chain of default/audit is broken at seq 2 (its prev_hash does not link to "
                       "seq 1); it is not extended"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("open (chain head"), std::string::npos) << err;
    EXPECT_EQ(testing::control(f.s, "GET", "/_standin/logs/default/audit")["entries"].size(), 2u);
    // The status call is given neither the guardian nor a connection, so the break must have been
    // kept somewhere outside the empty chain.
    const FederateStatus status = federate_status();
    EXPECT_TRUE(status.broken);
    EXPECT_NE(status.text.find("audit chain of default/audit is BROKEN at seq 2 (its prev_hash does not link to "
                               "seq 1)"),
              std::string::npos)
        << status.text;

    // Unreachable: said, and no chain; recording is then a no-op.
    f.g.chain.reset();
    // Nothing is expected to answer at this address, and the 2s limit bounds the wait. The warning
    // quotes the target as configured, 'audit', without the workspace.
    AuditConnection dead{"ws://127.0.0.1:1", "default", std::nullopt, 2s};
    ::testing::internal::CaptureStderr();
    f.g.chain = run(audit_chain_open(f.g, dead, std::make_shared<Notify>()));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.g.chain);
    EXPECT_NE(err.find("[federation] WARNING: audit-Log 'audit' unavailable ("), std::string::npos) << err;
    f.record("delivered");
}

}  // namespace
}  // namespace tarn::mesh
