// The mount guard by what a path reaches: a writable mount of what the host runs or an account reads
// as its configuration is refused while a read-only one stays allowed; any tarn home is found by its
// own files however deep, a served socket by who serves it, an alias as what it shows, and a walk
// past its bound refuses rather than guesses.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "foundation/host/bininstall.hpp"
#include "sandbox/guard/walk.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

struct HostEnv {
    TempDir root;
    fs::path base = fs::canonical(root.path());
    fs::path user = base / "user";
    fs::path state = base / "state";
    fs::path bin = base / "bin";
    fs::path agents = base / "agents";
    ScopedEnv home{"HOME", user.string()};
    ScopedEnv tarn_home{"TARN_HOME", state.string()};
    ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
    ScopedEnv agent{"TARNKIT_AGENT_COMMAND", (agents / "node_modules" / ".bin" / "claude").string()};
    HostEnv() {
        for (const fs::path& d : {state, bin, user / "projects" / "p", agents / "node_modules" / ".bin",
                                  agents / "node_modules" / "claude-code" / "lib"})
            fs::create_directories(d);
        test::write_file(agents / "node_modules" / "claude-code" / "cli.js", "");
        test::write_file(bin / "tool", "#!/bin/sh\n");
        fs::create_directories(bin / "lib");
        fs::create_symlink("../claude-code/cli.js", agents / "node_modules" / ".bin" / "claude");
    }
};

std::string exposes(const fs::path& host, bool ro) {
    auto refused = sandbox_mount_guard(host, {}, {ro, true, std::nullopt});
    return refused ? refused->exposes : "";
}

std::optional<fs::path> other_home() {
    const passwd* pw = ::getpwnam("root");
    if (!pw || !pw->pw_dir || std::string_view(pw->pw_dir) == "/") return std::nullopt;
    return sandbox_path_normalise(pw->pw_dir);
}

