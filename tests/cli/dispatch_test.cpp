// The command tables, the help answered before anything runs, and how a handler's outcome becomes
// the exit status.
#include <gtest/gtest.h>

#include "account/help.hpp"
#include "base/buildinfo.hpp"
#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "cli/root.hpp"
#include "cli/version.hpp"
#include "foundation/startup.hpp"
#include "support/testing.hpp"

namespace tarn::cli {
namespace {

using Words = std::vector<std::string>;

std::string primary(std::span<const CommandRow> table, std::string_view word) {
    const CommandRow* row = find_command(table, word);
    return row ? std::string(row->word) : std::string("<none>");
}

// The two tables are looked up independently, so a word can be missing from one and present in the
// other: `-V` finds nothing in the dispatch table but reaches `version` in the root table.
TEST(CommandTables, EveryWordReachesItsFamily) {
    // word -> the family it runs, for both tables; exact and case-sensitive.
    const std::pair<const char*, const char*> dispatched[] = {
        {"__daemon_serve", "__daemon_serve"}, {"__tarnkit_supervise", "__tarnkit_supervise"},
        {"__self_upgrade", "__self_upgrade"}, {"__mcp_search", "__mcp_search"}, {"__host_helper", "__host_helper"},
        {"proc", "process"},     {"sessions", "session"}, {"briefing", "brief"},  {"channels", "channel"},
        {"issues", "issue"},     {"gates", "gate"},       {"svc", "service"},     {"workflows", "workflow"},
        {"crew", "feature"},     {"orgs", "org"},         {"navigator", "nav"},   {"devices", "device"},
        {"-h", "--help"},        {"help", "--help"},      {"-v", "--version"},    {"", "start"},
        {"attach", "attach"},    {"studio", "studio"},    {"workspaces", "workspaces"},
        {"Session", "<none>"},   {"version", "<none>"},   {"-V", "<none>"},       {"whoami", "<none>"},
        {"status", "<none>"},    {"federate", "<none>"},
    };
    for (auto [w, want] : dispatched) EXPECT_EQ(primary(dispatch_table(), w), want) << w;

    const std::pair<const char*, const char*> rooted[] = {
        {"ls", "list"},          {"ws", "workspace"},    {"invite", "invitation"}, {"domains", "domain"},
        {"tunnels", "tunnel"},   {"perm", "permission"}, {"art", "artifact"},      {"collections", "collection"},
        {"creations", "creation"}, {"-V", "version"},    {"--version", "version"}, {"account", "account"},
        {"gui", "<none>"},       {"login", "<none>"},    {"Status", "<none>"},
    };
    for (auto [w, want] : rooted) EXPECT_EQ(primary(root_table(), w), want) << w;

    // No word belongs to two rows of one table.
    for (auto table : {dispatch_table(), root_table()}) {
        // Gathers primary words and aliases into one list, skipping null alias slots, so a clash
        // is caught whether it is between two words, two aliases or one of each.
        std::vector<std::string_view> seen;
        for (const CommandRow& row : table) {
            seen.push_back(row.word);
            for (const char* w : row.aliases)
                if (w) seen.push_back(w);
        }
        for (size_t i = 0; i < seen.size(); ++i) {
            for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]);
        }
    }
    // The positions of the first and last rows are fixed as well as their contents, so adding a
    // row at either end of the table fails here.
    EXPECT_EQ(dispatch_table().front().word, "__daemon_serve");
    EXPECT_EQ(dispatch_table().back().word, "start");
}

