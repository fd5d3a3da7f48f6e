// A requested mount from approval to the running container: what the engine's answers and its process's
// command line name as protected, the guard's tarn-home marks and rootless stores, the object a
// canonical path names taken without following a link, the mounted object compared by device and
// inode, the held run line, and the engine's creation times the sweeps read.
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox/run/attest.hpp"
#include "sandbox/egress/egress.hpp"
#include "sandbox/guard/enginestate.hpp"
#include "sandbox/run/runline.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::ScopedEnv;
using test::TempDir;

std::vector<std::string> paths_of(const std::vector<SandboxProtectedPath>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.path.string() + " | " + p.what);
    return out;
}

TEST(SandboxEngineState, WhatTheEngineSaysAndWasStartedWithIsProtected) {
    EXPECT_EQ(paths_of(engine_docker_info_paths(J(R"({"DockerRootDir":"/srv/docker","Driver":"overlay"})"))),
              std::vector<std::string>{"/srv/docker | the container engine's store, as `docker info` reports it "
                                       "(equivalent to host root)"});
    // A relative or missing answer protects nothing, and says so by giving nothing.
    EXPECT_TRUE(engine_docker_info_paths(J(R"({"DockerRootDir":"docker"})")).empty());
    EXPECT_TRUE(engine_docker_info_paths(J(R"({"DockerRootDir":7})")).empty());

    const auto podman = paths_of(engine_podman_info_paths(J(
        R"({"host":{"remoteSocket":{"path":"/run/podman/podman.sock"}},
            "store":{"graphRoot":"/g","runRoot":"/r","volumePath":"/g/volumes","configFile":"/etc/x"}})")));
    EXPECT_EQ(podman, (std::vector<std::string>{
                          "/g | podman's store, as `podman info` reports it (equivalent to host root)",
                          "/r | podman's run root, as `podman info` reports it (equivalent to host root)",
                          "/g/volumes | podman's volumes, as `podman info` reports them",
                          "/run/podman/podman.sock | podman's API socket, as `podman info` reports it (equivalent to host root)"}));

    // The programs the engine runs as root for every container: their folders, for a writable mount only.
    const auto runtimes = engine_podman_info_paths(J(
        R"({"host":{"ociRuntime":{"name":"runc","path":"/usr/sbin/runc"},"conmon":{"path":"/opt/c/conmon"},
                    "slirp4netns":{"executable":""}}})"));
    ASSERT_EQ(runtimes.size(), 2u);
    EXPECT_EQ(runtimes[0].path, "/usr/sbin");
    EXPECT_EQ(runtimes[1].path, "/opt/c");
    EXPECT_TRUE(runtimes[0].write_only && runtimes[1].write_only);
    EXPECT_EQ(runtimes[0].what, "the folder of `/usr/sbin/runc`, which `podman info` reports the engine runs (as root, "
                                "for every container)");
    const auto docker = engine_docker_info_paths(J(R"({"DockerRootDir":"/d","Runtimes":{"kata":{"path":"/k/bin/kata"}}})"));
    ASSERT_EQ(docker.size(), 2u);
    EXPECT_EQ(docker[1].path, "/k/bin");
    EXPECT_TRUE(docker[1].write_only);

    using namespace std::string_literals;
    const std::string cmdline = "podman\0--root\0/t/root\0--runroot=/t/run\0--network-config-dir\0/t/net\0"
                                "system\0service\0--root\0relative\0--data-root\0"s;
    EXPECT_EQ(paths_of(engine_cmdline_paths(cmdline)),
              (std::vector<std::string>{
                  "/t/root | the store the container engine was started with (equivalent to host root)",
                  "/t/run | the run root the container engine was started with (equivalent to host root)",
                  "/t/net | the network configuration the container engine was started with"}));

    // An engine that does not say where its store is: every requested mount refused, none judged by a guess.
    SandboxSpec asked;
    asked.mounts.push_back({"/data", "/app/input/data", true});
    EngineState silent{{}, "`docker info` names no root directory"};
    auto refused = sandbox_engine_guard(asked, silent);
    ASSERT_TRUE(refused);
    EXPECT_NE(sandbox_error_text(*refused).find("does not say where it keeps its store (`docker info` names no root"),
              std::string::npos);
    asked.mounts.clear();
    EXPECT_FALSE(sandbox_engine_guard(asked, silent));
}