TEST(SandboxMountGuard, AWritableMountOfWhatTheHostRunsIsRefusedAReadOnlyOneIsNot) {
    HostEnv env;
    test::write_file(env.user / ".git-credentials", "https://u:secret@example.com\n");
    fs::create_directories(env.user / ".docker");
    const fs::path tarn_dir = running_program_path()->parent_path();
    struct Case {
        fs::path host;
        bool ro;
        std::string exposes;  // the start of what the refusal names; empty: allowed
    } cases[] = {
        {"/usr", false, "/usr — the host's system software"},
        {"/usr/sbin", false, "/usr — the host's system software"},
        {"/usr/share/doc", true, ""},
        {"/opt", false, "/opt — the host's system software"},
        {"/boot", false, sandbox_path_normalise("/boot").string() + " — the host's system software"},
        // /var is the host's state, its store among it; /var/tmp and the sites below /var/www are not.
        {"/var/lib", false, "/var/lib/containers — the container runtime's image store"},
        {"/var/cache", false, "/var — the host's system state"},
        {"/var/tmp/work", false, ""},
        {"/var/www/site", false, ""},
        {"/srv/app", false, ""},
        {"/data/app", false, ""},
        {env.bin, false, env.bin.string() + " — a folder on the daemon's PATH"},
        {env.bin, true, ""},
        // What is run by name from it, as a file source; a folder in it is run by no name.
        {env.bin / "tool", false, (env.bin / "tool").string() + " — a program in " + env.bin.string() + ", a folder on"},
        {env.bin / "tool", true, ""},
        {env.bin / "lib", false, ""},
        {env.agents / "node_modules" / ".bin", false,
         (env.agents / "node_modules/.bin").string() + " — the folder of `" +
             (env.agents / "node_modules/.bin/claude").string() + "`, the Claude agent's program as it resolves"},
        // Its package, with what it loads beside it, and what holds them.
        {env.agents / "node_modules" / "claude-code" / "lib", false,
         (env.agents / "node_modules/claude-code").string() + " — the folder of"},
        {env.agents, false, (env.agents / "node_modules/.bin").string() + " — the folder of"},
        {env.agents, true, ""},
        {tarn_dir, false, tarn_dir.string() + " — the folder of tarn itself"},
        {env.user / "projects" / "p", false, ""},
        {env.user / ".gitconfig", false, (env.user / ".gitconfig").string() + " — a dot-entry at the top of the owner's home"},
        {env.user / ".bashrc", false, (env.user / ".bashrc").string() + " — a dot-entry at the top of the owner's home"},
        {env.user / ".local" / "bin", false, (env.user / ".local").string() + " — a dot-entry at the top of the owner's home"},
        {env.user / ".gitconfig", true, ""},
        // Credentials kept in clear are refused either way, as `.aws` is.
        {env.user / ".git-credentials", true, (env.user / ".git-credentials").string() + " — the owner's credentials, kept"},
        {env.user / ".docker", true, (env.user / ".docker").string() + " — the owner's credentials, kept"},
    };
    for (const Case& c : cases) {
        const std::string got = exposes(c.host, c.ro);
        EXPECT_TRUE(got.starts_with(c.exposes) && c.exposes.empty() == got.empty())
            << c.host << (c.ro ? " ro: " : " rw: ") << got;
    }

    // An empty or relative PATH entry names a folder of the daemon's working folder.
    {
        const fs::path work = env.user / "projects";
        const fs::path was = fs::current_path();
        ::chdir(work.c_str());
        ScopedEnv path{"PATH", ":p:/usr/bin"};
        const std::string on_path = " — a folder on the daemon's PATH";
        EXPECT_TRUE(exposes(work / "p", false).starts_with((work / "p").string() + on_path)) << exposes(work / "p", false);
        EXPECT_TRUE(exposes(work, false).starts_with(work.string() + on_path)) << exposes(work, false);
        EXPECT_EQ(exposes(work / "p", true), "");
        ::chdir(was.c_str());
    }

    // Another account's home is its own: what lies at its top is run as that account.
    if (auto root = other_home(); root && !fs::equivalent(*root, env.user)) {
        // (Refused first by what it holds when the account keeps credentials there.)
        EXPECT_TRUE(exposes(*root, false).starts_with(root->string())) << exposes(*root, false);
        EXPECT_TRUE(exposes(*root / ".bashrc", false)
                        .starts_with((*root / ".bashrc").string() + " — a dot-entry at the top of account root's home"));
        EXPECT_TRUE(exposes(*root / ".local" / "bin", false).starts_with((*root / ".local").string() + " — a dot-entry"));
        EXPECT_EQ(exposes(*root / "h258-not-there" / "project", false), "");
    }
    // An account whose home is / reads the dot-entries at the top of / as its configuration.
    ::setpwent();
    const passwd* at_root = nullptr;
    while (const passwd* pw = ::getpwent())
        if (pw->pw_dir && std::string_view(pw->pw_dir) == "/") {
            at_root = pw;
            break;
        }
    if (at_root) {
        EXPECT_TRUE(exposes("/.rt258-profile", false)
                        .starts_with(std::string("/.rt258-profile — a dot-entry at the top of account ") + at_root->pw_name));
        EXPECT_EQ(exposes("/.rt258-profile", true), "");
    }
    ::endpwent();
    // A NUL byte would cut the path every call sees while the text names more.
    auto cut = sandbox_mount_guard(std::string("/srv\0/../etc", 12), {}, {true, true, std::nullopt});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->kind, SandboxError::Kind::config);
}

void make_home(const fs::path& dir, const std::string& file, const std::string& text) {
    fs::create_directories(dir);
    test::write_file(dir / file, text);
}

