// A sandboxed start before and around its container: the work-directory words, where a mirrored
// workspace may not land, the clone (shallow unless asked, its identity, reused as it was left),
// the credential the container gets, the refusals that come before any `docker run`, the run line
// a start hands over, and the isolation record.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <unistd.h>

#include <fmt/ranges.h>

#include "sandbox/docker_fixture.hpp"
#include "sandbox/run/launch.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace launch_tests {

namespace fs = std::filesystem;
using test::J;

// Git is run by absolute path, so a test that swaps PATH for its own folders still gets the real
// one. The output is trimmed because git ends it with a newline: `rev-list --count` prints "1\n"
// and callers compare with "1". Exit code and stderr are dropped, so a failed command shows up as
// an unexpected string in the caller's comparison.
std::string git_out(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::string(trim(test::run_process(argv).out));
}

// A repository of three commits.
void three_commits(const fs::path& dir) {
    // `git -C` needs the folder to exist already, so it is made with its parents before `init`.
    fs::create_directories(dir);
    ASSERT_EQ(test::run_process({"/usr/bin/git", "-C", dir.string(), "init", "-q"}).exit_code, 0);
    // The same file is rewritten as 0, 1, 2, so every round has a change to commit; git refuses a
    // commit that changes nothing. Later tests tell a whole clone from a shallow one by this
    // count: 3 against 1.
    for (int i = 0; i < 3; ++i) {
        test::write_file(dir / "f.txt", std::to_string(i));
        test::run_process({"/usr/bin/git", "-C", dir.string(), "add", "f.txt"});
        // The identity is given with `-c`, which lasts for this one command. The repository's own
        // configuration gets no user.name, so a name found later in a clone was not copied from
        // here.
        auto r = test::run_process({"/usr/bin/git", "-C", dir.string(), "-c", "user.name=o", "-c", "user.email=o@x", "commit",
                                    "-q", "-m", "c" + std::to_string(i)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
}

// The journalled `argv` starts after the program name, so element 0 is the docker subcommand: `rm
// -f x` gives "rm". There is one entry per call, in journal order, so an index taken from
// `d.calls().size()` also fits this vector.
std::vector<std::string> verbs_of(const FakeDocker& d) {
    std::vector<std::string> out;
    for (const auto& c : d.calls()) out.push_back(c["argv"][0].get<std::string>());
    return out;
}

TEST(SandboxWorkspace, WordsAndWhereAMirrorMayNotLand) {
    // Surrounding blanks and letter case do not count, and several words lead to one mode: "
    // Same-Path " is read as mirror, "CLONE" as worktree. An unknown word gets a value of its own
    // instead of a default, which leaves the decision to the caller.
    EXPECT_EQ(workdir_mode(" Same-Path "), WorkdirMode::mirror);
    EXPECT_EQ(workdir_mode("empty"), WorkdirMode::simple);
    EXPECT_EQ(workdir_mode("CLONE"), WorkdirMode::worktree);
    EXPECT_EQ(workdir_mode("deep"), WorkdirMode::invalid);

    // The refusal names the top folder, not the path asked for, so each case puts its own opening
    // in front of this shared tail: `/var/tmp/p` is expected to give "`/var` is the container
    // image's own filesystem".
    const std::string image_own = "` is the container image's own filesystem";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"rel/p", "workdir `mirror` needs an absolute session directory, got `rel/p`"},
        {"/", "workdir `mirror` cannot mount a session directory of `/` — it would replace the container's entire "
              "filesystem"},
        {"/home//p", "workdir `mirror` needs a normalised session directory, got `/home//p`"},
        {"/home/p/", "workdir `mirror` needs a normalised session directory, got `/home/p/`"},
        {"/var/tmp/p", "`/var" + image_own},
        {"/usr", "`/usr" + image_own},
        // "/lib" is tested first, but only a whole component counts.
        {"/lib64/p", "`/lib64" + image_own},
    };
    // The text is searched for within the refusal, so wording around it may change freely. The
    // ASSERT comes first because the next line dereferences the optional.
    for (const auto& [path, text] : cases) {
        auto refused = sandbox_mirror_refusal(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_NE(refused->find(text), std::string::npos) << *refused;
    }
    // `/variable` starts with the letters of `/var` but is a different component, so a plain
    // prefix comparison would wrongly refuse it.
    for (const char* fine : {"/home/u/p", "/application/p", "/variable"}) EXPECT_FALSE(sandbox_mirror_refusal(fine)) << fine;
}

// Three preparations of one repository: a first start with no settings, a second start of the same
// session with other settings, and another session that asks for the whole history.
TEST(SandboxWorkspace, ShallowCloneWithItsOwnIdentityThenReusedAsLeft) {
    test::TempDir root;
    test::ScopedEnv home("TARN_HOME", (root / "home").string());
    const fs::path repo = root / "repo";
    three_commits(repo);

    auto first = test::run(sandbox_workspace_prepare("s1", repo.string(), std::nullopt));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->kind, WorkdirMode::worktree);
    // The recorded source is the canonical path, with links resolved, so the expectation goes
    // through `fs::canonical` too; a temporary folder reached through a link would otherwise
    // compare unequal.
    EXPECT_EQ(first->source, fs::canonical(repo).string());
    EXPECT_FALSE(first->reused);
    // One commit out of the three in the source: the clone is shallow when nothing asks for more.
    EXPECT_EQ(git_out(first->path, {"rev-list", "--count", "HEAD"}), "1");
    EXPECT_EQ(git_out(first->path, {"config", "user.name"}), "sandboxed session s1");
    EXPECT_EQ(git_out(first->path, {"config", "user.email"}), "s1@sandbox.invalid");
    // The mode and source are kept beside the workspace, under the session's id. The comparison is
    // on the exact text, so key order and spacing count.
    EXPECT_EQ(test::read_file(root / "home" / "sandboxes" / "s1" / "workdir.json"),
              R"({"mode":"worktree","source":")" + fs::canonical(repo).string() + R"("})");

    // The agent's own changes stay; nothing is cloned over them.
    test::write_file(first->path / "mine.txt", "agent");
    // The settings now ask for `simple`, but the workspace already there wins: kind and source
    // stay those of the first start, and `reused` says so.
    auto again = test::run(sandbox_workspace_prepare("s1", repo.string(), J(R"({"workdir":"simple"})")));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reused);
    EXPECT_EQ(again->kind, WorkdirMode::worktree);
    EXPECT_EQ(again->source, first->source);
    EXPECT_TRUE(fs::exists(again->path / "mine.txt"));

    // A new session id is needed here. Under `s1` the one-commit clone would be reused and
    // `fullHistory` would have no effect on it.
    auto full = test::run(sandbox_workspace_prepare("s2", repo.string(), J(R"({"fullHistory":true})")));
    ASSERT_TRUE(full);
    EXPECT_EQ(git_out(full->path, {"rev-list", "--count", "HEAD"}), "3");
}

