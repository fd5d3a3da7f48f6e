// The session method table against a real mailbox folder and the documents stand-in: the fixed
// answers of retired, unknown and not-yet-carried names, and the four mailbox methods end to end
// (store, list, read by prefix, retire, clear), with the waiting letters mirrored into the state
// document of a session living here.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/buildinfo.hpp"
#include "session/life/holds.hpp"
#include "session/mail/mailbox.hpp"
#include "session/session_fixture.hpp"
#include "sessionrpc/dispatch.hpp"
#include "sessionrpc/issuemethod.hpp"

namespace tarn::sessionrpc {
namespace {

namespace fs = std::filesystem;
using session::testing::ManagerFixture;
using test::J;

struct DispatchFixture {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ManagerFixture f;

    Result<Json> call(const std::string& sid, const std::string& method, Json params = Json::object()) {
        return test::run(session_rpc_dispatch(f.m, sid, method, std::move(params), session::CallerIdentity{}));
    }
    Json ok(const std::string& sid, const std::string& method, Json params = Json::object()) {
        auto r = call(sid, method, std::move(params));
        if (!r) throw std::runtime_error(method + ": " + r.error().message);
        return *r;
    }
    Json send(const std::string& sid, const std::string& id, Json extra = Json::object()) {
        Json m = {{"messageId", id}, {"body", "body of " + id}, {"from", "agent:lead"}, {"subject", "about " + id}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return ok(sid, "sendInboxMessage", Json{{"message", m}});
    }
    fs::path mailbox(const std::string& sid) { return session::session_mail_dir(*f.m, sid); }
};

TEST(SessionRpcDispatch, FixedAnswersForNamesWithoutAHandler) {
    DispatchFixture s;
    const char* retired[] = {"channelList",   "channelSend",   "channelReceive", "channelUpload",
                             "channelDescribe", "listChannels", "createChannel", "saveChannel",
                             "removeChannel", "setChannelEnabled", "addChannelCaller", "getChannelSkill"};
    for (const char* name : retired) {
        auto r = s.call("s1", name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, retired_method_text(name));
        EXPECT_TRUE(r.error().message.starts_with(fmt::format("sessionRPC '{}' is retired (#0400).", name)));
        EXPECT_EQ(session::testing::count_of(r.error().message, std::string(10, ' ')), 5u);
    }
    const std::string version = fmt::format("(tarn {}, {}).", buildinfo::version, buildinfo::commit_short());
    for (const char* name : {"getinbox", " getInbox", "getInbox ", "", "sendmessage"}) {
        auto r = s.call("s1", name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message,
                  fmt::format("sessionRPC '{}' is not implemented by this daemon {} If the app offers this action, this "
                              "daemon is older than the app — update it with `tarn machine swap <binary> --yes`.",
                              name, version));
    }
    // channelReply answers its refusals as replies; a channel the session's folder lacks is one.
    EXPECT_EQ(s.ok("s1", "channelReply", J(R"({"params":{"channel":"c_none","to":"a","body":"b"}})")),
              J(R"({"ok":false,"error":"channel not found"})"));
    // `issue` and `workflow` work only in a session's own folder; one this machine does not hold has
    // none, and a caller's `cwd` does not stand in for it.
    for (const char* method : {"issue", "workflow"}) {
        EXPECT_EQ(s.ok("gone", method, J(R"({"op":"list","cwd":"/etc"})")),
                  J(R"({"error":"session gone has no project directory on this machine"})"));
        EXPECT_EQ(s.ok("s1", method, J(R"({"params":{"op":"show","name":"../../x","cwd":"/etc"}})")),
                  J(R"({"error":"session s1 has no project directory on this machine"})"));
    }
    EXPECT_EQ(issue_request_build(J(R"({"params":{"op":"show","cwd":"/etc"},"cwd":"/x"})"), "/p"),
              J(R"({"op":"show","cwd":"/p"})"));
    EXPECT_EQ(issue_request_build(J(R"({"op":"list"})"), "/p"), J(R"({"op":"list","cwd":"/p"})"));
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions"));
    EXPECT_TRUE(s.f.s.journal().empty());
}

TEST(SessionRpcDispatch, MailboxMethodsFromStoreToClear) {
    DispatchFixture s;
    s.f.put_row("s1", Json::object());
    auto sent = s.send("s1", "abcdefgh-1234", J(R"({"count": 3, "meta": {"a": 1}})"));
    EXPECT_EQ(sent["success"], true);
    EXPECT_EQ(sent["delivery"], "queued");
    EXPECT_EQ(sent["queued"], 1);
    EXPECT_EQ(fs::path(sent["file"].get<std::string>()).parent_path(), s.mailbox("s1") / "active");
    // Distinct times, so the newest-first order is known.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s.send("s1", "abcdefgh-5678");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s.send("s1", "zz");
    auto mirrored = s.f.doc("session-s1");
    ASSERT_TRUE(mirrored.contains("inbox")) << mirrored.dump();
    EXPECT_EQ(mirrored["inbox"].size(), 3u);

    // Listing: newest first (equal times keep letter order), limit read from opts when given.
    auto all = s.ok("s1", "getInbox");
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["folder"], (s.mailbox("s1") / "active").string());
    const Json& first = all["messages"][2];
    EXPECT_EQ(first["messageId"], "abcdefgh-1234");
    EXPECT_EQ(first["count"], 3);
    EXPECT_FALSE(first.contains("meta"));
    EXPECT_EQ(s.ok("s1", "getInbox", J(R"({"limit": 2})"))["messages"].size(), 2u);
    EXPECT_EQ(s.ok("s1", "getInbox", J(R"({"limit": 0})"))["messages"].size(), 3u);
    EXPECT_EQ(s.ok("s1", "getInbox", J(R"({"opts": {}, "limit": 2})"))["messages"].size(), 3u);
    EXPECT_EQ(s.ok("s1", "getInbox", J(R"({"opts": {"limit": 1}})"))["messages"].size(), 1u);
    EXPECT_EQ(s.ok("s1", "getInbox", J(R"({"limit": "2"})"))["messages"].size(), 3u);
    EXPECT_EQ(s.ok("s1", "getInbox", J(R"("not an object")"))["total"], 3);

