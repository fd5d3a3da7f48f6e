// The container runtime as the sandbox steps reach it, against tests/standins/fake_docker.py first
// on PATH: the three runtime failures told apart, the pull only when allowed and recorded in the
// images ledger, the rootless socket handed to every call, and no `docker` child outliving the
// wait for it (deadline or cancellation).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include "base/text.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/guard/enginestate.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "sandbox/docker_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

SandboxSpec wanted_for(const std::string& image) {
    SandboxSpec s;
    s.image = image;
    return s;
}

std::string outcome(const SandboxStep& r) {
    if (r) return "ok";
    const char* kinds[] = {"config", "mount_refused", "runtime_not_installed", "runtime_not_responding",
                           "image_missing", "attestation_failed", "network_unavailable"};
    const auto& e = r.error();
    return std::string(kinds[int(e.kind)]) + ": " + (e.kind == SandboxError::Kind::image_missing ? e.exposes : e.message);
}

SandboxStep ensure(const std::string& image, bool pull) {
    std::string program = "docker";
    SandboxSpec wanted = wanted_for(image);
    return test::run(sandbox_image_ensure(std::move(program), std::move(wanted), pull));
}

std::string accents(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
}

TEST(DockerCalls, FailureDetailIsTheFirstNonBlankLineCutTo300Characters) {
    struct Case { std::string text; std::string detail; };
    const Case cases[] = {
        {"", "no detail"},
        {" \n\t\n", "no detail"},
        {"\n  first line  \nsecond", "first line"},
        // Characters, not bytes: a cut inside "é" would leave half a character.
        {accents(400), accents(300)},
    };
    for (const auto& c : cases) EXPECT_EQ(command_failure_detail(c.text), c.detail) << c.text;
}

TEST(DockerCalls, TheThreeRuntimeFailuresAreToldApartAndAPullIsMadeOnlyWhenAllowed) {
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path().string());
        EXPECT_EQ(outcome(ensure("i", true)), "runtime_not_installed: docker not found on PATH");
    }
    FakeDocker fake;
    fake.set(R"({"daemon-down": true})");
    EXPECT_EQ(outcome(ensure("i", true)),
              "runtime_not_responding: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
              "docker daemon running?");
    fake.set("{}");
    EXPECT_EQ(outcome(ensure("img:1", false)), "image_missing: not present locally");
    EXPECT_FALSE(fake.journalled("pull"));
    EXPECT_FALSE(fs::exists(sandbox_images_ledger_path()));

    fake.set(R"({"pull-fail": true})");
    EXPECT_EQ(outcome(ensure("img:1", true)),
              "image_missing: Error response from daemon: pull access denied for img:1, repository does not exist or "
              "may require 'docker login'");
    EXPECT_FALSE(fs::exists(sandbox_images_ledger_path()));

    fake.set("{}");
    EXPECT_EQ(outcome(ensure("img:1", true)), "ok");
    const auto ledger = sandbox_images_ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_GT(ledger.at("img:1").firstPulledMs, 0u);
    EXPECT_EQ(ledger.at("img:1").firstPulledMs, ledger.at("img:1").lastUsedMs);
    EXPECT_EQ(test::mode_of(sandbox_images_ledger_path()), 0600u);
    EXPECT_EQ(test::mode_of(sandbox_images_ledger_path().parent_path()), 0700u);
    // Present now: no second pull.
    const size_t calls = fake.calls().size();
    EXPECT_EQ(outcome(ensure("img:1", true)), "ok");
    EXPECT_EQ(fake.calls().size(), calls + 2);  // version, inspect
}

// A session start asks for the version and looks for the image side by side: a runtime that does
// not answer is still told apart from an image that is not there, which is then pulled.
TEST(DockerCalls, ASessionStartTellsADownRuntimeFromAMissingImage) {
    auto present = [](const std::string& image) { return test::run(sandbox_image_present(wanted_for(image))); };
    FakeDocker fake;
    fake.set(R"({"daemon-down": true})");
    for (int i = 0; i < 2; ++i)  // the second start has no earlier answer to lean on
        EXPECT_EQ(outcome(present("img:1")),
                  "runtime_not_responding: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
                  "docker daemon running?");
    EXPECT_FALSE(fake.journalled("pull"));
    fake.set("{}");
    EXPECT_EQ(outcome(present("img:1")), "ok");
    EXPECT_TRUE(fake.journalled("pull"));
}

TEST(DockerCalls, AnImageThisDaemonDidNotPullGetsNoRow) {
    FakeDocker fake(R"({"containers": [], "images": ["theirs:1"]})");
    EXPECT_EQ(outcome(ensure("theirs:1", true)), "ok");
    EXPECT_FALSE(fake.journalled("pull"));
    EXPECT_TRUE(sandbox_images_ledger().empty());
}