// Hooks that leave a mark in `marks` when git runs them: every one a clone or fetch can run.
void plant_hooks(const fs::path& dir, const fs::path& marks) {
    // Each hook touches a file with its own name, so an empty `marks` shows that none of them ran,
    // and a mark shows which one did.
    fs::create_directories(dir);
    for (const char* hook : {"post-checkout", "reference-transaction", "post-merge", "post-index-change", "pre-auto-gc"}) {
        test::write_file(dir / hook, fmt::format("#!/bin/sh\ntouch '{}/{}'\n", marks.string(), hook));
        // Git skips a hook that is not executable. Without this the marks would stay empty
        // whatever configuration was read, and the test would prove nothing.
        fs::permissions(dir / hook, fs::perms::owner_all);
    }
}

// Hooks are planted by two routes: through `core.hooksPath` in the owner's ~/.gitconfig, and in
// the source repository's own hooks folder. Neither set may run during the sandbox's clone, while
// the safe.directory entry from that same ~/.gitconfig must still take effect.
TEST(SandboxWorkspace, CloneReadsNoHookOrConfigurationButTheOwnersSafeDirectories) {
    test::TempDir root;
    test::ScopedEnv home("TARN_HOME", (root / "home").string());
    test::ScopedEnv owner("HOME", (root / "owner").string());
    test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // GIT_CONFIG_GLOBAL makes git read another file in place of ~/.gitconfig. If it were inherited
    // from the machine, the planted configuration would not be seen at all.
    test::ScopedEnv global("GIT_CONFIG_GLOBAL", std::nullopt);
    const fs::path marks = root / "marks";
    fs::create_directories(marks);
    const fs::path repo = root / "repo";
    three_commits(repo);
    plant_hooks(root / "planted", marks);
    plant_hooks(repo / ".git" / "hooks", marks);
    fs::create_directories(root / "owner");
    // What an agent that could write the daemon's ~/.gitconfig would leave; the entry git asks for
    // before it serves a repository another account owns is the owner's own.
    test::write_file(root / "owner" / ".gitconfig",
                     fmt::format("[core]\n\thooksPath = {}\n[safe]\n\tdirectory = {}/.git\n", (root / "planted").string(),
                                 fs::canonical(repo).string()));
    // Changing a file's owner takes root, so just a root run can build the case of a project that
    // belongs to another account. Other runs keep the repository as their own and leave out the
    // refusal at the end.
    const bool root_daemon = geteuid() == 0;
    if (root_daemon) {
        ASSERT_EQ(test::run_process({"/bin/chown", "-R", "65534:65534", repo.string()}).exit_code, 0);
    }

    auto ws = test::run(sandbox_workspace_prepare("s1", repo.string(), std::nullopt));
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ(ws->kind, WorkdirMode::worktree);
    EXPECT_EQ(git_out(ws->path, {"config", "user.name"}), "sandboxed session s1");
    // This has to be checked before the plain clone further down, which runs a planted hook on
    // purpose and leaves its mark in the same folder.
    EXPECT_TRUE(fs::is_empty(marks)) << "a planted hook ran";
    // Just the safe.directory entry was carried over, with its value quoted; the hooksPath line
    // from the same source file is absent.
    EXPECT_EQ(test::read_file(root / "home" / "sandbox-git.config"),
              fmt::format("[safe]\n\tdirectory = \"{}/.git\"\n", fs::canonical(repo).string()));

    // The fixture is live: the owner's own git runs the planted hook, and with no entry refuses
    // the project another account owns.
    auto plain = test::run_process({"/usr/bin/git", "clone", "-q", "file://" + fs::canonical(repo).string(),
                                    (root / "plain").string()});
    // A clone ends with a checkout, which is why post-checkout is the mark to look for. It shows
    // that the planted configuration works when git does read it.
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_TRUE(fs::exists(marks / "post-checkout"));
    if (root_daemon) {
        test::write_file(root / "owner" / ".gitconfig", "");
        // With the entry gone from ~/.gitconfig the clone must fail, so the owner's file is
        // consulted again for this start. The id is new because `s1` already has a workspace that
        // would be reused without any clone.
        auto refused = test::run(sandbox_workspace_prepare("s2", repo.string(), std::nullopt));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("dubious ownership"), std::string::npos) << refused.error().message;
    }
}

