// Announcing waiting letters over the stand-in, with real mailbox folders: the holds that keep the
// mail back, the markers that make an announced mailbox quiet, the failure count that gives up
// after three and re-arms on new mail, and the guard that keeps two deliveries of a session apart.
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "session/life/holds.hpp"
#include "session/mail/deliver.hpp"
#include "session/mail/mailbox.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;
namespace fs = std::filesystem;

std::string mailbox_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class InboxDeliver : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    ManagerFixture f;
    test::TempDir work;
    fs::path mailbox = session_mail_dir(*f.m, "s1");

    InboxDeliver() { f.live->put(SessionRow{"s1", work.path().string(), "daemon", "ws1", J("{}")}); }

    void post(const std::string& id, uint64_t sent_ms) {
        Json args = J(R"({"message":{"body":"hello","from":"agent:lead","subject":"news"}})");
        args["message"]["messageId"] = id;
        auto stored = inbox_store(home.path() / "sessions", "s1", args, sent_ms);
        ASSERT_TRUE(stored) << stored.error().message;
    }
    std::pair<bool, std::string> deliver() {
        ::testing::internal::CaptureStderr();
        bool delivered = run(inbox_deliver_when_idle(f.m, "s1", "idle"));
        return {delivered, ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(InboxDeliver, HoldsKeepTheMailAndSayWhy) {
    post("L1", now_ms());
    f.m->tables.turn_errors.put("s1", "boom");
    auto [delivered, err] = deliver();
    EXPECT_FALSE(delivered);
    EXPECT_EQ(count_of(err, "[tarnkit:inbox] s1: HOLDING the mailbox (idle) — this session's last turn ended in an "
                            "error, so pushing an inbox turn at it now would either fail again or bury the error. "
                            "Nothing is dropped; it is still in active/ and goes out after the next clean turn. The "
                            "error was: boom\n"),
              1u)
        << err;
    const Json state = f.doc("session-s1");
    EXPECT_EQ(json_str(state["hold"], "code"), "turn_errored") << state;

    // A person's stop outranks nothing here but is held all the same, with their words.
    f.m->tables.turn_errors.remove("s1");
    f.m->tables.user_stops.put("s1", "Paused by Ada.");
    std::tie(delivered, err) = deliver();
    EXPECT_FALSE(delivered);
    EXPECT_EQ(count_of(err, "[tarnkit:inbox] s1: HOLDING the mailbox (idle) — a person stopped this session and has "
                            "not sent anything since, so pushing an inbox turn at it now would restart the very work "
                            "they stopped. Nothing is dropped; it is still in active/ and goes out with their next "
                            "message. They said: Paused by Ada. It will run again on your next message.\n"),
              1u)
        << err;
    EXPECT_FALSE(fs::exists(mailbox / ".notified"));
    EXPECT_EQ(mail_list_active(mailbox).size(), 1u);
}

TEST_F(InboxDeliver, ThreeFailuresThenGivingUpUntilNewMail) {
    const std::string gone = (work.path() / "gone").string();
    f.live->put(SessionRow{"s1", gone, "daemon", "ws1", J("{}")});
    const uint64_t t0 = now_ms();
    post("L1", t0);
    std::ofstream(mailbox / ".held") << "1\n0\nmid-turn: queued\n";

    for (uint32_t i = 1; i <= 3; ++i) {
        auto [delivered, err] = deliver();
        EXPECT_FALSE(delivered);
        EXPECT_EQ(count_of(err, fmt::format("[tarnkit:inbox] s1: announcing 1 queued message(s) FAILED — the session "
                                            "directory {} is gone. They stay in active/ and will be retried at the "
                                            "next idle.\n",
                                            gone)),
                  1u)
            << err;
        EXPECT_EQ(f.m->idle.inbox_failures.get("s1"), i);
    }
    auto [delivered, err] = deliver();
    EXPECT_EQ(count_of(err, fmt::format("[tarnkit:inbox] s1: announcing this mailbox has failed 3 times — GIVING UP "
                                        "for now. The 1 message(s) stay in {} and are visible to `tarn session inbox "
                                        "list`; NEW mail re-arms the announcement.\n",
                                        mail_active_dir(mailbox).string())),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "announcing 1 unread"), 0u) << err;
    EXPECT_EQ(mailbox_file_text(mailbox / ".notified"), letter_file_name(t0, "L1"));
    EXPECT_TRUE(fs::exists(mailbox / ".last-bell"));
    EXPECT_FALSE(fs::exists(mailbox / ".held"));
    EXPECT_FALSE(f.m->idle.inbox_failures.has("s1"));

    // Announced: quiet until a new letter, which counts from zero again.
    std::tie(delivered, err) = deliver();
    EXPECT_EQ(err, "");
    post("L2", t0 + 1);
    std::tie(delivered, err) = deliver();
    EXPECT_EQ(count_of(err, "[tarnkit:inbox] s1: announcing 2 unread message(s) (idle) as a COUNT and ONE VERB"), 1u)
        << err;
    EXPECT_EQ(f.m->idle.inbox_failures.get("s1"), 1u);
    EXPECT_EQ(mail_list_active(mailbox).size(), 2u);
}

TEST_F(InboxDeliver, ASecondDeliveryOfTheSessionReturnsAtOnce) {
    post("L1", now_ms());
    {
        std::lock_guard lk(f.m->idle.delivering_mu);
        f.m->idle.inbox_delivering.insert("s1");
    }
    f.m->tables.turn_errors.put("s1", "boom");  // would log, were it looked at
    auto [delivered, err] = deliver();
    EXPECT_FALSE(delivered);
    EXPECT_EQ(err, "");
    std::lock_guard lk(f.m->idle.delivering_mu);
    EXPECT_TRUE(f.m->idle.inbox_delivering.contains("s1")) << "the running delivery keeps its place";
}

TEST(MailMarkAnnounced, NamesLettersByIdAndTimeAndWritesOnlyInTheMailbox) {
    test::TempDir dir;
    const fs::path mailbox = dir.path() / "mail";
    fs::create_directories(mailbox / "active");
    mail_mark_announced(mailbox, mail_list_active(mailbox));
    EXPECT_FALSE(fs::exists(mailbox / ".notified")) << "nothing waits, nothing is marked";

    // A hand-made letter whose id climbs out of the folder: its name comes from its id and time
    // only, and the file keeps the name it has.
    std::ofstream(mailbox / "active" / "evil.md") << "---\nid: ../../x\nsubject: s\nsent-ms: 1797122699123\n---\n\nb\n";
    std::ofstream(mailbox / "active" / "a.txt") << "not mail";
    std::ofstream(mailbox / "active" / ".x.md") << "not mail either";
    std::ofstream(mailbox / ".held") << "1\n0\nmid-turn: x\n";
    mail_mark_announced(mailbox, mail_list_active(mailbox));
    EXPECT_EQ(mailbox_file_text(mailbox / ".notified"), "2026-12-13T0044Z-_.._x.md");
    EXPECT_EQ(mail_notified_read(mailbox), std::set<std::string>{"2026-12-13T0044Z-_.._x.md"});
    EXPECT_FALSE(fs::exists(mailbox / ".held"));
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    EXPECT_EQ(entries, 7u) << "mail/, active/, the three files put there, .notified, .last-bell and nothing else";
    // The notice counts it stale by the same name.
    EXPECT_EQ(inbox_notice_render(mail_list_active(mailbox)), "<inbox n=\"1\" act=\"0\" stale=\"1\"/>\n");

    // Only the letters the agent was told of are marked: one that arrived while the announcement
    // was on its way stays fresh for the next one.
    const auto told = mail_list_active(mailbox);
    std::ofstream(mailbox / "active" / "late.md") << "---\nid: L9\nsubject: s\nsent-ms: 1797122759123\n---\n\nb\n";
    mail_mark_announced(mailbox, told);
    EXPECT_EQ(mail_notified_read(mailbox), std::set<std::string>{"2026-12-13T0044Z-_.._x.md"});
    EXPECT_EQ(mail_list_active(mailbox).size(), 2u);
}

}  // namespace
}  // namespace tarn::session
