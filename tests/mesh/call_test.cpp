// Calls between two clients through the stand-in's relay: plain and sealed end to end, the
// callee's answers, the device-key rules of the caller, and the reader's answers to sealed calls it
// cannot open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <thread>

#include "base/jsonfast.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "mesh/link/call.hpp"
#include "mesh/link/frame.hpp"
#include "mesh_fixture.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::run;

// A callee: its client, its inbound queue, and a thread that answers every call with `answer`.
struct Callee {
    InboundQueuePtr inbound = std::make_shared<InboundQueue>(runtime().io(), 8);
    MeshClientPtr client;
    std::vector<MeshIncomingCall> seen;
    std::mutex mu;

    Callee(const test::Standin& s, const Json& service) {
        client = connect_or_throw(mesh_url(s), 10s, std::make_shared<LinkEnded>(), inbound);
        auto r = run(mesh_register(client, service));
        if (!r) throw std::runtime_error(r.error().message);
    }

    // Takes one call and answers it with (ok, result, message).
    MeshIncomingCall serve_one(bool ok, Json result, std::optional<std::string> message) {
        auto call = run([this]() -> asio::awaitable<MeshIncomingCall> {
            co_return co_await inbound->async_receive(asio::use_awaitable);
        }());
        auto r = run(mesh_reply(client, call.cid, ok, std::move(result), std::move(message)));
        if (!r) throw std::runtime_error(r.error().message);
        return call;
    }
};

// Makes `call` from another thread while `b` answers it with ok and `result`; the call's outcome,
// and in `seen` the call as the callee's owner received it.
Result<Json> served(Callee& b, const std::function<Result<Json>()>& call, Json result,
                    MeshIncomingCall* seen = nullptr) {
    Result<Json> got = fail("not run");
    std::thread t([&] { got = call(); });
    auto c = b.serve_one(true, std::move(result), std::nullopt);
    t.join();
    if (seen) *seen = std::move(c);
    return got;
}

// Hands the callee a crafted binary call and waits for the binary answer it sends back.
std::optional<MeshFrame> answer_to_crafted(test::Standin& s, const Callee& b, const Json& header,
                                           const std::string& body) {
    s.reset();
    send_to_client(s, {{"client", b.client->client_id}, {"b64", base64_encode(as_bytes(mesh_binary_frame(header, body)))}});
    std::optional<MeshFrame> answer;
    eventually([&] {
        for (auto& f : ws_frames(s))
            if (f.dir == "in" && f.type == "binary") answer = meshframe_decode(f.data);
        return answer.has_value();
    });
    return answer;
}

// Every frame's payload as the stand-in saw it, to check what crossed in the clear.
std::string everything_on_the_wire(test::Standin& s) {
    std::string all;
    for (auto& f : ws_frames(s)) all += f.data + "\n";
    return all;
}