// A daemon started from inside a git hook inherits the hook's repository in its environment: the
// sandbox's git must still act on the sandbox's clone, never on that repository.
TEST(SandboxWorkspace, CloneIgnoresARepositoryNamedByTheEnvironment) {
    test::TempDir root;
    test::ScopedEnv home("TARN_HOME", (root / "home").string());
    const fs::path repo = root / "repo";
    three_commits(repo);
    const fs::path other = root / "other";
    three_commits(other);
    const std::string before = test::read_file(other / ".git" / "config");
    // Set after both repositories are built: GIT_DIR overrides git's search for a repository, so
    // the `init`, `add` and `commit` calls of `three_commits` would otherwise act on `other`.
    test::ScopedEnv dir("GIT_DIR", (other / ".git").string());
    test::ScopedEnv tree("GIT_WORK_TREE", other.string());

    auto ws = test::run(sandbox_workspace_prepare("s1", repo.string(), std::nullopt));
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ(test::read_file(other / ".git" / "config"), before) << "the identity went into another repository";
    // `git_out` starts git with this process's environment. With GIT_DIR still set, it would read
    // the configuration of `other` even though `-C` names the clone.
    test::ScopedEnv undir("GIT_DIR", std::nullopt);
    test::ScopedEnv untree("GIT_WORK_TREE", std::nullopt);
    EXPECT_EQ(git_out(ws->path, {"config", "user.name"}), "sandboxed session s1");
}

