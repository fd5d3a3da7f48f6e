// Inbox delivery through the session-manager slot, and text clipping.
#include <gtest/gtest.h>

#include "session/mail/sender.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

// A session manager that knows one session and records what it was sent.
struct RecordingManager : InboxSender {
    SessionManagerSlot* slot = nullptr;
    std::vector<std::pair<std::string, Json>> sent;

    asio::awaitable<Result<Json>> inbox_send_boxed(std::string session_id, Json boxed) override {
        // Takes the slot's lock itself: the delivery must not be holding it.
        if (slot) slot->get();
        sent.emplace_back(session_id, boxed);
        if (session_id != "s1") co_return failf("unknown session {}", session_id);
        Json answer = {{"queued", true}};
        co_return answer;
    }
};

TEST(InboxDelivery, BeforeRegistrationThenThroughTheManager) {
    SessionManagerSlot slot;
    auto r = test::run(daemon_deliver_inbox(slot, "s1", "hello"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no session manager registered for inbox delivery");

    auto mgr = std::make_shared<RecordingManager>();
    mgr->slot = &slot;
    slot.set(mgr);
    Json letter = {{"from", "gate"}, {"text", "done"}};
    r = test::run(daemon_deliver_inbox(slot, "s1", letter));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Json{{"queued", true}}));
    ASSERT_EQ(mgr->sent.size(), 1u);
    EXPECT_EQ(mgr->sent[0].first, "s1");
    EXPECT_EQ(json_compact(mgr->sent[0].second), R"({"message":{"from":"gate","text":"done"}})");

    // The manager's error comes back unchanged.
    r = test::run(daemon_deliver_inbox(slot, "s9", "hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown session s9");

    slot.clear();
    r = test::run(daemon_deliver_inbox(slot, "s1", "hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(mgr->sent.size(), 2u);  // nothing reached the manager once it left
}

TEST(ClipText, TrimsThenCutsByCharacter) {
    struct Case { std::string text; size_t n; std::string want; };
    const Case cases[] = {
        {"  abc  ", 2, "ab"},
        {"  ab \n", 120, "ab"},
        {"abc", 3, "abc"},
        {"héllo", 2, "hé"},
        {"日本語テキスト", 3, "日本語"},
        {"\u3000name\u00a0", 200, "name"},
        {"", 5, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace tarn::session
