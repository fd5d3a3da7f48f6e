// The sandboxed session's `docker run` line and its scratch home: the whole line for a plain
// sandbox, then the cases that change it (named network, a read-only data mount, an id that is not
// its own file name, no machine id, no session folder); the home made owner-only and never written
// through a link the container planted in it.
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "sandbox/run/runline.hpp"
#include "skills/library/skillsync.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Each test builds one of these to get its own state directory. The members depend on declaration
// order: `home` is computed from `root`, and `tarn_home` from `home`, so moving one up would read
// a member that is not yet constructed. TARN_HOME is already set when the constructor body runs.
struct RunlineHome {
    TempDir root;
    fs::path home = root / "tarn-home";
    ScopedEnv tarn_home{"TARN_HOME", home.string()};

    RunlineHome() {
        fs::create_directories(home);
        // The trailing newline is deliberate input: the expected label is
        // `io.vexil.tarn.machine=m1`, so it must not reach the command line.
        test::write_file(home / "machine-id", "m1\n");
    }
    // The session's folder with the reply drop folder a launch makes.
    fs::path session_folder(const std::string& id, bool outgoing = true) {
        const fs::path dir = home / "sessions" / id;
        // create_directories makes the parents too, so true yields both `mail` and
        // `mail/outgoing`, while false leaves the session folder without even `mail`.
        fs::create_directories(outgoing ? dir / "mail" / "outgoing" : dir);
        return dir;
    }
};

// std::get throws when the parser returns an error or no sandbox at all, so a mistyped literal
// fails its test instead of comparing some default spec.
SandboxSpec runline_sandbox(const char* json) { return std::get<SandboxSpec>(sandbox_spec_parse(test::J(json))); }

// Joins with single spaces and no quoting, which loses argument boundaries: `two words` as one
// argument looks the same as two. Good for substring searches only; boundaries need the vector
// comparison.
std::string runline_joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(SandboxRunLine, APlainSpecGivesTheWholeConfinedLineWithTheAgentLast) {
    RunlineHome h;
    const fs::path sess = h.session_folder("s1");
    // Three kinds of entry. K has a value and appears as a bare `-e K`, which docker fills from
    // its own environment; R has none and becomes `-e R=`; the entry with an empty name is left
    // out.
    const SandboxEnv env{{"K", "secret-value"}, {"R", std::nullopt}, {"", "x"}};
    const auto args = sandbox_run_args("tarnkit-sbx-s1", runline_sandbox(R"({"image":"i","network":"open"})"), "/w/ws",
                                       "/w/home", env, "claude", {"--print", "two words"});
    const std::string s = sess.string();
    // Order matters here. Docker takes what follows the image `i` as the container's command, so
    // every option must come before it. The session folder is mounted read-only at its own host
    // path, with `mail/outgoing` mounted read-write inside it.
    const std::vector<std::string> want{
        "run", "--rm", "--init", "--name", "tarnkit-sbx-s1", "-i", "--network", "bridge", "--read-only", "--tmpfs",
        "/tmp", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
        "--label", "io.vexil.tarn.sandbox=session", "--label", "io.vexil.tarn.machine=m1",
        // No `user`: this daemon's own uid:gid, whatever the image's default user is.
        "--label", "io.vexil.tarn.session=s1", "--user", fmt::format("{}:{}", ::geteuid(), ::getegid()),
        "--memory", "4g", "--pids-limit", "512",
        "-v", "/w/ws:/app/workspace:rw", "-v", "/w/home:/app/home:rw", "-v", s + ":" + s + ":ro",
        "-v", s + "/mail/outgoing:" + s + "/mail/outgoing:rw",
        "-e", "TARN_SESSION_DIR=" + s, "-e", "TARN_MAIL_DIR=" + s + "/mail",
        "-w", "/app/workspace", "-e", "HOME=/app/home", "-e", "K", "-e", "R=",
        "i", "claude", "--print", "two words"};
    EXPECT_EQ(args, want);
    // The comparison above does not stop the test, so a value that leaks onto the line is still
    // reported by its own check.
    EXPECT_EQ(runline_joined(args).find("secret-value"), std::string::npos);
}