// A call frame read straight into its record gives what reading the frame as a value and taking
// the record from it gives; the texts it leaves to that reading say so.
TEST(MeshCall, ACallFrameReadFromItsTextIsTheRecordOfItsValue) {
    const std::string_view same[] = {
        R"({"type":"call","cid":"x1","service_id":"svc","method":"m","args":[1,{"a":[2]}],"kwargs":{"k":"v"},)"
        R"("from":"c9","ws":"ws-1","user":"ana","roles":["owner",3,"dev"],"orgs":["o1"],"extra":{"x":[1,2]}})",
        R"( { "type" : "call" , "cid" : 7, "service_id" : null, "method" : "\u00e9\n", "args" : "a", "roles" : "r",)"
        R"( "orgs" : {}, "kwargs" : [1] } )",
        R"({"type":"call"})",
        R"({"type":"call","user":"","ws":"","from":[],"orgs":[]})",
        R"({"method":"m","type":"call","args":{},"ignored":"x","ignored":"y"})",
    };
    auto expect_same = [](const MeshIncomingCall& a, const MeshIncomingCall& b, std::string_view text) {
        EXPECT_EQ(a.cid, b.cid) << text;
        EXPECT_EQ(a.service_id, b.service_id) << text;
        EXPECT_EQ(a.method, b.method) << text;
        EXPECT_EQ(json_compact(a.args), json_compact(b.args)) << text;
        EXPECT_EQ(a.kwargs.has_value(), b.kwargs.has_value()) << text;
        if (a.kwargs && b.kwargs) {
            EXPECT_EQ(json_compact(*a.kwargs), json_compact(*b.kwargs)) << text;
        }
        EXPECT_EQ(a.from, b.from) << text;
        EXPECT_EQ(a.ws, b.ws) << text;
        EXPECT_EQ(a.user, b.user) << text;
        EXPECT_EQ(a.roles, b.roles) << text;
        EXPECT_EQ(a.orgs, b.orgs) << text;
    };
    for (std::string_view text : same) {
        auto read = call_frame_read(text);
        ASSERT_TRUE(read.has_value()) << text;
        auto value = json_parse_fast(text);
        ASSERT_TRUE(value.has_value()) << text;
        expect_same(*read, incoming_call_from(std::move(*value)), text);
    }
    const std::string_view left[] = {
        R"({"type":"reply","cid":"x1"})", R"({"type":"call","cid":"x1")", R"([{"type":"call"}])",
        R"({"type":"call","args":[1,]})", R"({"type":"call","cid":"x1"} x)",
        // The last value counts from the first one's place: roles stays empty here, where a reading
        // member by member would keep the first array.
        R"({"type":"call","roles":["a"],"roles":"b"})", R"({"type":"call","type":"reply"})",
        "\xEF\xBB\xBF{\"type\":\"call\"}",  // a byte order mark, which only the library reads
    };
    for (std::string_view text : left) EXPECT_FALSE(call_frame_read(text).has_value()) << text;
}

