// The send path over the stand-in: the refusals that store nothing (no session, bad content, the
// emergency latch, a channel's message), the stop a person's message releases, the wait for the
// start-up restore, and what a stored message that reached no agent answers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/timer.hpp"
#include "session/chanhook/slot.hpp"
#include "session/life/holds.hpp"
#include "session/send/fedkeys.hpp"
#include "session/send/path.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;
namespace fs = std::filesystem;

class SendPath : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    test::ScopedEnv dedup{"TARNKIT_USER_SEND_DEDUP_MS", std::nullopt};
    ManagerFixture f;
    test::TempDir work;
    fs::path mailbox = session_mail_dir(*f.m, "s1");

    SendPath() {
        f.live->put(SessionRow{"s1", work.path().string(), "daemon", "ws1", J(R"({"ownerUserId":"user-1"})")});
        fs::create_directories(mailbox);
    }

    static CallerIdentity remote_caller() {
        CallerIdentity who;
        who.user = "user-1";
        who.ws = "ws1";
        who.level = "admin";
        return who;
    }
    SendResult send_remote(const std::string& id, const char* params) {
        return run(session_send(f.m, id, J(params), remote_caller(), false));
    }
    SendResult send_internal(const char* params) { return run(session_send_params(f.m, "s1", J(params))); }
    // The chat log's rows (plaintext session).
    LogRows chat() {
        auto conn = run(f.m->logs.get("chat-s1"));
        if (!conn) throw std::runtime_error(conn.error().message);
        auto rows = run(log_read_before(SealedLog{*conn, "chat-s1", "ws1/chat-s1", nullptr}, 100));
        if (!rows) throw std::runtime_error(rows.error().message);
        return *rows;
    }
    // The `hold` members of the patches sent to the session's state document.
    std::vector<Json> hold_patches() {
        std::vector<Json> out;
        for (auto& op : f.patches("session-s1")) {
            Json patch = json_parse(op.body).value_or(Json(nullptr));
            if (patch.is_object() && patch.contains("hold")) out.push_back(patch["hold"]);
        }
        return out;
    }
    // When the stand-in got our patches of the session's state document that set its hold.
    std::vector<double> hold_patch_times() {
        std::vector<double> out;
        for (auto& op : f.patches("session-s1"))
            if (json_parse(op.body).value_or(Json(nullptr)).contains("hold")) out.push_back(op.t);
        return out;
    }
    // When the stand-in got our first read of the chat log's tail and our first append to it.
    std::pair<double, double> tail_read_and_append_times() {
        double read = 0, append = 0;
        for (auto& e : f.s.journal()) {
            if (e.value("kind", "") != "ws" || e.value("path", "") != "/ws1/logs/chat-s1" || e.value("dir", "") != "in")
                continue;
            Json header;
            if (e.value("type", "") == "text") {
                header = json_parse(e.value("text", "")).value_or(Json(nullptr));
            } else {
                auto bytes = base64_decode(e.value("b64", "")).value_or(Bytes{});
                if (auto fr = mesh::meshframe_decode(std::string(bytes.begin(), bytes.end()))) header = fr->header;
            }
            if (!header.is_object()) continue;
            const std::string op = header.value("op", "");
            if (op == "read" && header.contains("beforeSeq") && read == 0) read = e.value("t", 0.0);
            if (op == "append" && append == 0) append = e.value("t", 0.0);
        }
        return {read, append};
    }
};

TEST_F(SendPath, RefusalsBeforeStoringLeaveTheLogEmpty) {
    const std::string content_error = "sendMessage requires 'content' (RawRecord or string)";
    const std::string channel_error = "channel delivery is not available in this build";
    f.live->put(SessionRow{"s2", work.path().string(), "daemon", "ws1", J(R"({"sharedOrigin":{"embedId":"e9"}})")});
    struct Case {
        const char* id;
        const char* params;
        std::string error;
    } cases[] = {
        {"nope", R"({"content":"hi"})", "no such session 'nope'"},
        {"s1", R"({})", content_error},
        {"s1", R"({"content":null})", content_error},
        {"s1", R"({"content":5})", content_error},
        {"s1", R"({"content":true})", content_error},
        {"s1", R"({"content":["a"]})", content_error},
        {"s1", R"({"content":{"role":"user","content":"x","meta":{"channel":"c1"}}})", channel_error},
        {"s2", R"({"content":"hi"})", channel_error},
    };
    for (const auto& c : cases) {
        auto r = send_remote(c.id, c.params);
        ASSERT_FALSE(r) << c.params << " → " << json_compact(*r);
        EXPECT_EQ(r.error().message, c.error) << c.params;
    }
    // A daemon's own send reaches an embed session directly; a record naming a channel does not.
    auto internal = send_internal(R"({"content":{"role":"user","content":"x","meta":{"channel":"c1"}}})");
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error().message, channel_error);
    EXPECT_TRUE(chat().empty());
}

