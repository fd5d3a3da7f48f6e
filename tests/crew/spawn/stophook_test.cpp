// The crew child's Stop hook: the settings entry it adds (and the documents it will not touch), and
// the script itself run by /bin/sh against a fake `tarn` that records its words.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.hpp"
#include "crew/spawn/stophook.hpp"
#include "crew/gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Only text is handled by `settings_with_stop`, so this script does not have to exist. The path
// has no characters that need quoting and should appear in the document as it stands.
constexpr std::string_view kCmd = "/w/c/.claude/crew/stop-hook.sh";

TEST(StopHookSettings, AddsOneEntryAfterOthersAndKeepsTheRest) {
    // Another tool's Stop entry, an empty sibling list and a key after `hooks` are all here, so a
    // lost or reordered part would show.
    const std::string other = R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}],"Pre":[]},"z":1})";
    auto once = stophook::settings_with_stop(other, kCmd, "s.json");
    ASSERT_TRUE(once) << once.error().message;
    // The output goes back in as input. An entry appended twice would make the two texts differ.
    auto twice = stophook::settings_with_stop(*once, kCmd, "s.json");
    ASSERT_TRUE(twice);
    EXPECT_EQ(*once, *twice);  // arming again replaces its own entry
    EXPECT_TRUE(twice->ends_with("}\n"));
    const Json doc = test::J(twice->c_str());
    EXPECT_EQ(test::keys_of(doc), (std::vector<std::string>{"model", "hooks", "z"}));
    EXPECT_EQ(test::keys_of(doc["hooks"]), (std::vector<std::string>{"Stop", "Pre"}));
    // The foreign entry keeps its place at index 0, and the crew's own goes behind it.
    ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "echo hi");
    EXPECT_EQ(json_compact(doc["hooks"]["Stop"][1]),
              R"({"hooks":[{"type":"command","command":"/w/c/.claude/crew/stop-hook.sh"}]})");

    // A missing file and a blank one are treated alike: both start from a new object that holds
    // only `hooks`.
    for (std::optional<std::string> empty : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
        auto fresh = stophook::settings_with_stop(empty, kCmd, "s.json");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(test::keys_of(test::J(fresh->c_str())), std::vector<std::string>{"hooks"});
    }
}

TEST(StopHookSettings, RefusesDocumentsItCannotUnderstand) {
    // A parse failure is reported under the name the caller passed, `s.json`, while the three
    // shape errors name `settings.local.json` themselves. All of them refuse, because writing
    // would destroy content the code cannot merge into.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "settings.local.json is not a JSON object - refusing to overwrite it"},
        {"{nope", "s.json already exists and is not valid JSON ("},
        {R"({"hooks":[]})", "settings.local.json has a non-object \"hooks\" - refusing to overwrite it"},
        {R"({"hooks":{"Stop":{}}})", "settings.local.json has a non-array \"hooks.Stop\" - refusing to overwrite it"},
    };
    for (const auto& [text, want] : cases) {
        auto r = stophook::settings_with_stop(std::string(text), kCmd, "s.json");
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    }
}