TEST(MeshCall, PlainCallCarriesTheCallerIdentity) {
    test::Standin s({"--switch", R"(mesh_identity={"user":"ana","roles":["admin","dev"],"orgs":["o1"]})"});
    Callee b(s, service_with_key("svc-b", std::nullopt));
    auto a = connect_or_throw(mesh_url(s), 10s);

    Result<Json> got = fail("not run");
    std::thread caller([&] { got = run(mesh_call_plain(a, "svc-b", "echo", Json::array({1, 2}), Json{{"k", 1}})); });
    auto call = b.serve_one(true, {{"sum", 3}}, std::nullopt);
    caller.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"sum", 3}}));
    EXPECT_EQ(call.service_id, "svc-b");
    EXPECT_EQ(call.method, "echo");
    EXPECT_EQ(call.args, Json::array({1, 2}));
    EXPECT_EQ(call.kwargs, Json({{"k", 1}}));
    EXPECT_EQ(call.from, a->client_id);
    EXPECT_EQ(call.ws, "ws-1");
    EXPECT_EQ(call.user, "ana");
    EXPECT_EQ(call.roles, (std::vector<std::string>{"admin", "dev"}));
    EXPECT_EQ(call.orgs, std::vector<std::string>{"o1"});
    auto calls = sent_frames(s, "call");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(json_compact(calls[0]),
              R"({"type":"call","cid":"c1","service_id":"svc-b","method":"echo","args":[1,2],"kwargs":{"k":1}})");

    // An error answer with an empty code and no message: the error object holds only the message.
    std::thread caller2([&] { got = run(mesh_call_plain(a, "svc-b", "fail", Json::array(), std::nullopt)); });
    b.serve_one(false, {{"code", ""}}, std::nullopt);
    caller2.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "");
    auto replies = sent_frames(s, "reply");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(json_compact(replies[1]["error"]), R"({"message":""})");

    // An error answer with a code, its message escaped; then every reply's exact text: members in
    // their order, compact.
    std::thread caller3([&] { got = run(mesh_call_plain(a, "svc-b", "fail", Json::array(), std::nullopt)); });
    b.serve_one(false, {{"code", "E_X"}}, "bad \"é\"\n");
    caller3.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "bad \"é\"\n");
    std::vector<std::string> texts;
    for (auto& f : ws_frames(s))
        if (f.dir == "in" && f.type == "text" && f.data.starts_with(R"({"type":"reply")")) texts.push_back(f.data);
    replies = sent_frames(s, "reply");
    ASSERT_EQ(texts.size(), 3u);
    auto cid = [&](size_t i) { return replies[i]["cid"].get<std::string>(); };
    EXPECT_EQ(texts[0], fmt::format(R"({{"type":"reply","cid":"{}","ok":true,"result":{{"sum":3}}}})", cid(0)));
    EXPECT_EQ(texts[1], fmt::format(R"({{"type":"reply","cid":"{}","ok":false,"error":{{"message":""}}}})", cid(1)));
    EXPECT_EQ(texts[2], fmt::format(R"({{"type":"reply","cid":"{}","ok":false,"error":{{"message":"bad \"é\"\n","code":"E_X"}}}})", cid(2)));

    // A call to a service nobody registered: the server's error frame.
    auto none = run(mesh_call_plain(a, "ghost", "m", Json::array(), std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Service not found: ghost");
}

// A result written ahead after the frame's opening answers as its value would: in the clear the
// frame is the very text the value gives, and a sealed answer opens to the same value.
TEST(MeshCall, WrittenResultAnswersAsItsValue) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    auto a = connect_or_throw(mesh_url(s), 10s);
    MeshCaller caller{a, {}};
    const std::string written = R"({"seq":3,"data":"QUJD","eof":false})";
    std::vector<Json> expected;
    for (bool sealed : {false, true}) {
        Result<Json> got = fail("not run");
        std::thread t([&] {
            got = sealed ? run(mesh_call(caller, "svc-b", "m", Json::array(), std::nullopt))
                         : run(mesh_call_plain(a, "svc-b", "m", Json::array(), std::nullopt));
        });
        auto call = run([&]() -> asio::awaitable<MeshIncomingCall> {
            co_return co_await b.inbound->async_receive(asio::use_awaitable);
        }());
        auto r = run(mesh_reply_framed(b.client, call.cid, mesh_reply_opening(call.cid) + written));
        t.join();
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(json_compact(*got), written) << sealed;
        if (!sealed)
            expected.push_back({{"type", "reply"}, {"cid", call.cid}, {"ok", true}, {"result", json_parse(written).value()}});
    }
    std::vector<std::string> replies, want;
    for (auto& f : ws_frames(s))
        if (f.dir == "in" && f.type == "text" && f.data.starts_with(R"({"type":"reply")")) replies.push_back(f.data);
    for (const Json& v : expected) want.push_back(json_compact(v));
    EXPECT_EQ(replies, want);
}

TEST(MeshCall, SealedEndToEndNeverCrossesInTheClear) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller caller{connect_or_throw(mesh_url(s), 10s), {}};

    Result<Json> got = fail("not run");
    std::thread t([&] { got = run(mesh_call(caller, "svc-b", "run", {{"secret", "hunter2-args"}}, std::nullopt)); });
    auto call = b.serve_one(true, {{"out", "classified-result"}}, std::nullopt);
    t.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"out", "classified-result"}}));
    EXPECT_EQ(call.args, Json({{"secret", "hunter2-args"}}));
    EXPECT_FALSE(call.kwargs);
    EXPECT_EQ(call.method, "run");
    EXPECT_EQ(call.from, caller.client->client_id);

    // An error answer travels sealed too, with its code.
    std::thread t2([&] { got = run(mesh_call(caller, "svc-b", "run", Json::array(), std::nullopt)); });
    b.serve_one(false, {{"code", "access_denied"}}, "not for you-secret-reason");
    t2.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "not for you-secret-reason");

    std::string wire = everything_on_the_wire(s);
    for (const char* clear : {"hunter2-args", "classified-result", "not for you-secret-reason", "access_denied"})
        EXPECT_EQ(wire.find(clear), std::string::npos) << clear;
    // Both calls were binary, both answers too; the sealed tables are empty again.
    EXPECT_TRUE(sent_frames(s, "call").empty());
    EXPECT_TRUE(sent_frames(s, "reply").empty());
    std::lock_guard lk(caller.client->sealed_mu);
    EXPECT_TRUE(caller.client->sealed_outbound.empty());
    EXPECT_TRUE(b.client->sealed_inbound.empty());
}

