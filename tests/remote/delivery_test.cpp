// A turn sent through the stand-in's relay to a fake host: what became of the relay's replies and
// the host's answers decides the outcome, and whether the text is also left as a letter.
#include <gtest/gtest.h>

#include "mesh_fixture.hpp"
#include "remote/delivery.hpp"
#include "support/testing.hpp"

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;
using testing_mesh::MeshFixture;

// Serves both as the error the fake host answers with and as the report expected back. It is
// spliced unescaped into a JSON string in the script, so it must hold no double quote, backslash
// or line break.
constexpr const char* kLatched =
    "s1 is under an EMERGENCY STOP and will not take this message: halt. Nothing was stored and nothing will run. "
    "Release it deliberately with `tarn session unlock s1`, then send again — the conversation is intact.";

// The session methods the client called on the host, in order.
std::vector<std::string> session_methods(MeshFixture& f) {
    // Posts count whether or not the relay passed them on: a send refused with 502 is listed like
    // any other, so the result shows attempts, not arrivals.
    std::vector<std::string> out;
    for (const Json& p : f.posts()) {
        // A post with no text is read as null, and one that is not JSON gives a discarded value
        // instead of throwing; both then fail the array test below and are skipped.
        const Json body = Json::parse(p.value("text", "null"), nullptr, false);
        if (body.is_array() && body.size() == 3 && body[1].is_string()) out.push_back(body[1].get<std::string>());
    }
    return out;
}

TEST(DeliverTurnOrLetter, WhatCameBackDecidesTheOutcomeAndTheLetter) {
    test::TempDir home;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    test::ScopedEnv outside("TARNKIT_SESSION_ID", std::nullopt);
    // A bare object member without braces, so that each script can append it after its sendMessage
    // answers.
    const std::string letter_ok = R"("sessionRPC:sendInboxMessage":[{"result":{"messageId":"L1","delivery":"queued"}}])";
    const std::string stored = R"({"result":{"seq":1,"delivered":true}})";
    struct Case {
        const char* what;
        Json switches;
        // JSON text giving, for each host method, the list of answers lined up for it.
        std::string script;
        DeliveryOutcome::Kind kind;
        std::vector<std::string> methods;
        const char* line;  // a part of the report
    };
    // One send plus a retry after each of the three pauses in SendTimings below makes four.
    const std::vector<std::string> four(4, "sendMessage");
    auto plus_letter = [&] {
        auto m = four;
        m.push_back("sendInboxMessage");
        return m;
    };
    // The letter depends on whether a copy may have reached the host. Four 502s mean none did, so
    // a letter follows; two 502s and then two lost replies mean one might have, so none is left.
    // An explicit delivered:false settles the doubt from an earlier hang, and the letter is sent
    // again.
    const Case cases[] = {
        {"every copy forwarded, every reply lost",
         {{"services_lose_reply", Json::array({"sessionRPC:sendMessage"})}},
         R"({"sessionRPC:sendMessage":[)" + stored + "]," + letter_ok + "}", DeliveryOutcome::recorded, four,
         "recorded for s1 — delivery UNKNOWN — this turn was handed to that machine and its reply never came back "
         "(HTTP 504: timeout: no reply within 60s), so it MAY have arrived and may already be answered. NO mailbox "
         "copy was made: one would arrive as a SECOND turn on top of a copy that did get through. Do NOT re-send — "
         "check `tarn session messages s1` to see whether it is there."},
        {"refused by the relay before it forwarded anything",
         {{"services_call_status", {{"tarnkit-machine-b", {502, 502, 502, 502}}}}},
         R"({"sessionRPC:sendMessage":[)" + stored + "]," + letter_ok + "}", DeliveryOutcome::queued, plus_letter(),
         "QUEUED for s1 — not delivered yet. HTTP 502: status 502 from the stand-in, so after 4 attempts"},
        {"not forwarded at first, then forwarded and lost",
         {{"services_call_status", {{"tarnkit-machine-b", {502, 502}}}},
          {"services_lose_reply", Json::array({"sessionRPC:sendMessage"})}},
         R"({"sessionRPC:sendMessage":[)" + stored + "]," + letter_ok + "}", DeliveryOutcome::recorded, four,
         "recorded for s1 — delivery UNKNOWN"},
        // The host's later answer under the same key speaks for the copy whose reply was lost.
        {"a lost reply, then the host says it could not take it",
         {{"services_call_timeout", 0.3}},
         R"({"sessionRPC:sendMessage":["hang",{"result":{"delivered":false,"final":false,"reason":"busy"}}],)" +
             letter_ok + "}",
         DeliveryOutcome::queued, plus_letter(), "QUEUED for s1 — not delivered yet. session s1: the message was NOT"},
        {"a latched session",
         Json::object(),
         R"({"sessionRPC:sendMessage":[{"error":")" + std::string(kLatched) + R"("}],)" + letter_ok + "}",
         DeliveryOutcome::unreachable, {"sendMessage"}, kLatched},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps one case's posts and switches out of the next.
        MeshFixture f;
        for (const auto& [name, value] : c.switches.items()) f.standin.set_switch(name, value);
        auto b = f.fake({"b"}, c.script);
        // gtest allows one stderr capture at a time, so it is ended right after the send, before
        // any check.
        testing::internal::CaptureStderr();
        const DeliveryOutcome o = test::run(
            deliver_turn_or_letter(f.creds, "ws-1", "tarnkit-machine-b", "s1", "hello", SendTimings{{10ms, 10ms, 10ms}}));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.kind, c.kind) << c.what;
        // The stored answer carries seq 1, but no case lets that reply through, so the outcome
        // must keep 0.
        EXPECT_EQ(o.seq, 0u) << c.what;
        EXPECT_EQ(session_methods(f), c.methods) << c.what;
        const std::string line = describe_delivery(o, "s1");
        EXPECT_NE(line.find(c.line), std::string::npos) << c.what << "\n" << line;
        if (c.kind == DeliveryOutcome::unreachable) {
            EXPECT_EQ(line, kLatched);  // the host's words alone
        }
        // This checks both directions: the four-send cases, with or without a letter, must mention
        // a failed landing on stderr, while the latched case, with its single call, must not.
        EXPECT_EQ(err.find("did not land") == std::string::npos, c.methods.size() == 1) << c.what << "\n" << err;
    }
}

}  // namespace
}  // namespace tarn::remote
