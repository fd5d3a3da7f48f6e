// The sandbox reader, the machine's default image and the mount guard: every value meant to confine
// either reads as a spec or refuses, and no host path that reaches the daemon, the state directory,
// the owner's credentials or a runtime socket is ever mounted, however it is spelled.
#include <gtest/gtest.h>

#include <variant>

#include "sandbox/guard/settings.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::ScopedEnv;
using test::TempDir;

// A user home with the state directory inside it, as on a default install (under another name:
// a test build never uses `~/.tarn` itself).
struct SandboxEnv {
    TempDir root;
    fs::path user = fs::canonical(root.path()) / "user";
    fs::path state = user / "tarn-state";
    ScopedEnv home{"HOME", user.string()};
    ScopedEnv tarn_home{"TARN_HOME", state.string()};
    ScopedEnv image{"TARN_SANDBOX_IMAGE", std::nullopt};
    SandboxEnv() { fs::create_directories(state); }
};

std::string config_error(const SandboxParse& p) {
    const auto* e = std::get_if<SandboxError>(&p);
    return e ? sandbox_error_text(*e) : "(no error)";
}

SandboxSpec spec_of(const SandboxParse& p) {
    const auto* s = std::get_if<SandboxSpec>(&p);
    EXPECT_TRUE(s) << config_error(p);
    return s ? *s : SandboxSpec{};
}

TEST(SandboxSpec, ReadsOrRefuses) {
    SandboxEnv env;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sandbox_spec_parse(std::nullopt)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sandbox_spec_parse(J("null"))));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sandbox_spec_parse(J("false"))));

    struct Case { const char* value; const char* error; };
    const Case refused[] = {
        {"true", "sandbox config: expected an object, got true"},
        {R"({"image":"i","method":"Podman"})", "sandbox config: isolation method `Podman` is not supported"},
        {R"({"image":"i","method":""})", "sandbox config: isolation method `` is not supported"},
        {R"({"image":"  "})", "sandbox config: no `image`: a sandboxed session needs an image"},
        {R"({"image":" --privileged"})", "sandbox config: image `--privileged` begins with `-`, which the container "
                                         "runtime would read as one of its own options"},
        {R"({"image":"i","network":5})", "sandbox config: `network` must be a string (\"none\", \"open\", or a named network), got 5"},
        {R"({"image":"i","mounts":{}})", "sandbox config: `mounts` must be an array, got {}"},
        {R"({"image":"i","mounts":[{"container":"/x"}]})", "sandbox config: a mount needs a `host` path"},
        {R"({"image":"i","mounts":[{"host":"/data","container":"rel"}]})", "sandbox config: mount target `rel` must be an absolute path"},
        {R"({"image":"i","mounts":[{"host":"/data"},{"host":"/srv"}]})", "sandbox config: two mounts both land on `/app/input/data`"},
        {R"({"image":"i","mounts":[{"host":"/data","container":"/app/workspace"}]})", "sandbox config: `/app/workspace` is provided by the daemon"},
        {R"({"image":"i","user":null})", "sandbox config: `user: null` would run the container as root"},
    };
    for (const Case& c : refused) EXPECT_TRUE(config_error(sandbox_spec_parse(J(c.value))).starts_with(c.error)) << c.value;

    const SandboxSpec s = spec_of(sandbox_spec_parse(J(
        R"({"image":" img ","method":" Docker ","network":"host","cpus":1.5,"memory":"","pidsLimit":-3,"user":" ",
            "mounts":[{"host":"/data","ro":"false"},{"host":"/srv","container":"/app/workspace/","ro":false}]})")));
    EXPECT_EQ(s.image, "img");
    EXPECT_EQ(s.network.kind, SandboxNetwork::Kind::open);
    EXPECT_EQ(s.cpus, "1.5");
    EXPECT_EQ(s.memory, "4g");
    EXPECT_EQ(s.pidsLimit, 512u);
    EXPECT_FALSE(s.user);
    ASSERT_EQ(s.mounts.size(), 2u);
    EXPECT_EQ(s.mounts[0].container, "/app/input/data");
    EXPECT_TRUE(s.mounts[0].ro);  // only the boolean false makes a mount writable
    EXPECT_EQ(s.mounts[1].container, "/app/workspace/");  // the reserved check is exact
    EXPECT_FALSE(s.mounts[1].ro);
    EXPECT_EQ(sandbox_network_name(spec_of(sandbox_spec_parse(J(R"({"image":"i","network":"None"})"))).network), "None");
    EXPECT_EQ(spec_of(sandbox_spec_parse(J(R"({"image":"i","network":""})"))).network.kind, SandboxNetwork::Kind::none);
}