// Checks the table of short help texts entry by entry and in order, then the inputs for which
// there must be no text. A nullopt means that no built-in help applies, not that an empty help was
// found.
TEST(CommandHelp, SimpleCommandsAnswerTheirHelpFlagOnly) {
    const std::pair<const char*, const char*> first_lines[] = {
        {"logout", "tarn logout — sign this computer out"},
        {"login", "tarn login [url] — approve this machine in a browser"},
        {"whoami", "tarn whoami — the account and workspace this machine is logged in as"},
        {"fix", "tarn fix [--dry-run] - repair what can be repaired; print what only you can do"},
        {"doctor", "tarn doctor [--json] [--explain] - what is wrong with THIS machine, and the command to fix it"},
        {"status", "tarn status — daemon + login status (alias for `tarn daemon status`)"},
        {"list", "tarn list — active tunnels and their public URLs"},
        {"ls", "tarn ls — alias for `tarn list`: active tunnels and their public URLs"},
        {"shared", "tarn shared — everything shared with you, plus pending invitations"},
        {"workspaces", "tarn workspaces — what THIS computer serves: workspace · role"},
        {"hosts", "tarn hosts — every machine in this workspace you can reach"},
        {"expose", "tarn expose <port|host:port> [--name N] — publish a local port"},
        {"unexpose", "tarn unexpose <name> — remove one tunnel"},
        {"start", "tarn start [dir] — start or resume an agent session on a machine"},
        {"install", "tarn install <runtime|tool>… — put an agent runtime or a missing CLI tool on THIS computer"},
        {"update", "tarn update — bring THIS machine's connector up to the latest published release"},
        {"federate", "tarn federate — run the federation connector in the foreground"},
        {"gui", "tarn gui — open the Tarnkit menu-bar control panel (macOS)"},
    };
    // Must be an ASSERT: the loop below indexes the table by position, and a shorter table would
    // be read past its end.
    ASSERT_EQ(terse_help_table().size(), std::size(first_lines));
    for (size_t i = 0; i < std::size(first_lines); ++i) {
        auto [word, line] = first_lines[i];
        EXPECT_EQ(terse_help_table()[i].word, word);
        // The flag comes after another word here, so it has to be found anywhere in the arguments,
        // not just in first place.
        auto text = builtin_command_help(word, {"x", "--help"});
        ASSERT_TRUE(text) << word;
        EXPECT_EQ(text->substr(0, text->find('\n')), line);
        EXPECT_TRUE(text->ends_with("\n")) << word;
        // Both spellings must return the identical text, with or without a word in front.
        EXPECT_EQ(builtin_command_help(word, {"-h"}), text);
    }
    EXPECT_EQ(builtin_command_help("logout", {"help"}), std::nullopt);  // only the two flags count
    EXPECT_EQ(builtin_command_help("logout", {}), std::nullopt);
    EXPECT_EQ(builtin_command_help("Logout", {"--help"}), std::nullopt);
    EXPECT_EQ(builtin_command_help("frobnicate", {"--help"}), std::nullopt);
    // Family words are declined even with a help flag, since a text returned here would answer in
    // place of the family's own help.
    for (std::string_view family : help_family_words()) {
        EXPECT_EQ(builtin_command_help(std::string(family), {"--help"}), std::nullopt) << family;
    }
    // A fixed count makes adding or removing a family word a deliberate change, to be made here
    // too.
    EXPECT_EQ(help_family_words().size(), 42u);
}

// Shows how the verb is found: words starting with a dash are skipped, and the first other word is
// the verb. The scan does not know that `-w` takes a value, so in `ws -w x where -h` the verb is
// `x`, and the general workspace help is chosen although `where` has help of its own.
TEST(CommandHelp, FamilyHelpLeavesVerbsWithTheirOwnHelpAlone) {
    struct Case {
        const char* first;
        Words rest;
        HelpFn want;  // null: no printer
    };
    const Case cases[] = {
        {"workspace", {"members", "--help"}, account::workspace_help},
        {"ws", {"--json", "--help"}, account::workspace_help},  // no verb at all
        {"workspace", {"select", "--help"}, nullptr},
        {"ws", {"-w", "x", "where", "-h"}, account::workspace_help},  // "x" is the verb: not one of the five
        {"ws", {"where", "-h"}, nullptr},
        {"workspace", {"members"}, nullptr},           // no help flag
        {"token", {"--help"}, account::token_help},
        {"tunnels", {"list", "-h"}, account::tunnel_help},
        {"perm", {"--help"}, account::permission_help},
        {"domains", {"--help"}, account::domain_help},
        {"user", {"--help"}, account::user_help},
        {"profile", {"-h"}, account::profile_help},
        {"invite", {"--help"}, nullptr},               // the invitation family prints its own
        {"session", {"steer", "--help"}, nullptr},
        {"lab", {"--help"}, nullptr},
        {"orgs", {"policy", "--help"}, nullptr},
    };
    for (const Case& c : cases) {
        auto got = family_help(c.first, c.rest);
        // Folds an absent result into a null pointer, so one comparison covers both the printer
        // expected and no printer expected.
        EXPECT_EQ(got.value_or(nullptr), c.want) << c.first << " " << testing::PrintToString(c.rest);
    }
}