TEST_F(SendPath, ChannelBoundMessagesGoThroughTheGate) {
    f.live->put(SessionRow{"s2", work.path().string(), "daemon", "ws1",
                           J(R"({"sharedOrigin":{"embedId":" e9 ","channelId":"c_1"}})")});
    std::vector<ChannelGateInput> seen;
    ChannelGateVerdict next;
    ChannelHooks hooks = channel_hooks_get();
    const ChannelHooks before = hooks;
    hooks.gate = [&](ManagerHandle, ChannelGateInput in) -> asio::awaitable<ChannelGateVerdict> {
        seen.push_back(in);
        co_return next;
    };
    channel_hooks_set(hooks);

    // An answer ends the send with the channel's reply; nothing is stored.
    next = ChannelGateVerdict{ChannelGateVerdict::Kind::answer, "held", Json{{"band", "escalate"}}};
    auto r = send_remote("s2", R"({"content":"hi","localId":"L1"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json_compact(*r),
              R"({"localId":"L1","delivered":false,"final":true,"stored":false,"reason":"held","guardian":{"band":"escalate"}})");
    // An error fails the send; a record naming its channel, sent by the daemon, is the owner's.
    next = ChannelGateVerdict{ChannelGateVerdict::Kind::error, "gone", std::nullopt};
    auto e = send_internal(R"({"content":{"role":"user","content":"x","meta":{"channel":"c1"}}})");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "gone");
    EXPECT_TRUE(chat().empty());
    // Go on: the message is stored and fed as any other.
    next = ChannelGateVerdict{};
    ASSERT_TRUE(send_remote("s1", R"({"content":{"role":"user","content":"x","meta":{"channel":"c1"}}})"));
    channel_hooks_set(before);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].caller, "embed:e9");
    EXPECT_EQ(seen[0].channel_id, "c_1");
    EXPECT_EQ(seen[0].folder, work.path().string());
    EXPECT_EQ(seen[0].content, "hi");
    EXPECT_EQ(seen[0].hint, "Ask the owner for a current link.");
    EXPECT_FALSE(seen[0].missing_is_error);
    EXPECT_EQ(seen[1].caller, "owner");
    EXPECT_EQ(seen[1].channel_id, "c1");
    EXPECT_TRUE(seen[1].missing_is_error);
    EXPECT_EQ(seen[2].caller, remote_caller().user.value_or(""));
    EXPECT_FALSE(chat().empty());
}

TEST_F(SendPath, EmergencyLatchRefusesEverySendAndKeepsTheStop) {
    test::write_file(mailbox / ".stopped", "stopped by the user");
    f.m->tables.user_stops.put("s1", "paused");
    for (auto [text, reason] : {std::pair{"  halt\n", "halt"}, std::pair{"", "emergency stop"}}) {
        test::write_file(mailbox / ".locked", text);
        const std::string want = fmt::format(
            "s1 is under an EMERGENCY STOP and will not take this message: {}. Nothing was stored and nothing will "
            "run. Release it deliberately with `tarn session unlock s1`, then send again — the conversation is "
            "intact.",
            reason);
        auto remote = send_remote("s1", R"({"content":"hello"})");
        ASSERT_FALSE(remote);
        EXPECT_EQ(remote.error().message, want);
        auto internal = send_internal(R"({"content":"hello"})");
        ASSERT_FALSE(internal);
        EXPECT_EQ(internal.error().message, want);
    }
    EXPECT_TRUE(fs::exists(mailbox / ".stopped"));
    EXPECT_TRUE(f.m->tables.user_stops.has("s1"));
    EXPECT_TRUE(chat().empty());
    EXPECT_TRUE(hold_patches().empty());
}

