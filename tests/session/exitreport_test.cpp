// The texts an agent's exit is reported with.
#include <gtest/gtest.h>

#include "session/exitreport.hpp"

namespace tarn::session {
namespace exitreport_tests {

TEST(ExitReport, StatusAndFailureTexts) {
    EXPECT_EQ(exit_status_text(plat::ExitStatus{3, 0}), "exited with status 3");
    // Status 0 is still reported as a failure, since the agent left without an answer.
    EXPECT_EQ(exit_status_text(plat::ExitStatus{0, 0}), "exited with status 0 without answering");
    // The second member is the signal. When it is set, the text names it and leaves out the -1.
    EXPECT_EQ(exit_status_text(plat::ExitStatus{-1, 9}), "was ended by signal 9");
    EXPECT_EQ(exit_status_text(Result<plat::ExitStatus>(fail("ECHILD"))),
              "ended in a way the daemon could not read (ECHILD)");

    const std::string head = "This message was recorded, but the agent process exited with status 3. Send again, or "
                             "restart the session if it keeps happening.";
    // The first argument is a phrase in the form exit_status_text returns, set into the sentence
    // after "the agent process". An empty stderr is stated openly.
    EXPECT_EQ(exit_failure_text("exited with status 3", {}), head + "\n\nIt wrote nothing to stderr on the way out.");
    EXPECT_EQ(exit_failure_text("exited with status 3", {"boom"}),
              head + "\n\nIts last 1 line of stderr:\n\n```\nboom\n```");
    EXPECT_EQ(exit_failure_text("exited with status 3", {"a", "b"}),
              head + "\n\nIts last 2 lines of stderr:\n\n```\na\nb\n```");
}

TEST(ExitReport, OutOfMemoryHintOnlyForASandboxEndingIn137) {
    // 137 is 128 + 9, the usual exit status for a process killed by SIGKILL, which is how the
    // kernel ends one that is out of memory.
    const plat::ExitStatus oom{137, 0};
    // An empty config still means a sandbox, with the default cap of 4g, and the hint proposes
    // twice that.
    auto hint = oom_hint(Json::object(), oom);
    ASSERT_TRUE(hint);
    EXPECT_NE(hint->find("a memory cap of 4g. If"), std::string::npos);
    EXPECT_NE(hint->find("raise it with `\"memory\": \"8g\"` in the sandbox config"), std::string::npos);
    EXPECT_NE(oom_hint(Json{{"memory", "12g"}}, oom)->find("cap of 12g."), std::string::npos);
    // No config, or a config of false, means no sandbox, so even status 137 gives no hint.
    EXPECT_FALSE(oom_hint(std::nullopt, oom));
    EXPECT_FALSE(oom_hint(Json(false), oom));
    EXPECT_FALSE(oom_hint(Json::object(), plat::ExitStatus{1, 0}));
}

TEST(ExitReport, MailWaitingCountsItsLetters) {
    const std::string two = exited_with_mail_text("m-1", 2);
    EXPECT_NE(two.find("on machine 'm-1'"), std::string::npos);
    // The count changes the noun and the verb, but the closing "them" stays the same.
    EXPECT_TRUE(two.ends_with("\n\n2 messages are already waiting in this session's inbox with nothing running to "
                              "read them."));
    EXPECT_TRUE(exited_with_mail_text("m-1", 1).ends_with("\n\n1 message is already waiting in this session's inbox "
                                                          "with nothing running to read them."));
}

}  // namespace exitreport_tests
}  // namespace tarn::session