TEST(SandboxMountGuard, TarnHomesByTheirMarkAndTheRootlessStoresAreRefused) {
    TempDir root;
    const fs::path base = fs::canonical(root.path());
    const fs::path user = base / "user";
    ScopedEnv home("HOME", user.string());
    ScopedEnv state("TARN_HOME", (base / "state").string());
    ScopedEnv xdg("XDG_RUNTIME_DIR", (base / "xdg").string());
    const fs::path other = base / "homes" / "b";
    fs::create_directories(other / "sandboxes" / "_proxy");
    fs::create_directories(base / "homes" / "plain" / "sandboxes");  // no `_proxy`: no mark
    fs::create_directories(base / "data" / "sub");
    fs::create_directories(base / "deep" / "x" / "y" / "sandboxes" / "_proxy");
    fs::create_directories(user / "projects");
    fs::create_directories(base / "engine" / "store" / "overlay");
    const std::vector<SandboxProtectedPath> engine{{base / "engine" / "store", "the engine's store"}};

    const std::string marked = other.string() + " — a tarn home (it holds sandboxes/_proxy: a daemon's credentials and keys lie there)";
    struct Case {
        fs::path host;
        std::string exposes;  // empty: allowed
    } cases[] = {
        {other, marked},
        {other / "sandboxes" / "_proxy", marked},
        {other / "work" / "not-yet", marked},  // below it, made later by the engine or anyone
        {base / "homes", marked},              // it holds the home directly below it
        {base / "deep", (base / "deep/x/y").string() + " — a tarn home (it holds sandboxes/_proxy: a daemon's "
                                                         "credentials and keys lie there)"},  // and two levels below
        {base / "homes" / "plain", ""},
        {base / "data" / "sub", ""},
        {base / "data", ""},
        {user / "projects", ""},
        {user / ".local" / "share" / "containers" / "storage",
         (user / ".local/share/containers").string() + " — podman's rootless store (equivalent to host root for its account)"},
        {user / ".local" / "share" / "docker",
         (user / ".local/share/docker").string() + " — rootless Docker's store (equivalent to host root for its account)"},
        {base / "xdg" / "containers" / "networks",
         (base / "xdg/containers").string() + " — podman's rootless run-time state and network configuration"},
        {base / "engine" / "store" / "overlay", (base / "engine/store").string() + " — the engine's store"},
        {base / "engine", (base / "engine/store").string() + " — the engine's store"},
    };
    for (const auto& c : cases) {
        auto refused = sandbox_mount_guard(c.host, engine);
        EXPECT_EQ(refused ? refused->exposes : "", c.exposes) << c.host;
    }
    // Without the engine's answers, its store is judged by the fixed list only.
    EXPECT_FALSE(sandbox_mount_guard(base / "engine" / "store"));
}