TEST_F(SendPath, OnlyAPersonsSendReleasesAStop) {
    // The record names a channel, so each send is refused right after the stop release.
    const char* params = R"({"content":{"role":"user","content":"x","meta":{"channel":"c1"}}})";
    test::write_file(mailbox / ".stopped", "stopped by the user");
    f.m->tables.user_stops.put("s1", "paused");

    ASSERT_FALSE(send_internal(params));
    EXPECT_TRUE(fs::exists(mailbox / ".stopped"));
    EXPECT_TRUE(f.m->tables.user_stops.has("s1"));
    EXPECT_TRUE(hold_patches().empty());

    ASSERT_FALSE(send_remote("s1", params));
    EXPECT_FALSE(fs::exists(mailbox / ".stopped"));
    EXPECT_FALSE(f.m->tables.user_stops.has("s1"));
    auto holds = hold_patches();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_TRUE(holds[0].is_null()) << holds[0];
    EXPECT_FALSE(f.doc("session-s1").contains("hold")) << f.doc("session-s1");
}

// After a restart the messages a cut turn left without a reply are told of: those that never reached
// an agent, and those on their way in (the resume of the turn knows nothing of them), always; those
// that did only when nothing resumes the turn. The rows a long turn still wrote after them (a Pi or
// Codex message waits for the turn to end) do not hide them, however many there are.
TEST_F(SendPath, MessagesLeftWithoutAReplyAtARestartAreToldOf) {
    auto conn = run(f.m->logs.get("chat-s1"));
    ASSERT_TRUE(conn);
    const SealedLog log{*conn, "chat-s1", "ws1/chat-s1", nullptr};
    auto add = [&](Json content, std::optional<std::string> local) {
        Json entry = chat_entry_build(random_id10(), local, now_ms(), std::move(content));
        auto r = run(e2elog_append(log, entry, "ws1/chat-s1", entry["id"].get<std::string>()));
        if (!r) throw std::runtime_error(r.error().message);
        return r->seq;
    };
    const uint64_t first = add(J(R"({"role":"user","content":"a"})"), "L1");
    add(Json{{"role", "agent"}, {"answering", first}}, std::nullopt);
    const uint64_t had = add(J(R"({"role":"user","content":"b"})"), "L2");
    add(J(R"({"role":"user","content":"c"})"), "L3");
    const uint64_t on_its_way = add(J(R"({"role":"user","content":"d"})"), "L4");
    for (int i = 0; i < 70; ++i) add(Json{{"role", "agent"}, {"answering", first}}, std::nullopt);
    feed_mark_persist(*f.m, "s1", had, FeedMark::written);
    feed_mark_persist(*f.m, "s1", on_its_way, FeedMark::writing);
    auto told = [&] {
        std::vector<std::string> out;
        for (const auto& [seq, entry] : chat())
            if (entry["content"].value("role", "") == "event") out.push_back(entry["content"]["content"].value("message", ""));
        return out;
    };
    const std::string never = fmt::format(fmt::runtime(kNeverReachedAfterRestart), 1),
                      maybe = fmt::format(fmt::runtime(kOnItsWayAfterRestart), 1),
                      reached = fmt::format(fmt::runtime(kUnansweredAfterRestart), 1);
    run(unanswered_after_restart(f.m, "s1", false));
    EXPECT_EQ(told(), (std::vector<std::string>{never, maybe}));
    run(unanswered_after_restart(f.m, "s1", true));
    EXPECT_EQ(told(), (std::vector<std::string>{never, maybe, never, maybe, reached}));
}