TEST(MeshCall, AnAnswerInTheClearNeverEndsASealedCall) {
    // The relay answers the sealed call itself, in clear: the caller never takes that as the result.
    test::Standin s({"--switch", R"(mesh_sealed_reply_clear={"forged":true})"});
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller caller{connect_or_throw(mesh_url(s), 1s), {}};
    ::testing::internal::CaptureStderr();
    auto r = run(mesh_call(caller, "svc-b", "run", Json::array(), std::nullopt));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message, "request timeout after 1s");
    EXPECT_NE(err.find("[mesh] dropped a reply in the clear to the sealed call c2: only its callee's sealed answer "
                       "can end it\n"),
              std::string::npos)
        << err;
    // A plain call still takes a plain answer.
    s.set_switch("mesh_sealed_reply_clear", nullptr);
    r = served(b, [&] { return run(mesh_call_plain(caller.client, "svc-b", "m", Json::array(), std::nullopt)); }, "plain");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "plain");
}

TEST(MeshCall, EachInboundCallIsAnsweredOnce) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller caller{connect_or_throw(mesh_url(s), 10s), {}};
    const std::string refused = "no inbound call {} is waiting for an answer (answered already, or never received); "
                                "nothing was sent";

    MeshIncomingCall sealed, plain;
    auto got = served(b, [&] { return run(mesh_call(caller, "svc-b", "run", Json::array(), std::nullopt)); }, "first",
                      &sealed);
    ASSERT_TRUE(got) << got.error().message;
    auto again = run(mesh_reply(b.client, sealed.cid, true, "second-answer-in-clear", std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, fmt::format(fmt::runtime(refused), sealed.cid));

    got = served(b, [&] { return run(mesh_call_plain(caller.client, "svc-b", "m", Json::array(), std::nullopt)); },
                 "plain", &plain);
    ASSERT_TRUE(got) << got.error().message;
    for (const std::string& cid : {plain.cid, std::string("never-called")}) {
        auto r = run(mesh_reply(b.client, cid, true, "again", std::nullopt));
        ASSERT_FALSE(r) << cid;
        EXPECT_EQ(r.error().message, fmt::format(fmt::runtime(refused), cid));
    }

    // On the wire: one sealed answer, one plain answer, nothing else from the callee.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(everything_on_the_wire(s).find("second-answer-in-clear"), std::string::npos);
    EXPECT_EQ(sent_frames(s, "reply").size(), 1u);
    size_t sealed_answers = 0;
    for (auto& f : ws_frames(s)) {
        auto fr = f.dir == "in" && f.type == "binary" ? meshframe_decode(f.data) : std::nullopt;
        sealed_answers += fr && fr->header.value("type", "") == "reply";
    }
    EXPECT_EQ(sealed_answers, 1u);
}

TEST(MeshCall, ACallReusingAnUnansweredIdIsRefused) {
    // A relay that keeps call ids as the callers sent them: two callers' first calls both arrive
    // as "c1". The second must neither replace the first one's key nor reach the owner.
    test::Standin s({"--switch", "mesh_relay_keep_cid=true"});
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller first{connect_or_throw(mesh_url(s), 5s), {}};
    MeshCaller second{connect_or_throw(mesh_url(s), 5s), {}};
    auto plain = connect_or_throw(mesh_url(s), 5s);
    const std::string hint = own_device_key_hex();

    Result<Json> got1 = fail("not run"), got2 = fail("not run"), got3 = fail("not run");
    std::thread t1([&] { got1 = run(mesh_call(first, "svc-b", "run", Json::array({"mine"}), hint)); });
    auto call = run([&]() -> asio::awaitable<MeshIncomingCall> {
        co_return co_await b.inbound->async_receive(asio::use_awaitable);
    }());
    EXPECT_EQ(call.cid, "c1");
    ::testing::internal::CaptureStderr();
    got2 = run(mesh_call(second, "svc-b", "run", Json::array({"theirs"}), hint));
    got3 = run(mesh_call_plain(plain, "svc-b", "run", Json::array(), std::nullopt));
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string in_use = "call id c1 is held by a call not answered yet; refusing the second";
    for (auto* r : {&got2, &got3}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message, in_use);
    }
    EXPECT_NE(err.find("[mesh] " + in_use + "\n"), std::string::npos) << err;
    EXPECT_FALSE(b.inbound->ready());

    ASSERT_TRUE(run(mesh_reply(b.client, call.cid, true, {{"for", "the first caller"}}, std::nullopt)));
    t1.join();
    ASSERT_TRUE(got1) << got1.error().message;
    EXPECT_EQ(*got1, Json({{"for", "the first caller"}}));
}