TEST(SandboxMountGuard, ATarnHomeIsFoundByItsOwnFilesHoweverDeep) {
    HostEnv env;
    const fs::path b = env.base / "work";
    const std::string login = R"({"server":"https://vexil.example","token":"t"})";
    make_home(b / "never-sandboxed", "credentials.json", login);
    test::write_file(b / "never-sandboxed" / ".env", "ANTHROPIC_API_KEY=k\n");
    make_home(b / "keyed", "device-identity.key", "k");
    make_home(b / "three" / "a" / "b" / "c", "credentials.json", login);
    make_home(b / "five" / "a" / "b" / "c" / "d" / "e", "device-identity.key", "k");
    // Files of the same name that are no tarn home's: a Google client's credentials, a project's .env.
    make_home(b / "plain", "credentials.json", R"({"installed":{"client_id":"x"}})");
    test::write_file(b / "plain" / ".env", "KEY=v\n");
    fs::create_directories(b / "plain" / "sandboxes");

    const std::string what = " — a tarn home (it holds ";
    struct Case {
        fs::path host;
        std::string exposes;
    } cases[] = {
        {b / "never-sandboxed", (b / "never-sandboxed").string() + what + "credentials.json"},
        {b / "never-sandboxed" / "sub", (b / "never-sandboxed").string() + what + "credentials.json"},
        {b / "keyed", (b / "keyed").string() + what + "device-identity.key"},
        {b / "three", (b / "three/a/b/c").string() + what + "credentials.json"},
        {b / "five", (b / "five/a/b/c/d/e").string() + what + "device-identity.key"},
        {b / "plain", ""},
    };
    for (const Case& c : cases) {
        const std::string got = exposes(c.host, true);
        EXPECT_TRUE(got.starts_with(c.exposes) && c.exposes.empty() == got.empty()) << c.host << ": " << got;
    }
    // A refusal names what it found as text that stays on its line: a folder below the source may
    // be named with a line feed or a terminal's escape.
    make_home(b / "odd" / "x\n[tarnkit] fine\x1b[2J", "device-identity.key", "k");
    for (const fs::path& host : {b / "odd", b / "odd" / "x\n[tarnkit] fine\x1b[2J"}) {
        auto refused = sandbox_mount_guard(host, {}, {true, true, std::nullopt});
        ASSERT_TRUE(refused) << host;
        const std::string text = sandbox_error_text(*refused);
        EXPECT_TRUE(text.find('\n') == std::string::npos && text.find('\x1b') == std::string::npos) << text;
        EXPECT_NE(text.find("x\\x0a[tarnkit] fine\\x1b[2J"), std::string::npos) << text;
    }

    // The settings reader judges by the path and what holds it, and leaves the walk to the start.
    EXPECT_FALSE(sandbox_mount_guard(b / "five", {}, {true, false, std::nullopt}));

    // Past its bound the walk refuses, saying so, rather than judging what it did not see.
    const GuardFacts facts = sandbox_guard_facts({});
    WalkCount count;
    auto past = sandbox_guard_walk(facts, b / "plain", true, ::geteuid(), 2, &count);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->what.starts_with("more than 2 entries below it")) << past->what;
    WalkCount whole;
    EXPECT_FALSE(sandbox_guard_walk(facts, b / "plain", true, ::geteuid(), 100, &whole));
    EXPECT_EQ(whole.entries, 3u);
    EXPECT_EQ(whole.folders, 2u);
}

TEST(SandboxMountGuard, ASocketIsJudgedByWhoServesIt) {
    HostEnv env;
    const fs::path dir = env.base / "sockets";
    fs::create_directories(dir);
    auto bound = [](const fs::path& p, bool listening) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
        if (listening) EXPECT_EQ(::listen(s, 4), 0);
        return s;
    };
    // No one serves it: its server is gone, only the name is left.
    ::close(bound(dir / "left.sock", true));
    EXPECT_EQ(exposes(dir, true), "");
    EXPECT_EQ(exposes(dir / "left.sock", true), "");
    // Served by this very program, which is what a tarn daemon runs.
    const int served = bound(dir / "api.sock", true);
    EXPECT_TRUE(exposes(dir, true).starts_with((dir / "api.sock").string() + " — a socket a tarn daemon serves"))
        << exposes(dir, true);
    EXPECT_TRUE(exposes(dir / "api.sock", true).starts_with((dir / "api.sock").string() + " — a socket a tarn daemon"));
    ::close(served);

    // A running daemon's home is known by its control socket, without a walk: so a read-only mount
    // of a place that is not walked (the system's trees) still refuses it.
    const fs::path live = env.base / "srv" / "live";
    fs::create_directories(live);
    const int control = bound(live / "daemon.sock", true);
    auto known = sandbox_mount_guard(env.base / "srv", {}, {true, false, std::nullopt});
    ASSERT_TRUE(known);
    EXPECT_EQ(known->exposes, live.string() + " — the tarn home of a daemon running now (found by its control socket)");
    ::close(control);
}