TEST(SandboxMountObjects, TheApprovedObjectIsTheOneTheTextNamesAndTheOneMounted) {
    TempDir root;
    const fs::path base = fs::canonical(root.path());
    fs::create_directories(base / "data");
    fs::create_directories(base / "keys");
    fs::create_symlink(base / "keys", base / "flip");
    fs::create_directories(base / "real");
    fs::create_symlink(base / "real", base / "via");

    auto data = sandbox_mount_object((base / "data").string(), "/app/input/data");
    ASSERT_TRUE(data) << data.error().message;
    // A link anywhere on the path is never followed: not as the last part, not on the way.
    auto last = sandbox_mount_object((base / "flip").string(), "/x");
    ASSERT_FALSE(last);
    EXPECT_NE(last.error().message.find("`flip` became a link"), std::string::npos) << last.error().message;
    fs::create_directories(base / "real" / "inner");
    auto on_the_way = sandbox_mount_object((base / "via" / "inner").string(), "/x");
    ASSERT_FALSE(on_the_way);
    EXPECT_NE(on_the_way.error().message.find("`via` became a link"), std::string::npos);
    EXPECT_FALSE(sandbox_mount_object("relative/path", "/x"));
    EXPECT_FALSE(sandbox_mount_object((base / "missing").string(), "/x"));

    // Checked through a root as /proc/<pid>/root gives it: here the host's own, the target the path.
    SandboxMountObject at_data = *data;
    at_data.container = (base / "data").string();
    EXPECT_TRUE(sandbox_mount_objects_check("/", {at_data}).empty());
    SandboxMountObject swapped = at_data;
    swapped.container = (base / "keys").string();
    const auto mismatch = sandbox_mount_objects_check("/", {swapped});
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].field, "Mounts[" + swapped.container + "].object");
    EXPECT_TRUE(mismatch[0].observed.starts_with("another object")) << mismatch[0].observed;
    // A link standing at the target is not followed to something that would match.
    SandboxMountObject through_link = at_data;
    fs::create_symlink(base / "data", base / "data-link");
    through_link.container = (base / "data-link").string();
    EXPECT_EQ(sandbox_mount_objects_check("/", {through_link}).size(), 1u);
    SandboxMountObject gone = at_data;
    gone.container = (base / "nothing").string();
    const auto unseen = sandbox_mount_objects_check("/", {gone});
    ASSERT_EQ(unseen.size(), 1u);
    EXPECT_TRUE(unseen[0].observed.starts_with("not to be looked at")) << unseen[0].observed;
}

TEST(SandboxRunLine, AHeldContainerStartsTheHolderThenTheImagesEntrypointThenTheAgent) {
    TempDir root;
    ScopedEnv tarn_home("TARN_HOME", (root / "home").string());
    SandboxSpec held = std::get<SandboxSpec>(sandbox_spec_parse(J(R"({"image":"i","network":"open"})")));
    held.hold = SandboxHold{"/state/sandboxes/_hold/tarn-hold-1", {"/entry.sh", "--flag"}};
    const auto args = sandbox_run_args("tarnkit-sbx-s1", held, "/w/ws", "/w/home", {}, "claude", {"-p"});
    auto at = [&args](std::string_view word) { return std::find(args.begin(), args.end(), word) - args.begin(); };
    ASSERT_LT(at("--entrypoint"), at("i"));
    EXPECT_EQ(args[at("--entrypoint") + 1], "/.tarnkit-hold");
    EXPECT_LT(at("/state/sandboxes/_hold/tarn-hold-1:/.tarnkit-hold:ro"), at("i"));
    const std::vector<std::string> tail(args.begin() + at("i"), args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"i", "/entry.sh", "--flag", "claude", "-p"}));
    // The attestation's plan holds the holder's mount too, so it is no unplanned one.
    const auto mounts = sandbox_daemon_mounts(held, "tarnkit-sbx-s1", "/w/ws", "/w/home");
    EXPECT_EQ(mounts.back().container, "/.tarnkit-hold");
    EXPECT_TRUE(mounts.back().ro);
}

TEST(SandboxRoutesSweep, CreationTimesAsTheEnginesWriteThem) {
    struct Case {
        const char* text;
        std::optional<uint64_t> ms;
    } cases[] = {
        {"2026-12-30T21:50:00Z", 1798667400000},
        {"2026-12-30T21:50:00.123456789Z", 1798667400123},
        {"2026-12-30T22:50:00.5+01:00", 1798667400500},
        {"2026-12-30T16:50:00-05:00", 1798667400000},
        {"2026-12-30 21:50:00 +0000 UTC", std::nullopt},  // `ps`'s form: not what inspect gives
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(docker_time_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace tarn::hosting
