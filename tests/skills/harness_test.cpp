// The runtime catalogue's pure helpers, the status file, the agent PATH, and the prerequisite shim
// (run for real with /bin/sh, since what it does at a shell is its whole point).
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "skills/harness/harness.hpp"
#include "skills/harness/harnessinstall.hpp"
#include "skills/harness/toolprereq.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The kept PATH is process-wide: each test that widens it puts the original back.
struct KeptPath {
    // The value is taken at construction, so a test must declare its KeptPath before its first
    // process_path_set; declared later, it would restore the widened path. An absent path comes
    // back as an empty one.
    std::optional<std::string> saved = plat::process_path();
    ~KeptPath() { plat::process_path_set(saved.value_or("")); }
};

// A token needs at least one dot, so "v8" gives none. Brackets and the words around the number are
// dropped.
TEST(HarnessVersions, TokensMajorsAndOrder) {
    EXPECT_EQ(version_token("codex-cli 0.161.0"), "0.161.0");
    EXPECT_EQ(version_token("(2.1.3)"), "2.1.3");
    EXPECT_EQ(version_token("2.1.294 (Claude Code)"), "2.1.294");
    EXPECT_EQ(version_token("no version here v8"), std::nullopt);
    // The input is raw command output, so the leading "v" and the trailing newline must both be
    // tolerated; "v20.11.1\n" gives 20.
    EXPECT_EQ(node_major("v20.11.1\n"), 20u);
    EXPECT_EQ(node_major("v8"), std::nullopt);  // no dot: not a version
    EXPECT_EQ(node_major(""), std::nullopt);

    struct Case {
        const char* a;
        const char* b;
        // Compared for equality, so version_compare must return exactly -1, 0 or 1 and not just a
        // value of the right sign.
        int want;
    } cases[] = {
        {"v1.10", "1.9", 1},        {"1.2", "1.2.0", 0},       {"1.2.0-beta", "1.2.0", -1},
        {"1.2.0+build5", "1.2.0", 0}, {"0.161.0", "0.161.0", 0}, {"2.1.0", "2.1.294", -1},
        // A component that is not a number counts as 0, so a garbled version never outranks a release.
        {"1.x", "1.0", 0},
    };
    // Components compare as numbers: in "v1.10" against "1.9", 10 beats 9, where a text comparison
    // would say the opposite. A component that is absent counts as 0, a "-beta" suffix ranks below
    // the plain release, and a "+build5" suffix changes nothing.
    for (const auto& c : cases) EXPECT_EQ(version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(HarnessExcerpt, PrefersErrorStreamAndKeepsTheTail) {
    // The error stream wins as soon as it holds more than blanks. Each line is trimmed and the
    // line breaks become a visible mark, so the excerpt fits on one log line.
    EXPECT_EQ(output_excerpt("out\n", "  line one\nline two\n"), "line one ⏎ line two");
    // An error stream of blanks alone counts as empty, and the excerpt falls back to standard
    // output.
    EXPECT_EQ(output_excerpt(" only out \n", " \n"), "only out");
    // 400 characters is the longest text kept whole; nothing is cut and no ellipsis is added.
    const std::string exact(400, 'x');
    EXPECT_EQ(output_excerpt("", exact), exact);
    // 401 characters: the leading "A" is the one dropped and the final "Z" survives, because the
    // end of the output is the part that is kept.
    const std::string over = "A" + std::string(399, 'x') + "Z";
    EXPECT_EQ(output_excerpt("", over), "…" + std::string(399, 'x') + "Z");
    // Characters, not bytes: 401 two-byte characters keep the last 400 whole.
    std::string wide;
    // Each "é" is two bytes in UTF-8, 802 in all. One character too many means that exactly two
    // bytes go, hence substr(2); a cut counted in bytes could split a character and leave broken
    // text.
    for (int i = 0; i < 401; ++i) wide += "é";
    EXPECT_EQ(output_excerpt("", wide), "…" + wide.substr(2));
}

TEST(HarnessNames, SplitKeepsTableOrderAndEachNameOnce) {
    // "pi" is given first and twice, yet the runtimes come back as claude, then pi, once each.
    // Names match by exact case, so "Claude" is no runtime and lands in the rest, which keeps the
    // order of the input and also drops repeats.
    auto [runtimes, rest] = split_install_names({"pi", "jq", "claude", "pi", "jq", "Claude"});
    ASSERT_EQ(runtimes.size(), 2u);
    EXPECT_EQ(runtimes[0]->id, "claude");
    EXPECT_EQ(runtimes[1]->id, "pi");
    EXPECT_EQ(rest, (std::vector<std::string>{"jq", "Claude"}));
    EXPECT_EQ(harness_by_id("Claude"), nullptr);
    EXPECT_EQ(harness_ids_text(), "claude, codex, pi");

    const Harness& codex = *harness_by_id("codex");
    ScopedEnv none("TARN_VENDOR_BASE", std::nullopt);
    EXPECT_EQ(harness_latest_url(codex, "https://npm.example/"), "https://npm.example/@openai/codex/latest");
    EXPECT_TRUE(harness_latest_url(*harness_by_id("claude"), "").starts_with("https://"));
}

TEST(HarnessNames, AVendorAddressIsOneWordOfTheInstallerLine) {
    KeptPath keep;
    TempDir dir;
    // The log is how the test sees the arguments that the shell finally passed to curl, after all
    // its quoting was undone.
    const std::string log = (dir / "log").string();
    // A stand-in's address replaces scheme and host; the shell must see it as data, never as code.
    ScopedEnv vendor("TARN_VENDOR_BASE", "http://127.0.0.1:9/$(touch " + (dir / "ran").string() + ");x");
    ScopedEnv fake_log("FAKE_LOG", log);
    ScopedEnv sh("SHELL", "/bin/sh");
    // The fakebin directory comes first, so its commands win over the system's of the same name.
    plat::process_path_set(test::source_dir() + "/tests/standins/fakebin:/usr/bin:/bin");
    // The install is expected to fail here; what matters is the command line it logged on the way.
    EXPECT_FALSE(run_install_command(harness_install_line(*harness_by_id("claude")), {}, false, "x"));
    const std::string logged = test::read_file(log);
    EXPECT_NE(logged.find("curl --proto =https -fsSL -o "), std::string::npos) << logged;
    // The space before and the newline after pin the address as the last word of the line, with
    // its "$(", ")" and ";" still literal. Had the shell expanded any of it, the text would differ
    // and the "ran" file would exist.
    EXPECT_NE(logged.find(" " + claude_installer_url() + "\n"), std::string::npos) << logged;
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(HarnessNodeNote, RefusesOnlyNpmRuntimesBelowTwenty) {
    const Harness& claude = *harness_by_id("claude");
    const Harness& codex = *harness_by_id("codex");
    // claude does not depend on node, so even a computer with no node at all gets no note.
    EXPECT_EQ(node_requirement_note(claude, std::nullopt), std::nullopt);
    // 20 itself is enough: the bound is inclusive.
    EXPECT_EQ(node_requirement_note(codex, 20u), std::nullopt);
    // An absent node and an old one get different wording. Among the old ones, 18 gets the plain
    // requirement, while 11 and 16 also get a remark on their age.
    EXPECT_NE(node_requirement_note(codex, std::nullopt)->find("has no `node` on PATH, and `codex`"), std::string::npos);
    EXPECT_NE(node_requirement_note(codex, 18u)->find("`node` is v18, and `codex` needs node 20"), std::string::npos);
    EXPECT_NE(node_requirement_note(codex, 11u)->find("v11 — node 10 and 11 are from 2019"), std::string::npos);
    EXPECT_NE(node_requirement_note(codex, 16u)->find("v16 — that line is from 2021"), std::string::npos);
}

TEST(HarnessStatus, InterruptedAfterThirtyMinutes) {
    const uint64_t now = 10'000'000'000;
    auto member = [](const char* state, std::optional<uint64_t> at) {
        Json m = {{"state", state}, {"source", "request"}};
        // Without a time the member is left out altogether, not written as null, which is the
        // record the "no time" case below needs.
        if (at) m["at"] = *at;
        return m;
    };
    // Times are in milliseconds, so 30 minutes is 1,800,000. At 29 minutes the install still
    // counts as running; at exactly 30 it counts as interrupted.
    EXPECT_EQ(harness_status_view(member("installing", now - 29 * 60'000), now)["state"], "installing");
    Json stale = harness_status_view(member("installing", now - 30 * 60'000), now);
    EXPECT_EQ(stale["state"], "failed");
    EXPECT_EQ(stale["detail"], std::string(kInterruptedDetail));
    // Only the state and the detail are replaced in the view; the other members of the record pass
    // through.
    EXPECT_EQ(stale["source"], "request");
    // With no time the age cannot be told, and the record is shown as failed; otherwise it could
    // stay "installing" for ever.
    EXPECT_EQ(harness_status_view(member("installing", std::nullopt), now)["state"], "failed");
    // Age matters only while installing: a finished record stays as it is, even with a time of 0.
    EXPECT_EQ(harness_status_view(member("installed", 0), now)["state"], "installed");
}

TEST(HarnessStatus, WritersKeepEachOthersMembers) {
    TempDir dir;
    // Valid JSON of the wrong type: the reader treats an array as an empty object, and the writers
    // below must be able to start from that.
    test::write_file(harness_status_path(dir.path()), "[1, 2]");
    EXPECT_EQ(harness_status_read(dir.path()), Json::object());
    // Many writers at once, each its own member: a read-modify-write without the lock loses some.
    std::vector<std::thread> writers;
    // Each thread copies i, since the loop variable changes while threads are starting. The
    // directory is captured by reference, which holds because all threads are joined before it
    // goes.
    for (int i = 0; i < 16; ++i)
        writers.emplace_back([&, i] { harness_status_write(dir.path(), "rt" + std::to_string(i), Json{{"state", "installed"}}); });
    for (auto& t : writers) t.join();
    Json doc = harness_status_read(dir.path());
    // All 16 members, "rt0" to "rt15", must be there; a lost update would show as a smaller count.
    EXPECT_EQ(doc.size(), 16u);
    // No selection file has been written yet, and that reads as an empty selection, not as an
    // error.
    EXPECT_EQ(harness_selection_read(dir.path()), std::vector<std::string>{});
    // The number is dropped for not being a string, while "frob" is kept although no runtime has
    // that id: the reader checks types and leaves the lookup to its callers.
    test::write_file(dir / "agent-harnesses.json", R"({"ids":["codex",7,"frob"]})");
    EXPECT_EQ(harness_selection_read(dir.path()), (std::vector<std::string>{"codex", "frob"}));
}

TEST(HarnessPath, AppendsExistingUserDirsOnceAndChildrenSeeThem) {
    KeptPath keep;
    TempDir home;
    // Only these two directories exist in the temporary home, so other candidates under it are
    // skipped as absent.
    fs::create_directories(home / ".local/bin");
    fs::create_directories(home / ".cargo/bin");
    const std::string local = (home / ".local/bin").string(), cargo = (home / ".cargo/bin").string();
    ScopedEnv h("HOME", home.path().string());
    plat::process_path_set("/usr/local/bin:/usr/bin:/bin:" + local + "/");  // already there, written with a trailing slash
    // The return value lists only what this call added. The entry with the trailing slash is
    // recognised as the same directory, so just the cargo one is new, and a second call adds
    // nothing.
    EXPECT_EQ(agent_spawn_path(), std::vector<std::string>{cargo});
    EXPECT_EQ(agent_spawn_path(), std::vector<std::string>{});

    // Starting again from the bare system path shows the order of the additions: .local/bin before
    // .cargo/bin.
    plat::process_path_set("/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(agent_spawn_path(), (std::vector<std::string>{local, cargo}));
    plat::SpawnOptions so;
    so.argv = {"/bin/sh", "-c", "printf %s \"$PATH\""};
    // No PATH is set in the options, so what the child prints is what it got from the kept path.
    auto cap = plat::run_capture(so);
    ASSERT_TRUE(cap) << cap.error().message;
    // The user directories go at the end, so a system command keeps its precedence over one of the
    // same name in the home.
    EXPECT_EQ(cap->out, "/usr/local/bin:/usr/bin:/bin:" + local + ":" + cargo);

    // This nests over the HOME set above. Scoped values are undone in reverse order, so the
    // temporary home comes back first and the real one last.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(agent_spawn_path(), std::vector<std::string>{});
}

TEST(HarnessPath, EmptyEntriesNeverMeanTheWorkingDirectory) {
    TempDir dir;
    test::write_file(dir / "claude", "#!/bin/sh\n");
    ::chmod((dir / "claude").c_str(), 0755);
    const fs::path cwd = fs::current_path();
    // The working directory now holds an executable "claude". A shell reads an empty PATH entry as
    // the current directory, so a lookup with that habit would find it here.
    fs::current_path(dir.path());
    EXPECT_EQ(find_on_path("claude", std::string(":/nonexistent:")), std::nullopt);
    EXPECT_EQ(find_on_path("claude", std::nullopt), std::nullopt);
    // The working directory belongs to the whole process and must be put back before the temporary
    // one is removed, or later tests would run from a directory that is gone.
    fs::current_path(cwd);
    // The counter-check: the same file is found through a named entry, so the misses above came
    // from the empty entries and not from the file.
    EXPECT_EQ(find_on_path("claude", "/nonexistent:" + dir.path().string()), dir / "claude");
}

TEST(HarnessDiagnosis, NamesWhereItLooked) {
    KeptPath keep;
    const Harness& codex = *harness_by_id("codex");
    // Eight entries, of which the message lists the first six and counts the rest: 8 - 6 = 2 more.
    // The directories need not exist to be named.
    plat::process_path_set("/a:/b:/c:/d:/e:/f:/g:/h");
    std::string d = path_empty_diagnosis(codex, "out");
    EXPECT_NE(d.find("codex is still not findable — looked in /a, /b, /c, /d, /e, /f (+2 more)."), std::string::npos) << d;
    EXPECT_NE(d.find("check `node -v` on this computer — output: out"), std::string::npos) << d;
    plat::process_path_set("");
    EXPECT_NE(path_empty_diagnosis(codex, "").find("EMPTY PATH, which is the fault by itself"), std::string::npos);
}

// In "third" the marker has blanks on both sides and still counts. In "long" it stands on the
// second line, within the line limit, but starts at byte 301.
TEST(ToolShim, MarkerOnlyWithinThreeLinesAndTheFirstBytes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        bool shim;
    } cases[] = {
        {"third", "#!/bin/sh\n# x\n  # tarnkit-prerequisite-shim  \nexit 0\n", true},
        {"fourth", "#!/bin/sh\n# x\n# y\n# tarnkit-prerequisite-shim\n", false},
        // A 300-byte first line pushes the marker past the bytes read.
        {"long", "#" + std::string(299, 'x') + "\n# tarnkit-prerequisite-shim\n", false},
    };
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.text);
        EXPECT_EQ(is_prerequisite_shim(dir / c.name), c.shim) << c.name;
    }
    // The link points at a genuine shim and is still refused: the check looks at the entry itself
    // and does not follow it.
    fs::create_symlink(dir / "third", dir / "link");
    EXPECT_FALSE(is_prerequisite_shim(dir / "link"));
    // Removal applies the same check first, so a file that is not recognised stays where it is and
    // the call returns false.
    EXPECT_FALSE(prerequisite_shim_remove(dir.path(), "fourth"));
    EXPECT_TRUE(fs::exists(dir / "fourth"));
    EXPECT_TRUE(prerequisite_shim_remove(dir.path(), "third"));
    EXPECT_FALSE(fs::exists(dir / "third"));
}

TEST(ToolShim, ExplainsAtAShellUnlessARealOneIsElsewhere) {
    KeptPath keep;
    TempDir state, other;
    const ToolRow& curl = *tool_row("curl");
    // The quote in "box'1" tests the quoting in the generated script; left bare, it would break
    // the shell text. The last argument is the earlier failure, of which there is none.
    auto shim = prerequisite_shim_write(curl, state.path(), "box'1", std::nullopt);
    ASSERT_TRUE(shim) << shim.error().message;
    EXPECT_EQ(test::mode_of(*shim) & 0777, 0755u);
    const std::string bin = tool_bin_dir(state.path()).string();

    // The shim is started by its full path, so the PATH given here affects only where the shim
    // itself looks for a real curl.
    auto run_shim = [&](const std::string& path) {
        plat::SpawnOptions so;
        so.argv = {shim->string(), "-s", "a b"};
        so.env["PATH"] = path;
        return plat::run_capture(so);
    };
    // The shim needs nothing from PATH: /bin/sh and its builtins.
    auto alone = run_shim(bin + "::/nonexistent");
    // That PATH held the shim's own directory, an empty entry and one that does not exist. The
    // shim must not take itself for the real tool, or it would start itself again and again.
    ASSERT_TRUE(alone);
    // 127 is the status a shell gives for a command it cannot find, so scripts that test for it
    // behave as if no shim were there.
    EXPECT_EQ(alone->status.code, 127) << alone->err;
    EXPECT_EQ(alone->err.find("curl: not installed on box'1, and this session cannot install it for you."), 0u) << alone->err;
    // No earlier failure was passed, so the text must not speak of one.
    EXPECT_EQ(alone->err.find("last automatic attempt"), std::string::npos);
    EXPECT_NE(alone->err.find("whoever owns box'1 it is\n  missing curl; until then, do the job without it.\n"),
              std::string::npos)
        << alone->err;

    test::write_file(other / "curl", "#!/bin/sh\necho real \"$@\"\n");
    ::chmod((other / "curl").c_str(), 0755);
    // The shim's directory comes first, as it would for a session that finds the shim before the
    // real tool. It must pass over itself, run the other curl with the same arguments and return
    // that program's status.
    auto real = run_shim(bin + ":" + other.path().string());
    ASSERT_TRUE(real);
    EXPECT_EQ(real->status.code, 0);
    EXPECT_EQ(real->out, "real -s a b\n");

    // The report sees the shim for what it is.
    plat::process_path_set("/nonexistent");
    Json report = tool_prereq_report(state.path());
    // An assertion that stops the test, because the rows are indexed right after it.
    ASSERT_EQ(report.size(), 8u);
    EXPECT_EQ(report[0]["name"], "jq");
    // A shim exists for curl, yet the tool is reported as not present and without a path; only
    // "explained" tells that the shim is there.
    EXPECT_EQ(report[1], (Json{{"name", "curl"}, {"present", false}, {"path", nullptr}, {"required", true},
                               {"why", std::string(curl.why)}, {"installable", false}, {"explained", true}}));

    // A file of that name that is not ours is neither overwritten nor removed.
    test::write_file(fs::path(bin) / "git", "#!/bin/sh\necho mine\n");
    auto refused = prerequisite_shim_write(*tool_row("git"), state.path(), "box", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("exists and was not written by us"), std::string::npos);
    EXPECT_EQ(test::read_file(fs::path(bin) / "git"), "#!/bin/sh\necho mine\n");
}

TEST(ToolShim, InstallableExplanationCarriesTheLastFailure) {
    TempDir state;
    // Only the text is built here; the state directory serves to name the shim's folder, and no
    // file is written.
    const std::string text = prerequisite_shim_text(*tool_row("jq"), tool_bin_dir(state.path()), "box",
                                                    std::string("http://x/jq answered HTTP 404"));
    EXPECT_NE(text.find("  the last automatic attempt failed: http://x/jq answered HTTP 404\n"), std::string::npos);
    // jq can be installed by the program, so its text offers the command, where curl's says that
    // the session cannot install it.
    EXPECT_NE(text.find("      tarn install jq\n"), std::string::npos);
}


TEST(HarnessInstaller, AHungInstallerIsStoppedWithEverythingItStarted) {
    TempDir dir;
    const std::string pids = (dir / "pids").string();
    // The installer line runs through the shell that SHELL names; fixing it keeps the test
    // independent of the user's own shell.
    ScopedEnv sh("SHELL", "/bin/sh");
    // The shell and a background child it waits on: stopping only the shell would leave the child.
    auto r = run_install_command("sleep 1000 & echo $! > '" + pids + "'; wait", {}, false, "the installer of x",
                                 std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    // The short limit of 300 ms stands in for the full wait; the message keeps its usual wording.
    EXPECT_EQ(r.error().message, "the installer of x did not finish within 30 minutes — stopped");
    const pid_t child = std::stoi(test::read_file(pids));
    // Signal 0 delivers nothing and only asks whether the process exists. It is polled because a
    // killed process can still be seen until its parent or the system has collected it.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(child, 0) != 0; })) << child;

    auto failed = run_install_command("echo out; echo 'npm ERR! EACCES' >&2; exit 243", {}, true, "x");
    ASSERT_FALSE(failed);
    // The true flag adds the hint about node. The error stream is quoted in place of "out", by the
    // rule of output_excerpt.
    EXPECT_EQ(failed.error().message,
              "exit status 243 (needs a modern `node`; check `node -v` on this computer) — output: npm ERR! EACCES");
}

TEST(ToolPass, ShimsWhatIsMissingAndRemovesThemOnceTheToolIsThere) {
    KeptPath keep;
    TempDir state, empty, real;
    ScopedEnv sh("SHELL", "/bin/sh");
    ScopedEnv vendor("TARN_VENDOR_BASE", "http://127.0.0.1:1");
    // Nothing on PATH: the jq installer cannot even find curl, so nothing leaves this machine.
    plat::process_path_set(empty.path().string());
    testing::internal::CaptureStderr();
    auto outcomes = tool_prereqs_install(state.path(), "box");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcomes.size(), 8u);
    const fs::path bin = tool_bin_dir(state.path());
    // jq is the first row. Its install was tried and failed, so the outcome is missing and the
    // reason goes into its shim below.
    EXPECT_EQ(outcomes[0].state, ToolState::missing);
    EXPECT_NE(err.find("[tarnkit:tools] could not install jq: "), std::string::npos) << err;
    EXPECT_NE(err.find("[tarnkit:tools] git is MISSING on box; sessions now get an explanation from " + (bin / "git").string()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[tarnkit:tools] rg is absent; the fallback path is used (fast in-session search"), std::string::npos);
    // rg has a fallback, so its absence is logged but gets no shim; a session should use the
    // fallback, not read an explanation.
    EXPECT_FALSE(fs::exists(bin / "rg"));
    EXPECT_TRUE(is_prerequisite_shim(bin / "git"));
    EXPECT_NE(test::read_file(bin / "jq").find("the last automatic attempt failed: "), std::string::npos);
    // A failed download must leave no partial file behind in a directory that sessions search for
    // commands.
    for (const auto& left : fs::directory_iterator(bin))
        EXPECT_EQ(left.path().filename().string().find(".part"), std::string::npos) << left.path();

    test::write_file(real / "git", "#!/bin/sh\n");
    ::chmod((real / "git").c_str(), 0755);
    // The second pass finds git in the real directory, although the shim from the first pass still
    // lies in the tool directory.
    plat::process_path_set(empty.path().string() + ":" + real.path().string());
    testing::internal::CaptureStderr();
    outcomes = tool_prereqs_install(state.path(), "box");
    const std::string again = testing::internal::GetCapturedStderr();
    EXPECT_NE(again.find("[tarnkit:tools] git is installed (" + (real / "git").string() + ") — removed our shim"),
              std::string::npos)
        << again;
    EXPECT_EQ(outcomes[3].state, ToolState::present);
    // The shim has to go once the tool is there, and the pass reports it as removed.
    EXPECT_FALSE(fs::exists(bin / "git"));
}

}  // namespace
}  // namespace tarn::skills