// Four requests against a folder that is no git repository. Asking for a clone or a mirror gives
// an empty workspace plus the text that says why; asking for nothing, or with an unknown word,
// gives an empty one without that text. A mirror keeps its kind even so, since that kind is about
// where the workspace appears.
TEST(SandboxWorkspace, KindChosenByTheRequestAndTheRepository) {
    test::TempDir root;
    test::ScopedEnv home("TARN_HOME", (root / "home").string());
    const fs::path plain = root / "plain";
    fs::create_directories(plain);
    test::write_file(plain / "secret.txt", "owner's");
    const std::string fallback = plain.string() + " is not a git repository, so this sandboxed session got an EMPTY "
                                                  "workspace instead of a clone. Nothing was copied in.";
    struct Case {
        const char* sid;
        const char* sandbox;
        WorkdirMode kind;
        // Says whether the fallback text is expected; the text itself is the same in each case
        // that has one.
        bool fallback;
    };
    for (const Case& c : {Case{"a", R"({"workdir":"worktree"})", WorkdirMode::simple, true},
                          Case{"b", R"({})", WorkdirMode::simple, false},
                          Case{"c", R"({"workdir":"mirror"})", WorkdirMode::mirror, true},
                          Case{"d", R"({"workdir":"sideways"})", WorkdirMode::simple, false}}) {
        // Each case has its own session id, so each prepares a new workspace and none picks up the
        // kind recorded by the case before.
        auto ws = test::run(sandbox_workspace_prepare(c.sid, plain.string(), J(c.sandbox)));
        ASSERT_TRUE(ws) << c.sid;
        EXPECT_EQ(ws->kind, c.kind) << c.sid;
        EXPECT_EQ(ws->fallback, c.fallback ? std::optional<std::string>(fallback) : std::nullopt) << c.sid;
        EXPECT_FALSE(ws->source) << c.sid;
        EXPECT_TRUE(fs::is_empty(ws->path)) << "nothing of the owner's is copied in: " << c.sid;
    }
    // The id becomes a folder name under `sandboxes`, so one that would climb out of it is
    // refused.
    EXPECT_FALSE(test::run(sandbox_workspace_prepare("../x", plain.string(), std::nullopt)));
}

TEST(SandboxLaunch, CredentialPlaceholderAndIsolationRecord) {
    // A fixed prefix and 32 lowercase hex digits, anchored at both ends. Two calls must differ, so
    // the placeholder cannot be a constant.
    const std::regex token("^tarn-sbx-[0-9a-f]{32}$");
    const std::string one = sandbox_placeholder_token();
    EXPECT_TRUE(std::regex_match(one, token)) << one;
    EXPECT_NE(one, sandbox_placeholder_token());

    EXPECT_TRUE(sandbox_env_has_credential({{"CLAUDE_CODE_OAUTH_TOKEN", "t"}}));
    EXPECT_FALSE(sandbox_env_has_credential({{"ANTHROPIC_API_KEY", std::nullopt}})) << "a removal mark is no credential";
    // A value of blanks does not count as a credential, and OPENAI_API_KEY is not one of the names
    // that satisfy this check, even with a value.
    EXPECT_FALSE(sandbox_env_has_credential({{"ANTHROPIC_AUTH_TOKEN", "  "}, {"OPENAI_API_KEY", "k"}}));

    SandboxSpec s;
    s.image = "img:1";
    // Zero stands for no limit: "0" for memory and 0 for processes both come out as null in the
    // record, as does the cpus value that is left unset.
    s.memory = "0";
    s.pidsLimit = 0;
    // The third member makes the mount read-only, "ro" in the record. The record shows the
    // container's side, `/app/input/data`, and leaves out the host's path `/data`.
    s.mounts = {{"/data", "/app/input/data", true}};
    SandboxWorkspace ws{"/h/ws", WorkdirMode::simple, std::nullopt, "why", true};
    Json attested = J(R"({"attested":true})");
    // The whole compact text is compared, so an added, missing or reordered key fails here.
    // Whatever reads this record should be considered when the expected text is changed.
    EXPECT_EQ(json_compact(sandbox_isolation(s, "/h/ws", ws, attested)),
              R"({"method":"docker","image":"img:1","network":"proxy","egress":"restricted","privateUpstream":false,)"
              R"("limits":{"memory":null,"cpus":null,"pidsLimit":null},"workspace":"/h/ws",)"
              R"("mounts":[{"container":"/app/input/data","mode":"ro"}],"attestation":{"attested":true},)"
              R"("workdir":{"mode":"simple","source":null,"fallback":"why","reused":true}})");
    // On a named network egress is recorded as open, against "restricted" on the default proxy.
    // Memory is still "0" from above, so its limit stays null beside the two that are now set.
    s.network = {SandboxNetwork::Kind::named, "lab"};
    s.cpus = "1.5";
    s.pidsLimit = 64;
    // Without a workspace the `workdir` key is left out altogether, not written as null.
    const Json named = sandbox_isolation(s, "/h/ws", std::nullopt, attested);
    EXPECT_EQ(named["egress"], "open");
    EXPECT_EQ(json_compact(named["limits"]), R"({"memory":null,"cpus":"1.5","pidsLimit":64})");
    EXPECT_FALSE(named.contains("workdir"));

    test::ScopedEnv none("TARN_SANDBOX_IMAGE", std::nullopt);
    test::TempDir home;
    // An empty home and no TARN_SANDBOX_IMAGE keep this machine's own default image out of the
    // checks below; with one, the settings `{}` could count as a sandbox.
    test::ScopedEnv at("TARN_HOME", home.path().string());
    EXPECT_EQ(sandbox_memory_cap(J(R"({"image":"i","memory":"12g"})")), "12g");
    EXPECT_EQ(sandbox_memory_cap(J(R"({"image":"i"})")), "4g");
    EXPECT_FALSE(sandbox_memory_cap(J(R"({})"))) << "no image and no default: not a sandbox that ran";
    EXPECT_FALSE(sandbox_memory_cap(Json(true)));
}