// Checks only the beginnings, endings and a few key lines of the long texts, which leaves the
// wording between them free to change.
TEST(CommandHelp, FixedTextsKeepTheirShape) {
    EXPECT_TRUE(top_level_help_text().starts_with("\ntarn — Tarnkit AI workspace on Vexil (mesh)\n"));
    EXPECT_TRUE(top_level_help_text().ends_with("\n\n"));
    auto tunnel = account::account_help_text("tunnel");
    // The optional has to hold a text before the next check dereferences it.
    ASSERT_TRUE(tunnel);
    // The domain is filled in from the same constant the program uses, so changing that constant
    // does not break this check, while a help text that hard-codes another domain does.
    EXPECT_NE(tunnel->find(fmt::format("curl -sD- https://tl-<id>.{}/ -o /dev/null | grep -iE "
                                       "'^(HTTP|content-type|referrer-policy)'\n",
                                       account::public_tunnel_domain)),
              std::string_view::npos);
    EXPECT_TRUE(account::account_help_text("attach")->ends_with("an attachment is not.\n\n"));
    EXPECT_TRUE(daemon_usage_text().ends_with("status                is it running, and what is it serving\n"));
    EXPECT_EQ(retired_word_message("detach"),
              "`tarn detach <ws>` is now `tarn machine detach <ws>` — it removes the attachment AND closes the "
              "live connection.");
    // Retired words match case-sensitively, like the command tables.
    EXPECT_EQ(retired_word_message("Attach"), std::nullopt);
}

// The commit varies from build to build, so the expected lines are assembled from the value in
// this binary. Only its form is fixed: 12 characters or the word `unknown`.
TEST(Version, LinesCarryTheShortCommit) {
    std::string commit = buildinfo::commit_short();
    EXPECT_TRUE(commit == "unknown" || commit.size() == 12) << commit;
    EXPECT_EQ(version_line(), fmt::format("tarn version: 0.2.288 ({})\n", commit));
    EXPECT_EQ(root_version_line(), fmt::format("tarn 0.2.288 ({})\n", commit));
}