TEST(SandboxRunLine, WhatTheSpecTheIdAndTheStateDirectoryChange) {
    struct Case {
        const char* name;
        const char* sandbox;
        const char* id;
        // The three flags set up the disk before the call; `outgoing` has no effect when
        // `session_folder` is false.
        bool session_folder;
        bool outgoing;
        bool machine_id;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    const std::vector<Case> cases = {
        {"named network", R"({"image":"i","network":"labnet"})", "s1", true, true, true, {"--network labnet "}, {}},
        {"proxy network, user and cpus", R"({"image":"i","network":"proxy","user":"1000:1000","cpus":"1.5"})", "s1",
         true, true, true, {"--network container:tarnkit-relay-s1 ", "--user 1000:1000 --cpus 1.5 --memory 4g"}, {}},
        {"a read-only data mount follows the daemon's",
         R"({"image":"i","network":"open","mounts":[{"host":"/srv/data","container":"/app/input/data"}]})", "s1", true,
         true, true, {"/mail/outgoing:rw -v /srv/data:/app/input/data:ro -e TARN_SESSION_DIR="}, {}},
        {"an id with a slash", R"({"image":"i","network":"open"})", "a/b", true, true, true,
         {"--label io.vexil.tarn.session=a/b", "-v /w/home:/app/home:rw -w /app/workspace"},
         {"TARN_SESSION_DIR", "TARN_MAIL_DIR", "sessions"}},
        {"no session folder yet", R"({"image":"i","network":"open"})", "s1", false, false, true, {},
         {"TARN_SESSION_DIR", "sessions"}},
        {"no drop folder: the session folder alone, read-only", R"({"image":"i","network":"open"})", "s1", true, false,
         true, {"/sessions/s1:ro -e TARN_SESSION_DIR="}, {"outgoing"}},
        {"an unreadable machine id", R"({"image":"i","network":"open"})", "s1", true, true, false,
         {"--label io.vexil.tarn.sandbox=session --label io.vexil.tarn.session=s1 --user "}, {"io.vexil.tarn.machine"}},
        // An entry named with "=" would carry its value on the command line.
        {"a name holding =", R"({"image":"i","network":"open"})", "s1", true, true, true, {}, {"A=b"}},
    };
    for (const auto& c : cases) {
        // A fresh home per case keeps one case's session folder or removed machine id from
        // reaching the next.
        RunlineHome h;
        if (c.session_folder) {
            h.session_folder(c.id, c.outgoing);
            // For `a/b` both the nested `sessions/a/b` and the flattened `sessions/a_b` exist, so
            // the missing session mount comes from the id itself and not from an absent folder.
            if (std::string(c.id).find('/') != std::string::npos) h.session_folder("a_b");
        }
        if (!c.machine_id) fs::remove(h.home / "machine-id");
        // Every case passes this entry, but only the last one looks for its name on the line.
        const SandboxEnv env{{"A=b", "v"}};
        const std::string line = runline_joined(sandbox_run_args(std::string("tarnkit-sbx-") + c.id, runline_sandbox(c.sandbox),
                                                         "/w/ws", "/w/home", env, "claude", {}));
        // A wanted string that spans several options also pins their order, and a trailing space
        // ends the word: `--network labnet ` would not match `labnet2`.
        for (const auto& want : c.has) EXPECT_NE(line.find(want), std::string::npos) << c.name << ": " << line;
        // Searching for `sessions` is precise enough because the labels contain only the singular
        // `session`; the plural can come only from a path.
        for (const auto& not_want : c.lacks) EXPECT_EQ(line.find(not_want), std::string::npos) << c.name << ": " << line;
    }
}

TEST(SandboxRunLine, TheHomeIsMadeOwnerOnlyWithItsSkillsFolder) {
    RunlineHome h;
    auto home = sandbox_home_prepare("s1");
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(*home, h.home / "sandboxes" / "s1" / "home");
    // Each level is checked separately, since one folder open to others would not show in the mode
    // of its children.
    for (const fs::path& dir : {h.home / "sandboxes", h.home / "sandboxes" / "s1", *home, *home / ".claude",
                                *home / ".claude" / "skills"})
        EXPECT_EQ(test::mode_of(dir), 0700u) << dir;
    // The skills this program ships, the installer's own table, each as it ships.
    ASSERT_FALSE(skills::shipped_skill_files().empty());
    for (const auto& f : skills::shipped_skill_files())
        EXPECT_EQ(test::read_file(*home / ".claude/skills" / f.skill / f.path), f.text) << f.skill << "/" << f.path;
    // Every start rewrites the skills over what the last one left.
    const SandboxSkillFile file{"vexil", "docs/USE.md", "new text"};
    // The pointer and count pass a table of one file in place of the shipped one.
    ASSERT_TRUE(sandbox_home_prepare_with("s1", {&file, 1}));
    EXPECT_EQ(test::read_file(*home / ".claude/skills/vexil/docs/USE.md"), "new text");
    // Preparing again over an already filled home must succeed, as it does for a session's second
    // start.
    ASSERT_TRUE(sandbox_home_prepare("s1"));
}

TEST(SandboxRunLine, NothingIsWrittenThroughAPlantedLinkOrAPlainFile) {
    {
        RunlineHome h;
        test::write_file(h.home / "sandboxes", "not a folder");
        auto home = sandbox_home_prepare("s1");
        ASSERT_FALSE(home);
        // The error has to name the path that is in the way, and the file there must keep its
        // content.
        EXPECT_NE(home.error().message.find((h.home / "sandboxes").string()), std::string::npos) << home.error().message;
        EXPECT_EQ(test::read_file(h.home / "sandboxes"), "not a folder");
    }
    {
        // The container owns its home: a link it leaves where the skills go must not lead out.
        RunlineHome h;
        const fs::path outside = h.root / "outside";
        fs::create_directories(outside);
        fs::create_directories(h.home / "sandboxes" / "s1" / "home");
        fs::create_directory_symlink(outside, h.home / "sandboxes" / "s1" / "home" / ".claude");
        auto refused = sandbox_home_prepare("s1");
        ASSERT_FALSE(refused);
        // The link's target is a real directory, so a check that followed links would accept it;
        // the refusal shows the link itself was examined.
        EXPECT_NE(refused.error().message.find("not a directory"), std::string::npos) << refused.error().message;
        EXPECT_TRUE(fs::is_empty(outside));

        // Removes the link, not its target, so real folders can take its place for the file case
        // below.
        fs::remove(h.home / "sandboxes" / "s1" / "home" / ".claude");
        fs::create_directories(h.home / "sandboxes" / "s1" / "home" / ".claude" / "skills" / "vexil");
        test::write_file(outside / "target", "kept");
        fs::create_symlink(outside / "target", h.home / "sandboxes" / "s1" / "home" / ".claude/skills/vexil/SKILL.md");
        const SandboxSkillFile file{"vexil", "SKILL.md", "skill"};
        // Unlike a linked folder, a linked file does not stop the preparation. The link is
        // replaced: `target` still reads `kept`, while SKILL.md now reads `skill`.
        ASSERT_TRUE(sandbox_home_prepare_with("s1", {&file, 1}));
        EXPECT_EQ(test::read_file(outside / "target"), "kept");
        EXPECT_EQ(test::read_file(h.home / "sandboxes" / "s1" / "home" / ".claude/skills/vexil/SKILL.md"), "skill");
    }
    for (const char* id : {"", "..", "../x", "a/b", ".hidden"}) {
        RunlineHome h;
        EXPECT_FALSE(sandbox_home_prepare(id)) << id;
        // The id is refused before anything is created, so even the parent folder must be absent.
        // Note that `a/b` is accepted for the run line above but not for a home.
        EXPECT_FALSE(fs::exists(h.home / "sandboxes")) << id;
    }
}

TEST(SandboxRunLine, MismatchLinesNameTheFieldThePlanAndWhatWasSeen) {
    const std::vector<AttestMismatch> m{{"HostConfig.CapDrop", "ALL", R"(["CHOWN"])"}, {"State.Running", "true", "false"}};
    // One line per mismatch, in input order, with the observed text copied verbatim, so JSON such
    // as `["CHOWN"]` keeps its quotes.
    EXPECT_EQ(attestation_mismatch_lines(m), (std::vector<std::string>{R"(HostConfig.CapDrop: planned `ALL`, observed `["CHOWN"]`)",
                                                                        "State.Running: planned `true`, observed `false`"}));
}

}  // namespace
}  // namespace tarn::hosting