TEST(MeshCall, AServedCallReusingAnUnansweredIdIsRefused) {
    // The same refusal where the owner serves each call as the reader reads it, without its queue:
    // the second "c1" must not reach the serve function while the first is unanswered.
    test::Standin s({"--switch", "mesh_relay_keep_cid=true"});
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    struct Served {
        std::mutex mu;
        std::vector<std::string> cids;
    };
    auto served = std::make_shared<Served>();
    asio::co_spawn(mesh_link_executor(*b.client),
                   mesh_serve_calls(b.inbound, b.client,
                                    [served](MeshClientPtr, MeshIncomingCall call) {
                                        std::lock_guard lk(served->mu);
                                        served->cids.push_back(call.cid);
                                    }),
                   asio::detached);
    auto first = connect_or_throw(mesh_url(s), 5s);
    auto second = connect_or_throw(mesh_url(s), 5s);
    auto count = [&] {
        std::lock_guard lk(served->mu);
        return served->cids.size();
    };
    Result<Json> got1 = fail("not run");
    std::thread t1([&] { got1 = run(mesh_call_plain(first, "svc-b", "run", Json::array(), std::nullopt)); });
    ASSERT_TRUE(test::wait_until([&] { return count() == 1; }));
    ::testing::internal::CaptureStderr();
    Result<Json> got2 = run(mesh_call_plain(second, "svc-b", "run", Json::array(), std::nullopt));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got2);
    EXPECT_EQ(got2.error().message, "call id c1 is held by a call not answered yet; refusing the second");
    EXPECT_EQ(count(), 1u);

    ASSERT_TRUE(run(mesh_reply(b.client, "c1", true, {{"for", "the first caller"}}, std::nullopt)));
    t1.join();
    ASSERT_TRUE(got1) << got1.error().message;
    EXPECT_EQ(*got1, Json({{"for", "the first caller"}}));
    b.inbound->close();
}

TEST(MeshCall, TooDeepArgumentsAreRefusedAndTheLinkGoesOn) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller caller{connect_or_throw(mesh_url(s), 10s), {}};
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');

    // In the clear: the frame does not parse, so it is skipped like any other.
    send_to_client(s, {{"client", b.client->client_id},
                       {"text", R"({"type":"call","cid":"deep1","service_id":"svc-b","method":"m","args":)" + deep +
                                    "}"}});
    // Sealed: opened, but the payload does not parse.
    auto device = device_identity_key();
    ASSERT_TRUE(device);
    std::string ctx = mesh_e2e_context("ws-1", "svc-b", "m", false);
    auto key = mesh_call_key_new();
    auto wrapped = mesh_call_key_wrap(device_public_key(*device), *key, ctx);
    std::string payload = R"({"args":)" + deep + "}";
    auto box = e2e_seal(*key, as_bytes(payload), ctx);
    ASSERT_TRUE(wrapped && box);
    std::string body{char(wrapped->size() & 0xFF), char(wrapped->size() >> 8)};
    body += std::string(as_text(*wrapped)) + std::string(as_text(*box));
    Json header = {{"type", "call"}, {"cid", "deep2"}, {"service_id", "svc-b"}, {"method", "m"}, {"enc", "e2e"}};
    auto answer = answer_to_crafted(s, b, header, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json_compact(answer->header), R"({"type":"reply","cid":"deep2","ok":false})");
    EXPECT_EQ(answer->body, R"({"error":{"message":"e2e call: could not decrypt the payload"}})");

    // The next calls, plain and sealed, are served as usual.
    MeshIncomingCall call;
    auto got = served(b, [&] { return run(mesh_call_plain(caller.client, "svc-b", "m", Json::array({1}), std::nullopt)); },
                      "plain ok", &call);
    EXPECT_NE(call.cid, "deep1");
    ASSERT_TRUE(got) << got.error().message;
    got = served(b, [&] { return run(mesh_call(caller, "svc-b", "m", Json::array({2}), std::nullopt)); }, "sealed ok");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "sealed ok");
}

