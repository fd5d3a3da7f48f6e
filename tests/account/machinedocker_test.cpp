// A machine lent in a container: how `--mount` words are read and judged, what the container is
// called, which runtime is chosen, the runtime's argument list and banner, and the home kept on
// this computer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "account/lending/machinedocker.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

void make_exec(const fs::path& p, unsigned mode = 0755) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
}

TEST(MachineDocker, MountRequestsAreReadFromTheWordsInOrder) {
    const std::vector<std::string> raw{"start", "--docker", "--mount", "./a:ro", "--mount=/b", "--name", "x",
                                       "--mount", "--mount", "--mount"};
    // `--mount --mount` takes the second as its value; the last `--mount` has none.
    EXPECT_EQ(docker_mount_requests(raw), (std::vector<std::string>{"./a:ro", "/b", "--mount"}));
    EXPECT_TRUE(docker_mount_requests({"start", "--docker"}).empty());
}

TEST(MachineDocker, NamesOfTheContainerAndItsMounts) {
    struct Case {
        const char* in;
        const char* want;
    };
    for (const Case& c : {Case{"My Box (2)!", "tarnkit-machine-my-box--2"}, Case{"../../x", "tarnkit-machine-x"},
                          Case{"--", "tarnkit-machine-machine"}, Case{"build_01", "tarnkit-machine-build_01"},
                          Case{"caf\xc3\xa9", "tarnkit-machine-caf"}})
        EXPECT_EQ(docker_container_name(c.in), c.want) << c.in;
    for (const Case& c : {Case{"./src", "/work/src"}, Case{"/srv/proj/", "/work/proj"}, Case{"/", "/work/shared"},
                          Case{".", "/work/shared"}, Case{"a/..", "/work/shared"}, Case{"data", "/work/data"}})
        EXPECT_EQ(docker_container_mount_path(c.in), c.want) << c.in;
}

TEST(MachineDocker, RuntimeIsTheFirstCandidateOnPathThatIsAnExecutableFile) {
    TempDir t;
    make_exec(t / "a/podman");
    make_exec(t / "b/docker");
    make_exec(t / "c/docker", 0644);  // no execute bit
    fs::create_directories(t / "d/docker");  // a directory
    make_exec(t / "e/nerdctl");
    const auto find = [&](std::string path) { return docker_runtime_find(path); };

    // docker comes before podman whatever the PATH order.
    auto got = find((t / "a").string() + ":" + (t / "b").string());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "docker");
    EXPECT_EQ(got->path, t / "b/docker");
    got = find((t / "c").string() + ":" + (t / "d").string() + ":" + (t / "a").string());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "podman");
    got = find(":" + (t / "e").string());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "nerdctl");
    EXPECT_FALSE(find((t / "c").string() + ":" + (t / "d").string()));
    EXPECT_FALSE(docker_runtime_find(std::nullopt));

    // An empty entry is skipped, not read as the working directory a planted `docker` could sit in.
    const fs::path old = fs::current_path();
    fs::current_path(t / "b");
    EXPECT_FALSE(find("::"));
    fs::current_path(old);
}