// Every refusal comes before a container exists: no `run` is ever journalled.
TEST(SandboxLaunch, RefusalsBeforeAnyRun) {
    FakeDocker d(R"({"containers": [], "images": ["img:1"]})");
    test::ScopedEnv none("TARN_SANDBOX_IMAGE", std::nullopt);
    const fs::path dir = d.root / "project";
    fs::create_directories(dir);
    // Runs just the first step of a launch. The refusals below come from different steps: some
    // from this one, the missing credential from `route`, the mount source and the mirror's place
    // from `prepare`.
    auto begin = [&](const char* sid, const char* sandbox) {
        return test::run(sandbox_launch_begin(sid, dir.string(), d.home / "sessions" / sid / "mail", J(sandbox)));
    };

    auto none_net = begin("n1", R"({"image":"img:1","network":"none"})");
    ASSERT_FALSE(none_net);
    EXPECT_TRUE(none_net.error().message.starts_with(
        "session n1: a sandboxed agent session cannot run with `network: none` — it has no route and no DNS"));
    // The journal is shared by the whole test, so this holds just because the `network: none` case
    // comes first.
    EXPECT_TRUE(d.calls().empty()) << "refused before the runtime is asked anything";

    // `img:2` is not among the fake's images, so the check goes on to a pull, which this switch
    // makes fail. The runtime's own words must reach the error.
    d.set(R"({"pull-fail": true})");
    // The start looks at the image once, before the launch.
    auto missing = test::run(sandbox_image_ready("n2", J(R"({"image":"img:2"})")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with(
        "session n2: sandbox unavailable: image `img:2` is not present and could not be pulled (Error response from daemon: pull access denied for img:2"))
        << missing.error().message;
    d.set("{}");

    auto bad = begin("n3", R"({"image":"img:1","mounts":[{"host":"/etc"}]})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("session n3: refusing to mount `/etc`")) << bad.error().message;

    const std::string no_credential = "session o1: a sandboxed session has no model credential. This machine is in "
                                      "`login` auth mode";
    // An empty environment and one that holds just a removal mark must be treated alike: neither
    // gives the container a key. The launch itself begins, and the refusal comes from `route`.
    for (session::SandboxAgentEnv env : {session::SandboxAgentEnv{},
                                         session::SandboxAgentEnv{{"ANTHROPIC_API_KEY", std::nullopt}}}) {
        auto launch = begin("o1", R"({"image":"img:1","network":"open"})");
        // Two checks in one: the result has to be a success, and the launch it holds must not be
        // null, because the next line calls through it.
        ASSERT_TRUE(launch && *launch) << launch.error().message;
        auto routed = test::run((*launch)->route(env));
        ASSERT_FALSE(routed);
        EXPECT_TRUE(routed.error().message.starts_with(no_credential)) << routed.error().message;
    }

    // A mount source that is not there is refused at the start, before the runtime could make it.
    const fs::path gone = d.root / "not-there";
    const std::string gone_spec = R"({"image":"img:1","network":"open","mounts":[{"host":")" + gone.string() + R"("}]})";
    auto absent = test::run(sandbox_launch_begin("g1", dir.string(), d.home / "sessions" / "g1" / "mail",
                                                 J(gone_spec.c_str())));
    ASSERT_TRUE(absent && *absent) << absent.error().message;
    session::SandboxAgentEnv keyed{{"ANTHROPIC_API_KEY", "sk-test"}};
    std::vector<std::string> claude{"claude"};
    // The launch began with this mount accepted, so the check that the source exists belongs to
    // `prepare`. A key is supplied so that a missing credential cannot be the reason for the
    // refusal.
    auto unmade = test::run((*absent)->prepare(keyed, claude));
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error().message, "session g1: sandbox config: the mount source `" + gone.string() +
                                          "` does not exist on this machine. Refusing rather than letting the "
                                          "container runtime create it (owned by root) in its place");
    EXPECT_FALSE(fs::exists(gone));

    // A mirrored workspace may not cover the image's own folders.
    char var_tmp[] = "/var/tmp/tarn-mirror-XXXXXX";
    // `mkdtemp` writes the name it chose back into the array, so `var_tmp` is the real path from
    // here on, both as the session directory and in the expected message.
    ASSERT_NE(::mkdtemp(var_tmp), nullptr);
    auto launch = test::run(sandbox_launch_begin("m1", var_tmp, d.home / "sessions" / "m1" / "mail",
                                                 J(R"({"image":"img:1","network":"open","workdir":"mirror"})")));
    ASSERT_TRUE(launch && *launch);
    session::SandboxAgentEnv env{{"ANTHROPIC_API_KEY", "sk-test"}};
    ASSERT_TRUE(test::run((*launch)->route(env)));
    std::vector<std::string> agent{"claude", "--verbose"};
    auto refused = test::run((*launch)->prepare(env, agent));
    // The folder is removed before the refusal is asserted: a failed ASSERT returns from the test
    // at once and would leave it in /var/tmp.
    fs::remove_all(var_tmp);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot mount the session at `" + std::string(var_tmp) +
                                           "`: `/var` is the container image's own filesystem"),
              std::string::npos)
        << refused.error().message;
    // Kept at the end so that the journal covers every launch above.
    for (const auto& verb : verbs_of(d)) EXPECT_NE(verb, "run");
}

