// Session holds from real marker files in the mailbox and the manager's stop and turn-error
// tables: which source wins, the words for each, and the `hold` member written to the state
// document on the stand-in.
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "session/life/holds.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;

// Absent and empty differ: nullopt leaves the source out, while an empty string makes a marker or
// table entry without a reason, which still holds the session.
struct HoldSources {
    std::optional<std::string> locked, stopped, user_stop, turn_error;
};

// The folder is wiped first, so no marker from earlier use of the same id can decide a case. The
// two tables are not cleared, so each case that fills them needs an id of its own.
void holds_set_up(SessionManager& m, const std::string& id, const HoldSources& src) {
    auto dir = session_mail_dir(m, id);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (src.locked) std::ofstream(dir / ".locked") << *src.locked;
    if (src.stopped) std::ofstream(dir / ".stopped") << *src.stopped;
    if (src.user_stop) m.tables.user_stops.put(id, *src.user_stop);
    if (src.turn_error) m.tables.turn_errors.put(id, *src.turn_error);
}

TEST(SessionHolds, PrecedenceReasonsAndTexts) {
    auto m = session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                                 std::make_shared<LiveSessions>(), "m1", "h1");
    // The placeholder takes the reason. The template is a run-time string, so fmt needs
    // fmt::runtime around it below.
    const std::string latched = "EMERGENCY STOP is latched on this session: {}. It will not run until the latch is "
                                "released — this one does NOT clear by itself.";
    struct Case {
        const char* id;
        HoldSources src;
        std::optional<SessionHold> want;
        std::optional<std::string> text;
    };
    // The latch wins over a stop, the stop in memory over the stop file, and a stop over a turn
    // error. Reasons are trimmed, and a blank one gets the default of its own source without
    // giving way to the next: the file with two spaces still beats "boom". A blank stop in memory
    // and a blank stop file have different defaults.
    const Case cases[] = {
        {"hold-latch-and-stop", {" runaway loop \n", "paused", "paused", "boom"},
         SessionHold{HoldCode::emergency_stop_latched, "runaway loop"}, fmt::format(fmt::runtime(latched), "runaway loop")},
        {"hold-empty-latch", {"", std::nullopt, std::nullopt, std::nullopt},
         SessionHold{HoldCode::emergency_stop_latched, "emergency stop"},
         fmt::format(fmt::runtime(latched), "emergency stop")},
        {"hold-empty-stop", {std::nullopt, "  ", std::nullopt, "boom"}, SessionHold{HoldCode::user_stopped, "stopped by the user"},
         "stopped by the user It will run again on your next message."},
        {"hold-memory-beats-file", {std::nullopt, "from the file", "Paused by Ada.", std::nullopt},
         SessionHold{HoldCode::user_stopped, "Paused by Ada."}, "Paused by Ada. It will run again on your next message."},
        {"hold-empty-memory-stop", {std::nullopt, std::nullopt, " ", std::nullopt},
         SessionHold{HoldCode::user_stopped, "no reason was recorded"},
         "no reason was recorded It will run again on your next message."},
        {"hold-turn-error", {std::nullopt, std::nullopt, std::nullopt, " overloaded "},
         SessionHold{HoldCode::turn_errored, "overloaded"}, std::nullopt},
        {"hold-none", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        holds_set_up(*m, c.id, c.src);
        EXPECT_EQ(session_hold(*m, c.id), c.want) << c.id;
        // A turn error is a hold that gives no text here, so a caller must not read an empty text
        // as no hold. Its words come from session_hold_words, checked after the loop.
        EXPECT_EQ(session_hold_text(*m, c.id), c.text) << c.id;
    }
    EXPECT_EQ(session_hold_words({HoldCode::turn_errored, "overloaded"}),
              "The last turn ended in an error, so nothing is pushed at it until a clean turn goes through: overloaded");
    EXPECT_EQ(emergency_latch_read(session_mail_dir(*m, "hold-nowhere")), std::nullopt);
    // The slash in the id becomes an underscore, so an id stays one folder name under `sessions`
    // and cannot add a level to the path.
    EXPECT_EQ(session_mail_dir(*m, "a/b").filename(), "mail");
    EXPECT_EQ(session_mail_dir(*m, "a/b").parent_path(), m->state_dir / "sessions" / "a_b");
}