TEST(StopHookArm, WritesAnExecutableScriptAndLeavesABadDocumentAlone) {
    test::TempDir tmp;
    // The folder name has both a space and an apostrophe, so the command written later needs real
    // shell quoting.
    const fs::path child = tmp / "it's here";
    gitfix::put(child / ".claude" / "settings.local.json", "[]");
    auto a = stophook::arm(child, "L", true);
    EXPECT_FALSE(a.installed);
    ASSERT_EQ(a.notes.size(), 1u);
    // A refusal comes back as a note and not as an error, and the note spells out the result: this
    // child will not report when it stops.
    EXPECT_EQ(a.notes[0], "stop hook NOT installed in " + child.string() +
                              ": settings.local.json is not a JSON object - refusing to overwrite it. This child will "
                              "not report when it stops.");
    // The refused document must keep its exact bytes.
    EXPECT_EQ(read_file(child / ".claude" / "settings.local.json"), "[]");

    // With the bad document gone, the next arming starts from nothing, so its entry is the first
    // under `Stop`.
    fs::remove(child / ".claude" / "settings.local.json");
    a = stophook::arm(child, "L", true);
    ASSERT_TRUE(a.installed) << (a.notes.empty() ? "" : a.notes[0]);
    const fs::path script = child / ".claude" / "crew" / "stop-hook.sh";
    EXPECT_EQ(test::mode_of(script), 0755u);
    EXPECT_EQ(read_file(child / ".claude" / "crew" / ".gitignore"), "*\n");
    // The path holds a quote, so the command is the path as one shell word.
    const Json doc = test::J(read_file(child / ".claude" / "settings.local.json").c_str());
    // Inside single quotes the shell cannot escape an apostrophe, so the word is closed, `\'` is
    // added and the word is opened again: `it's` becomes `it'\''s`.
    EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "'" + tmp.path().string() + "/it'\\''s here/.claude/crew/stop-hook.sh'");

    // With the last argument false, the result says not installed even though an earlier call has
    // already installed the hook here.
    EXPECT_FALSE(stophook::arm(child, "L", false).installed);
    EXPECT_EQ(stophook::arm("", "L", true).notes,
              std::vector<std::string>{"stop hook NOT installed: no child directory to install it into. This child "
                                       "will not report when it stops."});
}