// The runtime's answer to `version` holds for later starts until a step fails; then it is asked
// again before the failure is reported, and the failure is the runtime's.
TEST(SandboxLaunch, TheRuntimeIsAskedOnceUntilItFails) {
    FakeDocker d(R"({"containers": [], "images": ["img:1"]})");
    const Json sandbox = J(R"({"image":"img:1"})");
    ASSERT_TRUE(test::run(sandbox_image_ready("v1", sandbox)));
    ASSERT_TRUE(test::run(sandbox_image_ready("v2", sandbox)));
    std::vector<std::string> verbs = verbs_of(d);
    // At most one, not exactly one: a start returns once the image is found, so its `version` call
    // may not be journalled yet. The image is looked up at each start, hence two.
    EXPECT_LE(std::ranges::count(verbs, "version"), 1) << fmt::format("{}", fmt::join(verbs, " "));
    EXPECT_EQ(std::ranges::count(verbs, "image"), 2);

    d.set(R"({"daemon-down": true})");
    auto down = test::run(sandbox_image_ready("v3", sandbox));
    ASSERT_FALSE(down);
    // The image check fails as well when the daemon is down. The error must carry the runtime's
    // words, not claim that the image is missing.
    EXPECT_NE(down.error().message.find("Cannot connect to the Docker daemon"), std::string::npos) << down.error().message;
    d.set("{}");
    // Marks where the calls of `v4` begin. That start must ask for the version again, because the
    // failure of `v3` ended the trust in the earlier answer.
    const size_t before = d.calls().size();
    ASSERT_TRUE(test::run(sandbox_image_ready("v4", sandbox)));
    // Asked side by side, so in either order; the start goes on once the image is found, so the
    // version question may still be on its way when it returns.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        verbs = verbs_of(d);
        // Two new calls are enough to stop waiting. If they do not come within 30 seconds the loop
        // ends anyway, and the comparison below shows what is missing.
        if (verbs.size() >= before + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < give_up);
    std::vector<std::string> again(verbs.begin() + long(before), verbs.end());
    // Sorting takes away the order in which the two calls happened to arrive: "image" comes before
    // "version" whichever was first.
    std::ranges::sort(again);
    EXPECT_EQ(again, (std::vector<std::string>{"image", "version"}));
}