// A marker that is not a plain file still holds the session, under the default reason: a FIFO at
// its name neither hangs the send nor lets it by, and a link is not followed to another file.
TEST(SessionHolds, MarkersThatAreNoPlainFileStillHold) {
    auto m = session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                                 std::make_shared<LiveSessions>(), "m1", "h1");
    struct Case {
        const char* id;
        const char* marker;
        bool fifo;
        SessionHold want;
    };
    const Case cases[] = {
        {"hold-fifo-latch", ".locked", true, SessionHold{HoldCode::emergency_stop_latched, "emergency stop"}},
        {"hold-link-latch", ".locked", false, SessionHold{HoldCode::emergency_stop_latched, "emergency stop"}},
        {"hold-fifo-stop", ".stopped", true, SessionHold{HoldCode::user_stopped, "stopped by the user"}},
        {"hold-link-stop", ".stopped", false, SessionHold{HoldCode::user_stopped, "stopped by the user"}},
    };
    for (const auto& c : cases) {
        holds_set_up(*m, c.id, {});
        const auto dir = session_mail_dir(*m, c.id);
        const auto at = dir / c.marker;
        // Opening a FIFO for reading blocks until a writer comes, and none ever does here, so a
        // plain open of the marker would hang this test.
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << c.id;
        } else {
            // The target is a readable file with a reason of its own. If the link were followed,
            // that reason would replace the default one and the comparison would fail.
            std::ofstream(dir / "elsewhere") << "a reason planted elsewhere";
            std::filesystem::create_symlink(dir / "elsewhere", at);
        }
        EXPECT_EQ(session_hold(*m, c.id), c.want) << c.id;
    }
    // A mailbox path that runs through a file holds nothing.
    holds_set_up(*m, "hold-file-mailbox", {});
    const auto mailbox = session_mail_dir(*m, "hold-file-mailbox");
    // With a file in the folder's place, looking up a marker beneath it fails with ENOTDIR and not
    // ENOENT. That has to count as no marker, unlike the odd markers above, which exist.
    std::filesystem::remove_all(mailbox);
    std::ofstream(mailbox) << "not a folder";
    EXPECT_EQ(session_hold(*m, "hold-file-mailbox"), std::nullopt);
}

TEST(SessionHolds, PublishWritesTheHoldMember) {
    ManagerFixture f;
    f.put_row("hp1", Json::object());
    holds_set_up(*f.m, "hp1", {});
    f.m->tables.user_stops.put("hp1", "Paused.");
    run(session_hold_publish(f.m, "hp1"));
    // `why` carries the full text for the user, with the sentence on when the session runs again,
    // and not the bare reason "Paused.".
    EXPECT_EQ(json_compact(f.doc("session-hp1")["hold"]),
              R"({"code":"user_stopped","why":"Paused. It will run again on your next message."})");

    f.m->tables.user_stops.remove("hp1");
    run(session_hold_publish(f.m, "hp1"));
    auto sent = f.patches("session-hp1");
    ASSERT_EQ(sent.size(), 2u);
    auto patch = json_parse(sent[1].body).value_or(Json(nullptr));
    // The key is checked before it is read, because operator[] on a non-const Json adds a null for
    // a missing key, and the is_null check would then pass for a patch that never named `hold`.
    ASSERT_TRUE(patch.contains("hold")) << sent[1].body;
    // Null in the patch is what takes the member out of the document. Leaving `hold` out of the
    // patch would keep the old hold there after the stop is gone.
    EXPECT_TRUE(patch["hold"].is_null());
    EXPECT_TRUE(patch["lastActivityAt"].is_number());
    EXPECT_FALSE(f.doc("session-hp1").contains("hold"));
}

}  // namespace
}  // namespace tarn::session