TEST(MeshCall, DeviceKeyRules) {
    test::Standin s;
    auto owner = connect_or_throw(mesh_url(s), 10s);
    ASSERT_TRUE(run(mesh_register(owner, service_with_key("nokey", std::nullopt))));
    ASSERT_TRUE(run(mesh_register(owner, service_with_key("short", std::string(128, 'a')))));
    ASSERT_TRUE(run(mesh_register(owner, service_with_key("wrongpoint", "05" + std::string(128, 'a')))));
    MeshCaller caller{connect_or_throw(mesh_url(s), 10s), {}};

    auto no_key = run(mesh_call(caller, "nokey", "bash", {{"cmd", "ls"}}, std::nullopt));
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message,
              "nokey published no device key, so this call cannot be encrypted — re-enrol that machine (`tarn login` "
              "on it) so it publishes one (bash is no longer sent in the clear). NOTE: upgrading does not help — a "
              "current daemon with no device identity publishes no key either.");
    size_t asked = sent_frames(s, "get_service").size();
    auto again = run(mesh_call(caller, "nokey", "bash", {{"cmd", "ls"}}, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(sent_frames(s, "get_service").size(), asked);  // remembered, not asked again

    for (auto [id, len] : {std::pair{"short", 128}, std::pair{"wrongpoint", 130}}) {
        auto r = run(mesh_call(caller, id, "m", Json::array(), std::nullopt));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, fmt::format("{} published a device key this client cannot use ({} chars, "
                                                 "expected 130 hex chars of an uncompressed P-256 point) — re-enrol "
                                                 "that machine",
                                                 id, len));
    }
    auto unknown = run(mesh_call(caller, "ghost", "m", Json::array(), std::nullopt));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "could not read ghost's registration to find its device key: get_service "
                                       "'ghost' failed: Service not found: ghost");

    // Nothing was ever sent as a call, in the clear or sealed.
    for (auto& f : ws_frames(s)) EXPECT_FALSE(f.dir == "in" && f.type == "binary");
    EXPECT_TRUE(sent_frames(s, "call").empty());
}

TEST(MeshCall, CalleeThatCannotOpenTheCallAnswersAtOnce) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller caller{connect_or_throw(mesh_url(s), 5s), {}};
    // Sealed for some other device: the callee cannot unwrap it, says so unsealed, and the caller
    // ends with that text instead of waiting out its time-out.
    auto other = device_key_generate();
    auto r = run(mesh_call(caller, "svc-b", "run", Json::array({1}), hex_lower(device_public_key(other))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "e2e call: could not unwrap the per-call key");
    EXPECT_EQ(sent_frames(s, "get_service").size(), 0u);  // the hint was used

    // Crafted sealed calls the callee's reader refuses before its owner sees them.
    struct Case {
        Json header;
        std::string body;
        std::string answer;
    };
    Json base = {{"type", "call"}, {"cid", "z1"}, {"service_id", "svc-b"}, {"method", "m"}, {"enc", "e2e"}};
    Json no_method = {{"type", "call"}, {"cid", "z1"}, {"service_id", "svc-b"}, {"enc", "e2e"}};
    const Case cases[] = {
        {base, "\x01", "e2e call payload is too short to carry a wrapped key"},
        {base, std::string("\xC8\x00", 2) + std::string(98, 'k'), "e2e call payload declares a wrapped key longer than itself"},
        {no_method, "xx", "e2e call frame is missing service_id/method"},
        {base, std::string("\x03\x00", 2) + "abc" + "payload", "e2e call: could not unwrap the per-call key"},
    };
    for (const auto& c : cases) {
        auto answer = answer_to_crafted(s, b, c.header, c.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(json_compact(answer->header), R"({"type":"reply","cid":"z1","ok":false})");
        EXPECT_EQ(answer->body, json_compact({{"error", {{"message", c.answer}}}}));
    }
    EXPECT_TRUE(b.inbound->ready() == false);
}

TEST(MeshCall, OversizedCallIsRefusedBeforeSending) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", own_device_key_hex()));
    MeshCaller caller{connect_or_throw(mesh_url(s), 10s), {}};
    auto r = run(mesh_call(caller, "svc-b", "put", Json::array({std::string(1'000'000, 'x')}), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("frame too large: ")) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(" bytes exceeds the 1000000-byte mesh message limit"));
    for (auto& f : ws_frames(s)) EXPECT_FALSE(f.dir == "in" && f.type == "binary");
    std::lock_guard lk(caller.client->sealed_mu);
    EXPECT_TRUE(caller.client->sealed_outbound.empty());
}