TEST_F(SendPath, AMessageWhoseDirectoryIsGoneIsStoredAndAnsweredFinal) {
    const std::string gone = (work.path() / "gone").string();
    f.live->put(SessionRow{"s1", gone, "daemon", "ws1", J(R"({"ownerUserId":"user-1"})")});
    const char* params =
        R"({"localId":"L1","content":{"role":"user","content":{"type":"text","text":"hi"},)"
        R"("meta":{"permissionMode":"bypassPermissions","model":"m1"}}})";
    ::testing::internal::CaptureStderr();
    auto r = send_remote("s1", params);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    const std::string id = json_str(*r, "id").value_or("");
    EXPECT_EQ(json_compact(*r), fmt::format(R"({{"id":"{}","seq":1,"localId":"L1","delivered":false,"stored":true,)"
                                            R"("final":true,"reason":"the session directory {} is gone"}})",
                                            id, gone));
    EXPECT_EQ(count_of(err, fmt::format("[tarnkit:agent] s1: directory {} is gone — no agent fed\n", gone)), 1u)
        << err;

    // Stored without the permission mode, with the rest of its meta; the refusal notice follows.
    auto rows = chat();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(json_compact(rows[0].second),
              fmt::format(R"({{"id":"{}","localId":"L1","createdAt":{},"content":{{"role":"user","content":)"
                          R"({{"type":"text","text":"hi"}},"meta":{{"model":"m1"}}}}}})",
                          id, rows[0].second.value("createdAt", uint64_t{0})));
    EXPECT_NE(json_compact(rows[1].second).find("This session cannot run: its working directory"), std::string::npos)
        << rows[1].second;

    // The same localId again (the content scan off) is not stored twice: the stored entry, never
    // served, is fed again.
    test::ScopedEnv scan_off("TARNKIT_USER_SEND_DEDUP_MS", "0");
    ::testing::internal::CaptureStderr();
    auto again = send_remote("s1", params);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again);
    EXPECT_EQ(json_compact(*again), json_compact(*r));
}

TEST_F(SendPath, APersonsMessageIsStoredOnlyOnceItsHoldIsPublished) {
    // The hold's first patches fail, so publishing it waits out retries; the chat log's tail may be
    // read for duplicates meanwhile (how soon is the machine's to say), yet the message is appended
    // only once the hold is in the state document and in the registry. The same text again is
    // answered as the copy it is, after its own hold.
    f.live->put(SessionRow{"s1", (work.path() / "gone").string(), "daemon", "ws1", J(R"({"ownerUserId":"user-1"})")});
    f.s.set_switch("docs_fail_patches", J(R"({"ws1/session-s1":3})"));
    ::testing::internal::CaptureStderr();
    auto r = send_remote("s1", R"({"content":"hello there"})");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    auto holds = hold_patch_times();
    ASSERT_EQ(holds.size(), 4u);
    auto registry = f.patches("tarnkit-sessions");
    ASSERT_FALSE(registry.empty());
    auto [read_at, append_at] = tail_read_and_append_times();
    ASSERT_GT(read_at, 0);
    ASSERT_GT(append_at, 0);
    EXPECT_GT(append_at, holds.back());
    EXPECT_GT(append_at, registry.front().t);

    ::testing::internal::CaptureStderr();
    auto again = send_remote("s1", R"({"content":"hello there"})");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(json_u64(*again, "duplicateOf"), json_u64(*r, "seq")) << *again;
    EXPECT_EQ(hold_patch_times().size(), 5u);
}

TEST(MailStoppedClear, AFailedRemovalIsLoggedAndAMissingMarkerIsNot) {
    test::TempDir box;
    ::testing::internal::CaptureStderr();
    mail_stopped_clear(box.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    fs::create_directories(box / ".stopped" / "inside");
    ::testing::internal::CaptureStderr();
    mail_stopped_clear(box.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(fmt::format("[tarnkit:mail] cannot remove {} (", (box / ".stopped").string()), 0), 0u) << err;
    EXPECT_NE(err.find(") — this session will stay held until it is removed by hand, which looks like a session that "
                       "ignores its messages.\n"),
              std::string::npos)
        << err;
}

TEST_F(SendPath, ALookupDuringTheRestoreWaitsForIt) {
    EXPECT_FALSE(run(session_registry_get_after_restore(f.m, "late")));  // no restore under way: no wait

    f.m->reconcile_started = true;
    auto m = f.m;
    auto restore = [](ManagerHandle m) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(200));
        m->live->put(SessionRow{"late", "/tmp", "daemon", "ws1", Json::object()});
        session_manager_set_reconciled(*m);
    };
    asio::co_spawn(runtime().io(), restore(m), asio::detached);
    auto row = run(session_registry_get_after_restore(f.m, "late"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sessionId, "late");
    // Once restored, a missing session is answered at once.
    EXPECT_FALSE(run(session_registry_get_after_restore(f.m, "other")));
}

}  // namespace
}  // namespace tarn::session