TEST(SandboxSpec, DefaultImage) {
    SandboxEnv env;
    EXPECT_FALSE(sandbox_default_image());
    test::write_file(env.state / "sandbox.json", "{not json");
    EXPECT_FALSE(sandbox_default_image());
    test::write_file(env.state / "sandbox.json", sandbox_image_file_text("  from-file:2 "));
    EXPECT_EQ(test::read_file(env.state / "sandbox.json"), "{\n  \"image\": \"from-file:2\"\n}");
    EXPECT_EQ(sandbox_default_image(), "from-file:2");
    ScopedEnv var("TARN_SANDBOX_IMAGE", "  env:1 ");
    EXPECT_EQ(sandbox_default_image(), "env:1");

    const SandboxSpec s = spec_of(sandbox_spec_with_default(J("{}")));
    EXPECT_EQ(s.image, "env:1");
    EXPECT_EQ(s.network.kind, SandboxNetwork::Kind::proxy);
    EXPECT_EQ(s.workdir, "/app/workspace");
    EXPECT_TRUE(s.mounts.empty());
    // An `image` member of blanks is the value's own choice: the default never fills it.
    EXPECT_TRUE(config_error(sandbox_spec_with_default(J(R"({"image":"  "})"))).find("no `image`") != std::string::npos);
}

TEST(SandboxMountGuard, RefusesWhatConfinementWithholds) {
    SandboxEnv env;
    fs::create_directories(env.state / "sandboxes" / "s1");
    fs::create_directories(env.user / ".ssh");
    fs::create_directories(env.user / "projects" / "p");
    fs::create_directories(env.root.path() / "elsewhere");
    fs::create_symlink(env.user / ".ssh", env.root.path() / "elsewhere" / "keys");

    const std::string sock = (env.state / "daemon.sock").string() + " — the daemon's control socket";
    struct Case { fs::path path; std::string exposes; };
    const std::string state = env.state.string() + " — $TARN_HOME";
    const Case cases[] = {
        {env.user / "projects" / "p", ""},
        // Every session's folders and the sidecars' configuration (the credentials in clear).
        {env.state / "sandboxes", state},
        {env.state / "sandboxes" / "s1", state},
        {env.state / "sandboxes" / "_proxy", state},
        {"/proc/1", "/proc — the host's processes"},
        {"/sys", "/sys — the host's kernel"},
        {"/dev", "/dev — the host's devices"},
        // A read-write /var makes the engine's image store writable.
        {"/var", "/var/lib/containers — the container runtime's image store (equivalent to host root)"},
        {"/var/lib/docker/volumes", "/var/lib/docker — the Docker image store"},
        {"/run/user", "/run — the host's run-time state"},
        {env.user, sock},
        {env.user.parent_path(), sock},
        {"/", sock},
        {"/etc/ssl", "/etc — the host's system configuration"},
        {env.root.path() / "elsewhere" / "keys", (env.user / ".ssh").string() + " — the owner's SSH keys"},
        // Not there yet, below a link into a protected place: judged through the deepest existing part.
        {env.root.path() / "elsewhere" / "keys" / "new" / ".." / "later", (env.user / ".ssh").string() + " — the owner's SSH keys"},
    };
    for (const Case& c : cases) {
        auto refused = sandbox_mount_guard(c.path);
        if (c.exposes.empty()) {
            EXPECT_FALSE(refused) << c.path;
            continue;
        }
        ASSERT_TRUE(refused) << c.path;
        EXPECT_EQ(refused->kind, SandboxError::Kind::mount_refused);
        EXPECT_TRUE(refused->exposes.starts_with(c.exposes)) << c.path << ": " << refused->exposes;
    }
    // /var/run holds the Docker socket wherever /var/run points.
    auto run = sandbox_mount_guard("/var/run");
    ASSERT_TRUE(run);
    EXPECT_NE(run->exposes.find("the Docker socket (equivalent to host root)"), std::string::npos) << run->exposes;
    EXPECT_TRUE(sandbox_error_text(*run).starts_with("refusing to mount `"));

    // Without HOME the owner's folders are not on the list; the state directory still is.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(sandbox_mount_guard(env.user / ".ssh"));
    EXPECT_TRUE(sandbox_mount_guard(env.state));
}

// A rootless runtime's socket is as powerful as the system one: the socket `docker` is pointed at
// (DOCKER_HOST, or the one found in XDG_RUNTIME_DIR) is refused like /var/run/docker.sock.
TEST(SandboxMountGuard, RefusesTheSocketDockerIsPointedAt) {
    SandboxEnv env;
    const fs::path xdg = env.root.path() / "xdg";
    fs::create_directories(xdg);
    test::write_file(xdg / "docker.sock", "");
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", xdg.string());
    ScopedEnv blank("DOCKER_HOST", " ");
    const std::string mount = R"({"image":"i","mounts":[{"host":")" + (xdg / "docker.sock").string() + R"("}]})";
    const std::string text = config_error(sandbox_spec_parse(J(mount.c_str())));
    EXPECT_TRUE(text.starts_with("refusing to mount `" + (xdg / "docker.sock").string() + "` into a sandbox: it exposes `" +
                                 (xdg / "docker.sock").string() + " — the Docker socket (equivalent to host root)`. "))
        << text;

    const fs::path other = env.root.path() / "run" / "engine.sock";
    ScopedEnv host("DOCKER_HOST", "unix://" + other.string());
    auto refused = sandbox_mount_guard(other.parent_path());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exposes, other.string() + " — the Docker socket (equivalent to host root)");
}

}  // namespace
}  // namespace tarn::hosting