// A git worktree with the hook armed, and a fake `tarn` whose body is given.
struct HookRig {
    // This member has to stay above `crew`, whose initializer reads `repo.lead`; members are built
    // in the order they are declared.
    gitfix::Repo repo;
    test::TempDir bin;
    fs::path crew = repo.lead / ".claude" / "crew";
    explicit HookRig(std::string_view lead, const std::string& tarn_body) {
        EXPECT_TRUE(stophook::arm(repo.lead, lead, true).installed);
        // The fake lives outside the repository, so it does not add to the uncommitted count that
        // the hook reports.
        gitfix::put(bin / "tarn", "#!/bin/sh\n" + tarn_body);
        fs::permissions(bin / "tarn", fs::perms(0755));
        // Gives the hook one uncommitted file to count. The untracked settings under `.claude`
        // make the second, while the crew folder is ignored.
        gitfix::put(repo.lead / "dirty.txt", "x");
    }
    // The payload travels as `$1`, with `hook` filling `$0`, so its quotes and line breaks need no
    // escaping. The fake's folder comes first in PATH so that it is found before a real `tarn`,
    // and the relative script path works because the lead is the working directory.
    test::ProcessResult run(const std::string& payload) {
        const char* path = std::getenv("PATH");
        return test::run_process({"/bin/sh", "-c", "printf '%s' \"$1\" | sh .claude/crew/stop-hook.sh", "hook", payload},
                                 {{"PATH", (bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"))},
                                  {"TARNKIT_SESSION_ID", "kid-1"}},
                                 repo.lead);
    }
};

TEST(StopHookScript, TellsTheLeadOneLineAndAQuotedLeadStaysOneWord) {
    // The fake writes each argument on its own line beside itself. If the quoted lead or the
    // message were split into words, extra lines would appear.
    HookRig rig("a'b", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv\"\n");
    auto r = rig.run("{}");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string sha = gitfix::sh(rig.repo.lead, "git rev-parse --short HEAD");
    const std::string argv = read_file(rig.bin / "tarn.argv");
    // Exactly four arguments are expected: `session`, `send`, the lead and the whole message.
    // `substr` takes off the newline that git put after the hash.
    EXPECT_EQ(argv, "session\nsend\na'b\ncrew child kid-1 stopped - branch main @ " + sha.substr(0, sha.size() - 1) +
                        ", 2 uncommitted, 0 unpushed. Detail: " + rig.crew.string() + "/last-stop.md\n");
    const std::string detail = read_file(rig.crew / "last-stop.md");
    EXPECT_TRUE(detail.starts_with("# kid-1 stopped\n\n- branch: main\n")) << detail;
    EXPECT_NE(detail.find("## uncommitted\n\n```\n"), std::string::npos);

    // A stop the hook itself caused ends at once, whatever the spacing.
    fs::remove(rig.bin / "tarn.argv");
    // Both traces of the first run are removed, so their absence later proves that the second run
    // neither wrote a detail file nor sent anything.
    fs::remove(rig.crew / "last-stop.md");
    r = rig.run("{ \"stop_hook_active\" :\n true }");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(rig.crew / "last-stop.md"));
    EXPECT_FALSE(fs::exists(rig.bin / "tarn.argv"));
}

TEST(StopHookScript, AFailedSendIsLoggedAndStillExitsZero) {
    HookRig rig("L", "echo refused >&2\nexit 3\n");
    auto r = rig.run("{}");
    // The hook ends with 0 even when the send failed, so the failure has to be looked for in the
    // log.
    EXPECT_EQ(r.exit_code, 0);
    const std::string log = read_file(rig.crew / "stop-hook.log");
    EXPECT_NE(log.find("Z DISCARDED the stop report for kid-1 - 'tarn session send L' exited 3. The lead was NOT told."),
              std::string::npos)
        << log;
    // The fake wrote to stderr, so this file must collect the error stream of the send as well.
    EXPECT_EQ(read_file(rig.crew / ".stop-send.out"), "refused\n");
}

TEST(StopHookScript, ASendThatHangsIsStoppedAfterItsBudget) {
    // The send would hang for five minutes: ending well before that shows it was stopped, with room
    // for a loaded machine past the 20 s budget.
    HookRig rig("L", "exec sleep 300\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig.run("{}");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.exit_code, 0);
    // The cast drops the fraction of a second, so 19 leaves a little slack below the 20 s budget.
    EXPECT_GE(secs, 19);
    EXPECT_LE(secs, 120);
    // A timeout gets its own wording in the log, apart from the line that gives an exit status.
    EXPECT_NE(read_file(rig.crew / "stop-hook.log")
                  .find("DISCARDED the stop report for kid-1 - 'tarn session send L' did not return within 20s and was "
                        "stopped."),
              std::string::npos);
}

// A kill -9 in the middle of rewriting the agent's settings leaves a document that parses: the old
// one or the new one, never half of either.
TEST(StopHookArm, AKillMidRewriteLeavesAWholeDocument) {
    test::TempDir tmp;
    const fs::path settings = tmp / ".claude" / "settings.local.json";
    // The large value makes each rewrite long enough for a kill to land inside it, and its known
    // length shows whether any of it was lost.
    const std::string big = R"({"keep":")" + std::string(200000, 'k') + R"("})";
    for (int round = 0; round < 12; ++round) {
        // Written before the fork, so every round starts from a whole document even if the child
        // is killed before its first rewrite.
        gitfix::put(settings, big);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must never leave this loop. If it returned, it would carry on with the
            // parent's test and delete the temporary folder that both of them use.
            for (;;) (void)stophook::arm(tmp.path(), "L", true);
        }
        // The delay grows from 2 ms to 18.5 ms over the twelve rounds, so the kills land at
        // different points of the rewrite.
        usleep(2000 + round * 1500);
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting first makes sure that the child is gone and can write no more before the
        // document is read.
        waitpid(pid, &status, 0);
        auto doc = json_parse(read_file(settings));
        ASSERT_TRUE(doc) << "round " << round;
        // Parsing is not enough: the agent's own setting must also survive at full length, whether
        // the old or the new document is found.
        EXPECT_EQ((*doc)["keep"].get<std::string>().size(), 200000u);
    }
}

}  // namespace
}  // namespace tarn::crew