// The fake already lists a container with the name this session will use. `docker run --name`
// fails on a name that is taken, so the old one has to go before the run line is handed over.
TEST(SandboxLaunch, RunLineRemovesAStaleContainerAndKeepsTheKeyOffTheCommandLine) {
    FakeDocker d(R"({"containers": [{"name": "tarnkit-sbx-r1", "image": "img:1", "labels": {}}], "images": ["img:1"]})");
    test::ScopedEnv none("TARN_SANDBOX_IMAGE", std::nullopt);
    const fs::path dir = d.root / "project";
    three_commits(dir);
    const fs::path session = d.home / "sessions" / "r1";
    fs::create_directories(session);
    auto launch = test::run(sandbox_launch_begin("r1", dir.string(), session / "mail",
                                                 J(R"({"image":"img:1","network":"open"})")));
    ASSERT_TRUE(launch && *launch);
    session::SandboxAgentEnv env{{"ANTHROPIC_API_KEY", "sk-test"}, {"TARNKIT_SESSION_ROOT", "/app/workspace"}};
    ASSERT_TRUE(test::run((*launch)->route(env)));
    std::vector<std::string> agent{"claude", "--verbose"};
    auto argv = test::run((*launch)->prepare(env, agent));
    ASSERT_TRUE(argv) << argv.error().message;

    const auto calls = d.calls();
    ASSERT_FALSE(calls.empty());
    // The removal is the last call in the journal: `prepare` returns the run line and leaves
    // running it to its caller.
    EXPECT_EQ(json_compact(calls.back()["argv"]), R"(["rm","-f","tarnkit-sbx-r1"])");
    EXPECT_TRUE(fs::is_directory(session / "mail" / "outgoing"));
    const std::vector<std::string> head{"docker", "run", "--rm", "--init", "--name", "tarnkit-sbx-r1", "-i",
                                        "--network", "bridge", "--read-only"};
    // Guards the next line, which steps `head.size()` elements into `argv` and would run past the
    // end of a shorter one.
    ASSERT_GT(argv->size(), head.size());
    EXPECT_EQ(std::vector<std::string>(argv->begin(), argv->begin() + long(head.size())), head);
    const std::string line = fmt::format("{}", fmt::join(*argv, " "));
    // The session's folder is mounted read-only at the same path inside, with its `mail/outgoing`
    // folder mounted writable within it. Both are needed: the first alone would leave the agent
    // nowhere in that folder to write.
    EXPECT_NE(line.find(session.string() + ":" + session.string() + ":ro"), std::string::npos) << line;
    EXPECT_NE(line.find((session / "mail" / "outgoing").string() + ":" + (session / "mail" / "outgoing").string() +
                        ":rw"),
              std::string::npos)
        << line;
    // `-e NAME` without a value makes docker take the value from its own environment, so the key
    // stays out of the argument list, which other processes can see. The order matters as well:
    // docker reads what follows the image as the command to run inside.
    EXPECT_NE(line.find("-e ANTHROPIC_API_KEY -e TARNKIT_SESSION_ROOT img:1 claude --verbose"), std::string::npos)
        << line;
    EXPECT_EQ(line.find("sk-test"), std::string::npos);
}

TEST(SandboxLaunch, AMirrorWorksAtTheSessionsOwnPath) {
    FakeDocker d(R"({"containers": [], "images": ["img:1"]})");
    test::ScopedEnv none("TARN_SANDBOX_IMAGE", std::nullopt);
    const fs::path dir = d.root / "project";
    three_commits(dir);
    // The mount target is the resolved path, so the expectation is built from the canonical form
    // and not from `dir` as written.
    const std::string own = fs::canonical(dir).string();
    auto launch = test::run(sandbox_launch_begin("mi", dir.string(), d.home / "sessions" / "mi" / "mail",
                                                 J(R"({"image":"img:1","network":"open","workdir":"mirror"})")));
    ASSERT_TRUE(launch && *launch);
    session::SandboxAgentEnv env{{"ANTHROPIC_API_KEY", "k"}};
    std::vector<std::string> agent{"claude"};
    auto argv = test::run((*launch)->prepare(env, agent));
    ASSERT_TRUE(argv) << argv.error().message;
    const std::string line = fmt::format("{}", fmt::join(*argv, " "));
    // A clone, mounted where the owner's directory is, never the directory itself.
    const std::string clone = (d.home / "sandboxes" / "mi" / "workspace").string();
    EXPECT_NE(line.find("-v " + clone + ":" + own + ":rw"), std::string::npos) << line;
    EXPECT_NE(line.find("-w " + own + " "), std::string::npos) << line;
    // The colon limits the match to the owner's directory as the source of a mount; as a target,
    // it is expected on the line above.
    EXPECT_EQ(line.find("-v " + own + ":"), std::string::npos) << line;
    EXPECT_EQ((*launch)->isolation_patch()["isolation"]["workdir"]["mode"], "mirror");
}