TEST(DockerCalls, ARootlessSocketIsHandedToEveryCallWhenNoHostIsSet) {
    if (fs::exists("/var/run/docker.sock")) GTEST_SKIP() << "a system Docker socket exists here";
    FakeDocker fake;
    TempDir xdg;
    const fs::path sock = xdg.path() / "docker.sock";
    test::write_file(sock, "");  // only its existence is read
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", xdg.path().string());
    {
        ScopedEnv blank("DOCKER_HOST", " ");
        EXPECT_EQ(docker_host_override(), "unix://" + sock.string());
        EXPECT_EQ(outcome(ensure("img:1", true)), "ok");
        for (const auto& c : fake.calls()) EXPECT_EQ(c["DOCKER_HOST"], "unix://" + sock.string()) << c.dump();
    }
    {
        ScopedEnv own("DOCKER_HOST", "tcp://127.0.0.1:1");
        EXPECT_EQ(docker_host_override(), std::nullopt);
    }
    fs::remove(sock);
    EXPECT_EQ(docker_host_override(), std::nullopt);
    ScopedEnv blank_dir("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(docker_host_override(), std::nullopt);
}

bool alive(int64_t pid) { return ::kill(pid_t(pid), 0) == 0; }

TEST(DockerCalls, AHungRuntimeIsKilledAtTheDeadlineOrWhenTheWaitIsCancelled) {
    FakeDocker fake;
    fake.set(R"({"hang": true})");
    std::vector<std::string> args{"ps", "-a", "--format", "{{.Names}}"};
    auto r = test::run(docker_output_within(args, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "`docker ps -a --format {{.Names}}` did not answer within 2s (daemon wedged?)");
    EXPECT_EQ(r.error().os_code, ETIMEDOUT);
    // A loaded machine may kill it before it journalled; whatever did start is gone.
    for (const auto& c : fake.calls()) EXPECT_FALSE(alive(c["pid"].get<int64_t>()));
    const size_t before = fake.calls().size();

    // A caller that stops waiting (its task cancelled) takes the child down with it.
    using namespace boost::asio::experimental::awaitable_operators;
    auto cancelled = [&]() -> asio::awaitable<bool> {
        asio::steady_timer gone(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto started = [&]() -> asio::awaitable<void> {
            while (fake.calls().size() <= before) {
                gone.expires_after(std::chrono::milliseconds(20));
                co_await gone.async_wait(asio::use_awaitable);
            }
        };
        std::vector<std::string> ps{"ps"};
        auto race = co_await (docker_output_within(ps, 600) || started());
        co_return race.index() == 1;
    };
    EXPECT_TRUE(test::run(cancelled()));
    ASSERT_EQ(fake.calls().size(), before + 1);
    EXPECT_FALSE(alive(fake.calls().back()["pid"].get<int64_t>()));
}

TEST(DockerCalls, ARemovalIsTrueOnlyWhenTheRuntimeNamedWhatItRemoved) {
    FakeDocker fake(R"({"containers": [{"name": "tarnkit-sbx-s1", "labels": {}}], "images": []})");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(test::run(sandbox_remove_container("s1")));
    EXPECT_FALSE(test::run(sandbox_remove_container("s1")));  // already gone: false, and no message
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fake.calls().back()["argv"], Json::parse(R"(["rm", "-f", "tarnkit-sbx-s1"])"));

    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(test::run(sandbox_remove_container("s1")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tarnkit:sandbox] could not remove container tarnkit-sbx-s1: cannot run docker: not found on PATH\n");
}

}  // namespace
}  // namespace tarn::hosting

namespace tarn::hosting {
namespace {

// A process serving a unix socket at `path` (accepting nothing): what an engine's service looks
// like from the daemon's side.
pid_t serve_socket(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/bin/python3", "python3", "-c",
                "import socket, sys, time\n"
                "s = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen()\ntime.sleep(600)\n",
                path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Served once a connection is taken, as the daemon asks it: the file is there from the bind,
    // before the listen, and a loaded machine can leave a start between the two.
    auto answers = [&path] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };
    for (int i = 0; i < 6000 && !answers(); ++i) ::usleep(10'000);
    return pid;
}

void stop_serving(pid_t pid, const fs::path& path) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove(path);
}

// The fake engine alone (no podman here) behind a socket of the test's own, and the owner's
// configuration in the test's folder.
struct EngineOnly {
    FakeDocker d;
    ScopedEnv path{"PATH", d.bin.string()};
    ScopedEnv home{"HOME", (d.root / "owner").string()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
    fs::path sock = d.root / "engine.sock";
    ScopedEnv host{"DOCKER_HOST", "unix://" + sock.string()};

    int infos() const {
        int n = 0;
        for (const auto& c : d.calls()) n += c["argv"][0] == "info";
        return n;
    }
};

TEST(EngineState, AskedOnceUntilTheEngineIsAnotherOrItsConfigurationChanges) {
    EngineOnly e;
    FakeDocker& d = e.d;
    const fs::path& sock = e.sock;
    auto infos = [&e] { return e.infos(); };
    auto state = [] { return test::run(sandbox_engine_state()); };

    pid_t served = serve_socket(sock);
    EngineState first = state();
    EXPECT_FALSE(first.unknown_store);
    EXPECT_EQ(first.paths.front().path, "/var/lib/fake-docker");
    (void)state();
    EXPECT_EQ(infos(), 1) << "the same engine is asked once";
    EXPECT_EQ(state().paths.size(), first.paths.size());

    // Restarted: another process serves the socket.
    stop_serving(served, sock);
    served = serve_socket(sock);
    (void)state();
    EXPECT_EQ(infos(), 2);
    stop_serving(served, sock);

    // No process serves it: its configuration files tell a change.
    (void)state();
    (void)state();
    EXPECT_EQ(infos(), 3);
    fs::create_directories(d.root / "owner" / ".config" / "containers");
    test::write_file(d.root / "owner" / ".config" / "containers" / "storage.conf", "[storage]\n");
    (void)state();
    EXPECT_EQ(infos(), 4);
    // An engine that did not answer is asked again at the next start.
    d.set(R"({"daemon-down": true})");
    test::write_file(d.root / "owner" / ".config" / "containers" / "storage.conf", "[storage]\ndriver = \"vfs\"\n");
    EXPECT_TRUE(state().unknown_store);
    EXPECT_TRUE(state().unknown_store);
    EXPECT_EQ(infos(), 6);
}

}  // namespace
}  // namespace tarn::hosting

namespace tarn::hosting {
namespace {

// The docker command line talks to the engine its context names, whichever process serves the
// default socket: a context switched or repointed between starts is another engine to ask.
TEST(EngineState, AskedAgainWhenTheDockerContextChangesWhileTheSocketIsServed) {
    FakeDocker d;
    ScopedEnv path("PATH", d.bin.string());
    const fs::path owner = d.root / "owner";
    ScopedEnv home("HOME", owner.string());
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv docker_config("DOCKER_CONFIG", std::nullopt);
    const fs::path sock = d.root / "engine.sock";
    ScopedEnv host("DOCKER_HOST", "unix://" + sock.string());
    auto root = [] { return test::run(sandbox_engine_state()).paths.front().path.string(); };
    const pid_t served = serve_socket(sock);

    EXPECT_EQ(root(), "/var/lib/fake-docker");
    const fs::path dot = owner / ".docker";
    fs::create_directories(dot / "contexts" / "meta" / "c1");
    // `docker context use rootless`: the CLI's configuration names another context.
    test::write_file(d.state, R"({"root": "/home/owner/.local/share/docker"})");
    test::write_file(dot / "config.json", R"({"currentContext": "rootless"})");
    EXPECT_EQ(root(), "/home/owner/.local/share/docker");
    // `docker context update rootless --docker host=…`: the context itself points elsewhere.
    test::write_file(d.state, R"({"root": "/srv/other-engine"})");
    test::write_file(dot / "contexts" / "meta" / "c1" / "meta.json", R"({"Name": "rootless"})");
    EXPECT_EQ(root(), "/srv/other-engine");
    stop_serving(served, sock);
}

}  // namespace
}  // namespace tarn::hosting

namespace tarn::hosting {
namespace {

// A start that finds the engine's questions on their way (sent ahead with its image check, or by a
// start beside it) waits for their answer instead of asking again; a failed answer reaches it too,
// and is not kept.
TEST(EngineState, AStartBesideAQuestionOnItsWayTakesItsAnswer) {
    EngineOnly e;
    FakeDocker& d = e.d;
    auto infos = [&e] { return e.infos(); };
    auto spawned = [] { return asio::co_spawn(runtime().io(), sandbox_engine_state(), asio::use_future); };
    const pid_t served = serve_socket(e.sock);

    for (const char* switches : {R"({"hold": "info", "info-down": true})", R"({"hold": "info"})"}) {
        SCOPED_TRACE(switches);
        fs::remove(d.state.string() + ".held");
        fs::remove(d.state.string() + ".held.release");
        d.set(switches);
        const int before = infos();
        sandbox_engine_state_warm();
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(d.state.string() + ".held"); }));
        auto first = spawned();
        auto second = spawned();
        // Asking on their own, both would have had an answer by now: only the held call is on its way.
        EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(infos(), before + 1);
        test::write_file(d.state.string() + ".held.release", "");
        const EngineState a = first.get(), b = second.get();
        EXPECT_EQ(infos(), before + 1);
        EXPECT_EQ(a.unknown_store, b.unknown_store);
        EXPECT_EQ(a.paths.size(), b.paths.size());
    }
    // The failed answer was not kept (asked again above); the good one is.
    EXPECT_EQ(infos(), 2);
    EXPECT_FALSE(test::run(sandbox_engine_state()).unknown_store);
    EXPECT_EQ(infos(), 2);
    stop_serving(served, e.sock);
}

}  // namespace
}  // namespace tarn::hosting