// The commit the build stamps: the source tree's own, never that of a repository around it.
TEST(Version, ATreeInsideAnotherRepositoryIsStampedUnknown) {
    // Builds real repositories in a temporary directory and runs the real stamping script on them,
    // so both git and cmake must be on the PATH.
    test::TempDir d;
    // The identity is passed on the command line because git refuses to commit without one, and a
    // build machine may have none configured.
    auto git = [&](const std::filesystem::path& dir, std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/env", "git", "-C", dir.string(), "-c", "user.email=t@example.com", "-c", "user.name=t"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv);
    };
    // Runs the stamping script for one source directory and returns the text between the quotes
    // after `commit = `.
    auto stamp = [&](const std::filesystem::path& src) {
        auto out = d / "buildinfo.hpp";
        // Every call writes to the same path. Deleting the old header first keeps a run that
        // writes nothing from passing on the previous result.
        std::filesystem::remove(out);
        auto r = test::run_process({"/usr/bin/env", "cmake", "-DSRC=" + src.string(), "-DOUT=" + out.string(), "-DVERSION=0.2.288",
                                    "-P", test::source_dir() + "/cmake/buildinfo.cmake"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string text = test::read_file(out);
        // The search string is 10 characters long including its opening quote, so at + 10 is the
        // first character of the value, and the length runs up to the closing quote.
        auto at = text.find("commit = \"");
        return text.substr(at + 10, text.find('"', at + 10) - at - 10);
    };
    auto outer = d / "outer";
    std::filesystem::create_directories(outer / "tarn");
    ASSERT_EQ(git(outer, {"init", "-q"}).exit_code, 0);
    ASSERT_EQ(git(outer, {"commit", "-q", "--allow-empty", "-m", "outer"}).exit_code, 0);
    // git searches parent directories for a repository, so asked from this plain subdirectory it
    // would report the outer commit. The stamp must not take that answer.
    EXPECT_EQ(stamp(outer / "tarn"), "");
    // The control case: the same script does stamp a full 40-character hash when the source
    // directory is itself the top of the checkout.
    EXPECT_EQ(stamp(outer).size(), 40u);

    // Its own checkout, even inside the other one, stamps its own commit.
    ASSERT_EQ(git(outer / "tarn", {"init", "-q"}).exit_code, 0);
    // The differing messages matter. Both commits have the same author, an empty tree and possibly
    // the same second, so with equal messages they could get the same hash and the last check
    // would fail.
    ASSERT_EQ(git(outer / "tarn", {"commit", "-q", "--allow-empty", "-m", "inner"}).exit_code, 0);
    std::string inner = stamp(outer / "tarn");
    EXPECT_EQ(inner.size(), 40u);
    EXPECT_NE(inner, stamp(outer));
}

// Stands in for a family that fails, repeating its first word in the error so the test can see
// that the arguments arrived. The words are taken by value so the coroutine owns them for as long
// as it runs.
asio::awaitable<Result<void>> failing_family(std::vector<std::string> rest) {
    co_return failf("bad {}", rest.empty() ? "" : rest[0]);
}
asio::awaitable<Result<void>> fine_family(std::vector<std::string>) { co_return Result<void>{}; }
// Derives the status from the argument count, starting above 255: two words give 302, a value that
// survives only if nothing on the way narrows it to a byte.
asio::awaitable<uint32_t> own_status_family(std::vector<std::string> rest) { co_return uint32_t(rest.size() + 300); }

// Runs each kind of row through run_command: a failed result prints `error: ` plus its message and
// gives 1, a successful one gives 0, and a numeric status is returned as it is.
TEST(RunCommand, OutcomesBecomeExitStatuses) {
    CommandRow failing{"f", {}, family_command<&failing_family>};
    // Capturing has to begin before the command runs, because the error line is written during the
    // run and not returned.
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(run_command(failing, {"x"})), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: bad x\n");

    CommandRow fine{"g", {}, family_command<&fine_family>};
    EXPECT_EQ(test::run(run_command(fine, {})), 0u);

    // A family that chooses its status gets it through unchanged; the process entry decides what a
    // status that does not fit an exit code becomes.
    CommandRow own{"h", {}, status_command<&own_status_family>};
    EXPECT_EQ(test::run(run_command(own, {"a", "b"})), 302u);

    // A row without a handler is a retired word and answers with its message.
    CommandRow gone{"studio"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(run_command(gone, {})), 1u);
    // The expected text comes from the retired-word lookup itself, so this checks the link between
    // row and message, not the wording.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt::format("error: {}\n", *retired_word_message("studio")));

    // Every row of both tables runs a handler or is a retired word with a message of its own.
    for (auto table : {dispatch_table(), root_table()})
        for (const CommandRow& row : table)
            EXPECT_TRUE(row.run || retired_word_message(row.word)) << row.word;
}

// Unknown words end with status 1 and one line on stderr, with a suggestion only for some near
// misses: `stauts` gets one and `doctr` does not. `gui` is refused here although it has a help
// text, so having help does not make a word runnable.
TEST(Dispatch, UnknownWordsGetTheRootAnswer) {
    struct Case {
        Words args;
        std::string err;
    };
    const Case cases[] = {
        {{"stauts"}, "error: unknown command 'stauts' — did you mean `tarn status`?  (`tarn --help` for all)\n"},
        {{"gui"}, "error: unknown command 'gui' (try `tarn --help`)\n"},
        {{"Status", "x"}, "error: unknown command 'Status' (try `tarn --help`)\n"},
        {{"doctr"}, "error: unknown command 'doctr' (try `tarn --help`)\n"},
        {{"sesion"}, "error: unknown command 'sesion' — did you mean `tarn session`?  (`tarn --help` for all)\n"},
        {{"İssue"}, "error: unknown command 'İssue' — did you mean `tarn issue`?  (`tarn --help` for all)\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(test::run(dispatch_command_line(c.args)), 1u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    // Pins the size of the suggestion vocabulary, so a change to the word list has to be repeated
    // here.
    EXPECT_EQ(root_suggestion_words().size(), 83u);
}

// Answers that need no I/O run on the calling thread alone: no worker, no blocking-pool thread.
TEST(Dispatch, AnswersWithoutIoStartNoThread) {
    // Points TARN_HOME at an empty temporary directory, so that the user's real state cannot
    // influence the outcome.
    test::TempDir home;
    test::ScopedEnv state("TARN_HOME", home.path().string());
    // Connects the real help and dispatch functions to async_main, so each case takes the
    // program's own path from arguments to answer.
    EntryPoints entry{.command_help = builtin_command_help, .dispatch_command_line = dispatch_command_line};
    const Words cases[] = {{"--version"}, {"--help"}, {"status", "--help"}, {"stauts"}, {"session"}};
    for (const Words& args : cases) {
        // Each case gets its own runtime. With a shared one, a thread started by an earlier
        // command would be blamed on all the later ones.
        Runtime rt(2);
        // Keeps hold of the global runtime before it is replaced, since it has to be put back at
        // the end of the iteration.
        Runtime& shared = runtime();
        set_runtime(&rt);
        // The output is captured and thrown away: this test is about threads, and the texts are
        // compared elsewhere.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rt.block_on(async_main(args, entry));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // Checked after block_on has returned, so a worker started at any point during the command
        // is noticed. The blocking pool is counted separately because it has threads of its own.
        EXPECT_FALSE(rt.started()) << args[0];
        EXPECT_EQ(rt.blocking().thread_count(), 0u) << args[0];
        // Has to happen before the iteration ends: `rt` is destroyed there, and the global pointer
        // would be left referring to a dead object.
        set_runtime(&shared);
    }
}

}  // namespace
}  // namespace tarn::cli