TEST(MeshCall, ClosedInboundQueueDropsTheCall) {
    test::Standin s;
    Callee b(s, service_with_key("svc-b", std::nullopt));
    b.inbound->close();
    auto a = connect_or_throw(mesh_url(s), 1500ms);
    ::testing::internal::CaptureStderr();
    auto r = run(mesh_call_plain(a, "svc-b", "m", Json::array(), std::nullopt));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "request timeout after 1.5s");
    EXPECT_NE(err.find("[mesh] DROPPED an inbound call — the machine service is not receiving: service=svc-b "
                       "method=m cid=x"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(fmt::format(" from={}\n", a->client_id)), std::string::npos) << err;
}

TEST(MeshCall, ReplyParse) {
    const std::pair<Json, std::string> errors[] = {
        {Json::object(), "unexpected reply frame"},
        {{{"type", "reply"}, {"ok", false}}, "remote error"},
        {{{"type", "reply"}, {"ok", "true"}}, "remote error"},
        {{{"type", "reply"}, {"ok", false}, {"error", {{"message", "nope"}}}}, "nope"},
        {{{"type", "reply"}, {"ok", false}, {"error", "remote error"}}, "remote error"},
        {{{"type", "error"}}, "call error"},
        {{{"type", "error"}, {"message", "boom"}}, "boom"},
        {{{"type", "service"}}, "unexpected reply frame"},
    };
    for (const auto& [frame, text] : errors) {
        auto r = mesh_reply_parse(frame);
        ASSERT_FALSE(r) << frame;
        EXPECT_EQ(r.error().message, text) << frame;
    }
    EXPECT_EQ(mesh_reply_parse({{"type", "reply"}, {"ok", true}}).value(), Json(nullptr));
    EXPECT_EQ(mesh_reply_parse({{"type", "reply"}, {"ok", true}, {"result", 7}}).value(), Json(7));
    EXPECT_EQ(mesh_e2e_context("ws-1", "svc", "run", false), "ws-1/svc/run");
    EXPECT_EQ(mesh_e2e_context("ws-1", "svc", "run", true), "ws-1/svc/run#reply");
}

TEST(MeshCall, ProgressEvents) {
    test::Standin s;
    auto a = connect_or_throw(mesh_url(s), 10s);
    ProgressResult result;
    run(mesh_progress_callback("progress", R"({"pct":50})", ProgressTarget{"browser-1", "cb-9", a}, result));
    run(mesh_progress_callback("progress", "not json", std::nullopt, result));  // no target: ignored
    run(mesh_progress_callback("result", R"({"status":201,"body":{"ok":true}})", std::nullopt, result));
    EXPECT_EQ(result.status, 201u);
    EXPECT_EQ(result.body, Json({{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return !sent_frames(s, "call").empty(); }));
    EXPECT_EQ(json_compact(sent_frames(s, "call")[0]),
              R"({"type":"call","cid":"c1","target":"browser-1","cb_id":"cb-9","args":[{"pct":50}]})");
}

}  // namespace
}  // namespace tarn::mesh