TEST(MachineDocker, MountParsingModesPathsAndRefusals) {
    TempDir t;
    fs::create_directories(t / "w/src");
    fs::create_directories(t / "real");
    fs::create_directory_symlink(t / "real", t / "w/link");
    ScopedEnv home("HOME", (t / "w").string());
    ScopedEnv state("TARN_HOME", (t / "state").string());
    const fs::path old = fs::current_path();
    fs::current_path(t / "w");
    const fs::path w = fs::canonical(t / "w");

    struct Ok {
        const char* request;
        fs::path host;
        const char* typed;
        const char* container;
        bool ro;
    };
    for (const Ok& c : {Ok{"./src:ro", w / "src", "./src", "/work/src", true},
                        Ok{" ./src:rw ", w / "src", "./src", "/work/src", false},
                        Ok{"./src", w / "src", "./src", "/work/src", false},
                        // The runtime gets where the link led when it was judged, not the link.
                        Ok{"link:ro", fs::canonical(t / "real"), "link", "/work/link", true}}) {
        auto m = docker_mount_parse(c.request);
        ASSERT_TRUE(m) << c.request << ": " << m.error().message;
        EXPECT_EQ(m->host, c.host) << c.request;
        EXPECT_EQ(m->typed, c.typed) << c.request;
        EXPECT_EQ(m->container, c.container) << c.request;
        EXPECT_EQ(m->ro, c.ro) << c.request;
    }

    struct Bad {
        std::string request;
        std::string error;  // the start of it
    };
    for (const Bad& c : {Bad{"  ", "--mount needs a path"},
                         Bad{"./src:abc", "--mount ./src:abc: abc is not a mode — use `:ro` for read-only or `:rw` "
                                          "for read-write"},
                         Bad{":ro", "--mount :ro has no path"},
                         Bad{"/srv/a:b1", "--mount /srv/a:b1: a path holding `:` cannot be shared"},
                         Bad{"./src:a1", "--mount ./src:a1: a path holding `:` cannot be shared"},
                         Bad{"/", "--mount /: refusing to mount"},
                         Bad{(t / "state").string() + ":ro", "--mount " + (t / "state").string() + ":ro: refusing"},
                         Bad{"/run/podman/podman.sock", "--mount /run/podman/podman.sock: refusing"},
                         Bad{w.string(), "--mount " + w.string() + ": refusing"}}) {
        auto m = docker_mount_parse(c.request);
        ASSERT_FALSE(m) << c.request;
        EXPECT_TRUE(m.error().message.starts_with(c.error)) << c.request << ": " << m.error().message;
    }

    // A working directory holding ":" would reach the runtime in the normalised path.
    fs::create_directories(t / "w/a:b/src");
    fs::current_path(t / "w/a:b");
    auto m = docker_mount_parse("src");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "--mount src: a path holding `:` cannot be shared");
    fs::current_path(old);
}

TEST(MachineDocker, TheDaemonInsideRunsAsTheCaller) {
    EXPECT_TRUE(docker_user_args("docker", 0, 0).empty());
    EXPECT_EQ(docker_user_args("docker", 1000, 100), (std::vector<std::string>{"--user", "1000:100"}));
    EXPECT_EQ(docker_user_args("nerdctl", 1000, 100), (std::vector<std::string>{"--user", "1000:100"}));
    EXPECT_EQ(docker_user_args("podman", 1000, 100), (std::vector<std::string>{"--userns=keep-id"}));
}