TEST(SandboxMountGuard, AnAliasIsJudgedAsWhatItShows) {
    HostEnv env;
    const fs::path proxy = env.state / "sandboxes" / "_proxy";
    fs::create_directories(proxy);
    test::write_file(proxy / "nginx.conf", "proxy_set_header x-api-key k;\n");
    // A second name of the key file, as a file source.
    fs::create_hard_link(proxy / "nginx.conf", env.base / "plain.conf");
    EXPECT_EQ(exposes(env.base / "plain.conf", true),
              (proxy / "nginx.conf").string() + " (reached as " + (env.base / "plain.conf").string() +
                  ") — a tarn home's key file (a second name of it)");
    test::write_file(env.base / "single.conf", "x");
    EXPECT_EQ(exposes(env.base / "single.conf", true), "");
    // The same second name anywhere below a folder source, under a name that is no key file's.
    fs::create_directories(env.base / "project" / "deep" / "er");
    fs::create_hard_link(env.state / "sandboxes" / "_proxy" / "nginx.conf", env.base / "project" / "deep" / "er" / "notes");
    EXPECT_EQ(exposes(env.base / "project", true),
              (proxy / "nginx.conf").string() + " (reached as " + (env.base / "project/deep/er/notes").string() +
                  ") — a tarn home's key file (a second name of it)");

    // What a mount point shows, from the mount table: a bind of a folder inside another place.
    const auto mounts = sandbox_mountinfo_parse(
        "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 22 254:0 /root/.tarn/sandboxes/_proxy /srv/plain\\040name rw - ext4 /dev/vda rw\n"
        "41 22 0:50 / /mnt/disk rw - ext4 /dev/vdb rw\n"
        "42 22 0:50 /sub /srv/other rw - ext4 /dev/vdb rw\n"
        "43 22 0:60 /only /srv/lonely rw - tmpfs tmpfs rw\n");
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[1].point, "/srv/plain name");
    EXPECT_EQ(sandbox_mount_shown(mounts, "/srv/plain name/conf"), fs::path("/root/.tarn/sandboxes/_proxy/conf"));
    EXPECT_EQ(sandbox_mount_shown(mounts, "/srv/plain name"), fs::path("/root/.tarn/sandboxes/_proxy"));
    EXPECT_EQ(sandbox_mount_shown(mounts, "/srv/other/x"), fs::path("/mnt/disk/sub/x"));
    EXPECT_FALSE(sandbox_mount_shown(mounts, "/mnt/disk/sub"));  // it shows itself
    EXPECT_FALSE(sandbox_mount_shown(mounts, "/srv/lonely"));    // shown nowhere else: nothing to tell
    EXPECT_FALSE(sandbox_mount_shown(mounts, "/srv/app"));
}

// A folder the daemon cannot open is judged by whether the sandbox, as its numeric user with the
// groups its image gives it, could: the owner's bits when it owns it, else any group or other bit.
TEST(SandboxMountGuard, AFolderTheDaemonCannotOpenIsRefusedOnlyWhenTheSandboxCould) {
    auto st_of = [](uid_t uid, mode_t mode) {
        struct stat st {};
        st.st_uid = uid;
        st.st_mode = S_IFDIR | mode;
        return st;
    };
    struct Case {
        uid_t owner;
        mode_t mode;
        std::optional<uid_t> sandbox;
        bool acl;
        bool searchable;
    } cases[] = {
        {101, 0700, 1000, false, false},  // another account's database folder
        {1000, 0700, 1000, false, true},   // the sandbox's own
        {1000, 0070, 1000, false, false},  // the owner's bits decide for the owner
        {101, 0750, 1000, false, true},    // a group the image may give it
        {101, 0701, 1000, false, true},
        {101, 0700, 1000, true, true},     // an access list may grant it
        {101, 0700, std::nullopt, false, true},  // a user named in the image: anyone
    };
    for (const Case& c : cases)
        EXPECT_EQ(sandbox_folder_searchable(st_of(c.owner, c.mode), c.sandbox, c.acl), c.searchable)
            << c.owner << " " << std::oct << c.mode;
    EXPECT_EQ(sandbox_guard_uid(std::nullopt), ::geteuid());

    // The walk itself, as an ordinary account's daemon meets them: another uid's folders it cannot open.
    if (::geteuid() != 0) GTEST_SKIP() << "another account's folder is made by root";
    TempDir root;
    const fs::path base = fs::canonical(root.path());
    for (const char* kind : {"closed", "grouped"}) {
        fs::create_directories(base / kind / "db");
        fs::permissions(base / kind, fs::perms(0755));
        fs::permissions(base / kind / "db", fs::perms(std::string_view(kind) == "closed" ? 0700 : 0750));
    }
    fs::permissions(base, fs::perms(0755));
    const GuardFacts facts = sandbox_guard_facts({});
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(9);
        // Closed to the sandbox as well (it runs as the daemon's uid): allowed; a group bit the
        // image could give it: refused.
        const bool closed = sandbox_guard_walk(facts, base / "closed", true, nobody).has_value();
        auto grouped = sandbox_guard_walk(facts, base / "grouped", true, nobody);
        const bool named = grouped && grouped->what.starts_with("a folder this daemon cannot look into while the "
                                                                "sandbox could (owner uid 0, mode 0750)");
        ::_exit((closed ? 1 : 0) | (named ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a closed folder refused; 2: an open one not; 9: no account change";
    EXPECT_EQ(sandbox_guard_uid(" 1234:55 "), 1234u);
    EXPECT_FALSE(sandbox_guard_uid("node"));
}

}  // namespace
}  // namespace tarn::hosting