// The engine's questions go out beside the image check: an engine that shows the image but does not
// answer `info` still has every requested mount refused, before anything runs; and the clone made
// beside that judgement does not outlive the refusal, so the next start clones with its own settings.
TEST(SandboxLaunch, AnEngineSilentOnItsStoreRefusesTheMountsThoughItsImageIsThere) {
    FakeDocker d(R"({"containers": [], "images": ["img:1"]})");
    // git for the clone, and no podman to answer in the engine's place.
    const fs::path tools = d.root / "tools";
    fs::create_directories(tools);
    fs::create_symlink("/usr/bin/git", tools / "git");
    test::ScopedEnv path("PATH", d.bin.string() + ":" + tools.string());
    test::ScopedEnv host("DOCKER_HOST", "unix://" + (d.root / "engine.sock").string());
    test::ScopedEnv none("TARN_SANDBOX_IMAGE", std::nullopt);
    // Just `info` goes unanswered. The image lookup still works, so the readiness check, the
    // launch and `route` below all succeed, and the refusal comes from `prepare`.
    d.set(R"({"info-down": true})");
    const fs::path dir = d.root / "project", data = d.root / "data";
    three_commits(dir);
    fs::create_directories(data);
    const Json settings = J((R"({"image":"img:1","network":"open","mounts":[{"host":")" + data.string() +
                             R"(","container":"/data","ro":true}]})").c_str());
    ASSERT_TRUE(test::run(sandbox_image_ready("e1", settings)));
    auto launch = test::run(sandbox_launch_begin("e1", dir.string(), d.home / "sessions" / "e1" / "mail", settings));
    ASSERT_TRUE(launch && *launch) << launch.error().message;
    session::SandboxAgentEnv env{{"ANTHROPIC_API_KEY", "sk-test"}};
    ASSERT_TRUE(test::run((*launch)->route(env)));
    std::vector<std::string> agent{"claude"};
    auto refused = test::run((*launch)->prepare(env, agent));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("does not say where it keeps its store (`docker info` did not answer with "
                                           "its settings)"),
              std::string::npos)
        << refused.error().message;
    for (const auto& verb : verbs_of(d)) EXPECT_NE(verb, "run");
    // The clone is made while the mounts are still being judged, so a refusal has to remove it
    // again.
    EXPECT_FALSE(fs::exists(d.home / "sandboxes" / "e1" / "workspace"));

    // The same session started again without the mount and with its whole history: a clone left by
    // the refused start (one commit deep) would be taken as this start's workspace.
    d.set(R"({"info-down": false})");
    const Json whole = J(R"({"image":"img:1","network":"open","fullHistory":true})");
    ASSERT_TRUE(test::run(sandbox_image_ready("e1", whole)));
    auto again = test::run(sandbox_launch_begin("e1", dir.string(), d.home / "sessions" / "e1" / "mail", whole));
    ASSERT_TRUE(again && *again) << again.error().message;
    ASSERT_TRUE(test::run((*again)->route(env)));
    auto run = test::run((*again)->prepare(env, agent));
    ASSERT_TRUE(run) << run.error().message;
    // Three commits show that a new clone was made with this start's settings; a leftover from the
    // refused start would count 1 and be reported as reused.
    EXPECT_EQ(git_out(d.home / "sandboxes" / "e1" / "workspace", {"rev-list", "--count", "HEAD"}), "3");
    EXPECT_EQ((*again)->isolation_patch()["isolation"]["workdir"]["reused"], false);
}

}  // namespace launch_tests
}  // namespace tarn::hosting