TEST(MachineDocker, RunArgumentsAndBanner) {
    DockerRunPlan plan;
    plan.runtime = "podman";
    plan.container = "tarnkit-machine-box";
    plan.home = "/s/docker-machines/tarnkit-machine-box/home";
    plan.mounts = {DockerMount{"./src", "/abs/src", "/work/src", true}, DockerMount{"/p", "/p", "/work/p", false}};
    plan.agents = false;
    plan.passed = {"TARN_KEY", "OPENAI_API_KEY"};
    plan.user = {"--userns=keep-id"};
    plan.labels = {"--label", "io.vexil.tarn.sandbox=contributed-machine"};
    plan.image = "img:1";
    EXPECT_EQ(docker_run_args(plan),
              (std::vector<std::string>{
                  "run", "--rm", "--init", "-i", "--name", "tarnkit-machine-box", "--pids-limit", "512", "--memory",
                  "4g", "--cpus", "2", "--userns=keep-id", "--cap-drop", "ALL", "--security-opt",
                  "no-new-privileges:true", "--read-only", "--tmpfs", "/tmp:exec,mode=1777,size=512m", "-v",
                  "/s/docker-machines/tarnkit-machine-box/home:/home/tarn", "-v", "/abs/src:/work/src:ro", "-v",
                  "/p:/work/p", "-e", "HOME=/home/tarn", "-e", "TARN_HOME=/home/tarn/.tarn", "-e", "TARN_AGENTS=0",
                  "-e", "TARN_SUBSTRATE=container", "-e", "TARN_KEY", "-e", "OPENAI_API_KEY", "--label",
                  "io.vexil.tarn.sandbox=contributed-machine", "img:1"}));
    EXPECT_EQ(docker_banner(plan),
              "lending this computer's compute as \"tarnkit-machine-box\", in a container\n"
              "  runtime  podman\n"
              "  image    img:1\n"
              "  shared   ./src → /work/src (READ-ONLY)\n"
              "  shared   /p → /work/p (read-write)\n"
              "  agents   commands only\n"
              "  passing  TARN_KEY, OPENAI_API_KEY (by name)\n"
              "  Ctrl-C ends it. Nothing is installed on this computer.\n\n");

    plan.mounts.clear();
    plan.passed.clear();
    plan.agents = true;
    EXPECT_EQ(docker_banner(plan),
              "lending this computer's compute as \"tarnkit-machine-box\", in a container\n"
              "  runtime  podman\n"
              "  image    img:1\n"
              "  shared   NOTHING of this computer — no file of yours is in the namespace\n"
              "  agents   commands + agent sessions\n"
              "  ⚠ TARN_KEY is not set, so this will join nothing. Ask the workspace owner for a contribution key "
              "(`tarn machine key mint`).\n"
              "  Ctrl-C ends it. Nothing is installed on this computer.\n\n");
}

TEST(MachineDocker, PassedVariablesAreTheSetNonBlankOnesInOrder) {
    ScopedEnv a("OPENAI_API_KEY", "o");
    ScopedEnv b("TARN_KEY", "k");
    ScopedEnv c("ANTHROPIC_API_KEY", "  ");
    ScopedEnv d("TARN_WORKSPACE", std::nullopt);
    ScopedEnv e("ANTHROPIC_BASE_URL", "http://x");
    EXPECT_EQ(docker_passed_variables(), (std::vector<std::string>{"TARN_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY"}));
}

TEST(MachineDocker, HomeIsMadeOwnerOnlyAndReusedButNeverThroughALink) {
    TempDir t;
    fs::create_directories(t / "state");
    auto home = docker_home_make(t / "state", "tarnkit-machine-a");
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(*home, t / "state/docker-machines/tarnkit-machine-a/home");
    for (const char* sub : {"docker-machines", "docker-machines/tarnkit-machine-a", "docker-machines/tarnkit-machine-a/home",
                            "docker-machines/tarnkit-machine-a/home/.tarn", "docker-machines/tarnkit-machine-a/home/work"})
        EXPECT_EQ(test::mode_of(t / "state" / sub), 0700u) << sub;
    test::write_file(*home / "work/kept", "x");
    ::chmod((*home / "work").c_str(), 0755);
    ASSERT_TRUE(docker_home_make(t / "state", "tarnkit-machine-a"));
    EXPECT_EQ(test::read_file(*home / "work/kept"), "x");
    EXPECT_EQ(test::mode_of(*home / "work"), 0700u);

    // What ran in the container may have left a link where `.tarn` was; the next run must not
    // narrow (or write into) whatever it points at.
    fs::create_directories(t / "elsewhere");
    ::chmod((t / "elsewhere").c_str(), 0755);
    fs::remove_all(*home / ".tarn");
    fs::create_directory_symlink(t / "elsewhere", *home / ".tarn");
    auto again = docker_home_make(t / "state", "tarnkit-machine-a");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.starts_with("creating " + home->string() + ": ")) << again.error().message;
    EXPECT_EQ(test::mode_of(t / "elsewhere"), 0755u);
}

}  // namespace
}  // namespace tarn::account