    // Reading: an ambiguous prefix is refused, a unique one reads and retires the full id.
    auto ambiguous = s.ok("s1", "readInboxMessage", J(R"({"messageId": "abcdefgh"})"));
    EXPECT_EQ(ambiguous["success"], false);
    EXPECT_TRUE(ambiguous["error"].get<std::string>().starts_with("Message id `abcdefgh` is ambiguous"));
    auto read = s.ok("s1", "readInboxMessage", J(R"({"messageId": "abcdefgh-1", "retire": true})"));
    EXPECT_EQ(read, (Json{{"success", true}, {"messageId", "abcdefgh-1234"}, {"from", "agent:lead"},
                          {"subject", "about abcdefgh-1234"}, {"body", "body of abcdefgh-1234\n"},
                          {"file", sent["file"]}, {"archived", true}}));
    EXPECT_EQ(s.ok("s1", "getInbox")["total"], 2);
    EXPECT_EQ(s.f.doc("session-s1")["inbox"].size(), 2u);
    auto again = s.ok("s1", "readInboxMessage", J(R"({"messageId": "abcdefgh-1"})"));
    EXPECT_EQ(again["success"], true);
    EXPECT_EQ(again["archived"], true);
    EXPECT_FALSE(again.contains("from"));
    EXPECT_FALSE(again.contains("subject"));
    EXPECT_TRUE(again["body"].get<std::string>().ends_with("— read\n"));
    EXPECT_EQ(s.ok("s1", "readInboxMessage")["error"],
              "No message id given — `tarn session inbox list` prints the id to use.");

    // Clearing: nothing chosen is refused with the counts; one id, then all.
    auto nothing = s.ok("s1", "clearInbox");
    EXPECT_EQ(nothing["success"], false);
    EXPECT_TRUE(nothing["error"].get<std::string>().starts_with("clearInbox needs `--all`"));
    EXPECT_EQ(nothing["removed"], 0);
    EXPECT_EQ(nothing["remaining"], 2);
    EXPECT_EQ(s.ok("s1", "clearInbox", J(R"({"messageId": ""})"))["error"],
              "No message id given — `tarn session inbox list` prints the id to use.");
    EXPECT_EQ(s.ok("s1", "clearInbox", J(R"({"messageId": "zz"})")),
              (Json{{"success", true}, {"removed", 1}, {"remaining", 1}}));
    EXPECT_EQ(s.ok("s1", "clearInbox", J(R"({"all": true, "messageId": "nope"})")),
              (Json{{"success", true}, {"removed", 1}, {"remaining", 0}}));
    EXPECT_EQ(s.ok("s1", "clearInbox", J(R"({"all": true})")), (Json{{"success", true}, {"removed", 0}, {"remaining", 0}}));
    EXPECT_EQ(s.f.doc("session-s1")["inbox"], Json::array());
}

// A letter that cannot be moved into the archive stays owed, and is not reported as archived.
TEST(SessionRpcDispatch, ALetterThatCouldNotBeArchivedIsNotReportedArchived) {
    DispatchFixture s;
    s.send("s1", "m1");
    std::ofstream(s.mailbox("s1") / "archive") << "a plain file";
    auto read = s.ok("s1", "readInboxMessage", J(R"({"messageId": "m1", "retire": true})"));
    EXPECT_EQ(read["success"], true);
    EXPECT_EQ(read["archived"], false);
    EXPECT_EQ(s.ok("s1", "clearInbox", J(R"({"all": true})")),
              (Json{{"success", true}, {"removed", 0}, {"remaining", 1}}));
    EXPECT_EQ(s.ok("s1", "getInbox")["total"], 1);
}

// An id of no session here: the letter waits in the folder named after the id (never outside the
// sessions folder), nothing rings, and no document of that name is written.
TEST(SessionRpcDispatch, LettersToAnIdWithNoSessionAreQueuedInsideTheMailboxFolder) {
    DispatchFixture s;
    auto sent = s.send("../../x", "m1", J(R"({"urgency": "urgent"})"));
    EXPECT_EQ(sent["delivery"], "queued");
    EXPECT_EQ(fs::path(sent["file"].get<std::string>()).parent_path(),
              s.home.path() / "sessions/_.._x/mail/active");
    EXPECT_EQ(s.ok("../../x", "getInbox")["total"], 1);
    EXPECT_EQ(s.ok("nobody", "getInbox"), (Json{{"messages", Json::array()}, {"total", 0},
                                                {"folder", (s.mailbox("nobody") / "active").string()}}));
    EXPECT_TRUE(s.f.s.journal().empty());
    auto refused = s.call("s1", "sendInboxMessage", J(R"({"message": {"messageId": " x", "subject": "s"}})"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("could not store the message: a message id must be ONE LINE"));
    EXPECT_FALSE(fs::exists(s.mailbox("s1")));
}

}  // namespace
}  // namespace tarn::sessionrpc
