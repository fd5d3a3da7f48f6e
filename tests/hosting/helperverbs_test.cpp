// The root helper's own checks: which account names pass, how a passwd line reads, which paths
// count as inside a home (component by component, through links), the records' JSON shapes, the
// refusals a verb gives before it touches any account, and that work done as an account can only
// reach what that account could.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "hosting/helper/asaccount.hpp"
#include "hosting/helper/verbs.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(helper_names, AcceptsOnlyPlainLowercaseNamesThatAreNotReserved) {
    struct Case {
        std::string name;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"tarnkit-ab-12345678", ""},
        {"_x", ""},
        {"ci-runner", ""},
        {"", "invalid account name \"\" (1–31 chars)"},
        {std::string(32, 'a'), "invalid account name \"" + std::string(32, 'a') + "\" (1–31 chars)"},
        {"Tarnkit-x", "invalid account name \"Tarnkit-x\" (must start with a lowercase letter or _)"},
        {"1abc", "invalid account name \"1abc\" (must start with a lowercase letter or _)"},
        {"ab.c", "invalid account name \"ab.c\" (allowed: a-z 0-9 _ -)"},
        {"a\nb", "invalid account name \"a\\nb\" (allowed: a-z 0-9 _ -)"},
        {"root", "refusing to use the reserved account \"root\""},
        {"nobody", "refusing to use the reserved account \"nobody\""},
    };
    for (const auto& c : cases) {
        auto r = validate_account_name(c.name);
        if (c.refusal.empty())
            EXPECT_TRUE(r) << c.name;
        else
            EXPECT_EQ(r ? "" : r.error().message, c.refusal) << c.name;
    }
}

TEST(helper_names, ReadsPasswdLinesByField) {
    auto e = parse_passwd_line("tarnkit-x:x:1001:1002::/home/tarnkit-x:/bin/bash\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->uid, 1001u);
    EXPECT_EQ(e->gid, 1002u);
    EXPECT_EQ(e->home, "/home/tarnkit-x");
    EXPECT_FALSE(parse_passwd_line("a:x:1001:1002:/home/a"));  // five fields
    EXPECT_FALSE(parse_passwd_line("a:x:-1:1002::/home/a:/bin/sh"));
    EXPECT_FALSE(parse_passwd_line("a:x:4294967296:1::/home/a:/bin/sh"));
    EXPECT_FALSE(lookup_account("tarnkit-surely-absent-here"));
}

TEST(helper_paths, InsideMeansUnderTheResolvedHomeComponentByComponent) {
    TempDir t;
    const fs::path home = t / "tarnkit-a";
    fs::create_directories(home / ".tarn");
    fs::create_directories(t / "tarnkit-ab");
    fs::create_directories(t / "elsewhere");
    fs::create_symlink(t / "elsewhere", home / "out");
    fs::create_symlink(home, t / "home-link");
    struct Case {
        fs::path path;
        bool inside;
        std::string refusal_start;
    };
    const Case cases[] = {
        {home / ".tarn/credentials.json", true, ""},
        {home / "not/yet/there/file", true, ""},  // judged by its nearest existing ancestor
        {home, true, ""},
        {t / "home-link" / "x", true, ""},  // a link into the home resolves inside it
        {"rel/x", false, "path must be absolute: rel/x"},
        {home / ".." / "tarnkit-ab/x", false, "path must not contain `..`"},
        {home / "out/file", false, "refusing to touch"},  // a link out of the home
        // A text prefix would let /…/tarnkit-a cover /…/tarnkit-ab.
        {t / "tarnkit-ab/x", false, "refusing to touch"},
    };
    for (const auto& c : cases) {
        auto r = path_inside_home(c.path, home);
        EXPECT_EQ(bool(r), c.inside) << c.path;
        if (!r) {
            EXPECT_TRUE(r.error().message.starts_with(c.refusal_start)) << r.error().message;
        }
    }
    // The home given through a link is resolved the same way.
    EXPECT_TRUE(path_inside_home(home / ".tarn", t / "home-link"));
}

TEST(helper_paths, RootOnlyRefusesLinksAndEntriesOthersCanWrite) {
    TempDir t;
    test::write_file(t / "tarn", "x");
    fs::permissions(t / "tarn", fs::perms(0646));
    auto r = root_only_path(t / "tarn");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("writable by others than root"), std::string::npos) << r.error().message;
    EXPECT_FALSE(root_only_path("relative/tarn"));
    fs::create_symlink("/usr/bin/env", t / "link");
    EXPECT_FALSE(root_only_path(t / "link"));
    // The allow list is worthless from such a place, so it reads as empty.
    test::write_file(t / "accounts", "alice\n");
    fs::permissions(t / "accounts", fs::perms(0666));
    EXPECT_FALSE(helper_account_allowed("alice", t / "accounts"));
    EXPECT_TRUE(helper_account_allowed("tarnkit-anything", t / "accounts"));
}

TEST(helper_homes, RemovesOnlyTheHomeProvedTheAccountsAndNothingItsLinksName) {
    TempDir t;
    const uint32_t me = ::geteuid();
    auto entry = [&](const fs::path& home, uint32_t uid) { return AccountEntry{"tarnkit-a", uid, uid, home.string()}; };
    fs::create_directories(t / "outside");
    test::write_file(t / "outside/file", "kept");
    const fs::path home = t / "tarnkit-a";
    fs::create_directories(home / ".tarn/tmp");
    test::write_file(home / ".tarn/.env", "x");
    fs::create_symlink(t / "outside", home / "dir-link");
    fs::create_symlink(t / "outside/file", home / ".tarn/file-link");
    fs::create_directory_symlink(t / "outside", t / "tarnkit-link");
    test::write_file(t / "tarnkit-file", "x");
    struct Case {
        fs::path home;
        uint32_t uid;
        std::string refusal;  // empty: removed (or nothing there)
    };
    const Case cases[] = {
        {t / "tarnkit-link", me, "it is not a directory (a link there is never followed)"},
        {t / "tarnkit-file", me, "it is not a directory"},
        {home, me + 1, fmt::format("it belongs to uid {}, not to tarnkit-a (uid {})", me, me + 1)},
        {"relative/home", me, "path must be absolute"},
        {"/", me, "it is no directory of its own"},
        {t / "tarnkit-never-made", me, ""},
        {home, me, ""},
    };
    for (const auto& c : cases) {
        auto r = remove_account_home(entry(c.home, c.uid));
        EXPECT_EQ(bool(r), c.refusal.empty()) << c.home;
        if (!r) {
            EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
        }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
    // What the links inside led to, and the link in the home's place, are left as they were.
    EXPECT_EQ(test::read_file(t / "outside/file"), "kept");
    EXPECT_TRUE(fs::is_symlink(t / "tarnkit-link"));
    EXPECT_TRUE(fs::exists(t / "tarnkit-file"));
}

TEST(helper_records, JsonShapesKeepTheirOrderAndReadStrictly) {
    EXPECT_EQ(json_compact(user_info_json({"tarnkit-x", 1001, "/home/tarnkit-x", true})),
              R"({"name":"tarnkit-x","uid":1001,"home":"/home/tarnkit-x","created":true})");
    auto back = user_info_from_json(test::J(R"({"created":false,"home":"/h","uid":7,"name":"n"})"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uid, 7u);
    EXPECT_FALSE(user_info_from_json(test::J(R"({"name":"n","uid":7,"home":"/h"})")));

    DaemonStatus s{true, 42u, "supervised", false, std::vector<std::string>{"claude"}};
    EXPECT_EQ(json_compact(daemon_status_reply_json(s)),
              R"({"running":true,"pid":42,"detail":"supervised","idleStopped":false,"harnesses":["claude"]})");
    EXPECT_EQ(json_compact(daemon_status_reply_json({})), R"({"running":false})");
    EXPECT_FALSE(daemon_status_from_json(Json(nullptr)));  // a reply that was not JSON
    auto st = daemon_status_from_json(test::J(R"({"running":true,"pid":5})"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 5u);
    EXPECT_FALSE(st->detail);
}

// Refusals that come before any account is looked at or anything is read.
TEST(helper_verbs, RefusesMalformedRequestsUpFront) {
    struct Case {
        std::vector<std::string> words;
        std::string refusal;
    };
    const Case cases[] = {
        {{"frob"}, "unknown helper verb \"frob\""},
        {{"ensure-user"}, "usage: ensure-user <name>"},
        {{"ensure-user", ""}, "usage: ensure-user <name>"},
        {{"write-file", "tarnkit-a", "/home/tarnkit-a/x"}, "usage: write-file <name> <path> <mode>"},
        {{"start-daemon", "tarnkit-a"}, "usage: <verb> <name> <tarn_home>"},
        {{"reinstall-self", "/x"}, "usage: reinstall-self <staged-binary> <sha256>"},
        {{"write-file", "tarnkit-a", "/home/tarnkit-a/x", "8"}, "mode must be octal, e.g. 600"},
        {{"write-file", "tarnkit-a", "/home/tarnkit-a/x", "8x"}, "mode must be octal, e.g. 600"},
        {{"write-file", "root", "/root/x", "600"}, "refusing to use the reserved account \"root\""},
        {{"write-file", "tarnkit-a", "rel/x", "600"}, "path must be absolute: rel/x"},
        {{"write-file", "tarnkit-a", "/home/tarnkit-a/../x", "600"}, "path must not contain `..`: /home/tarnkit-a/../x"},
        {{"stop-daemon", "tarnkit-a", "/home/tarnkit-a/../b"}, "path must not contain `..`: /home/tarnkit-a/../b"},
        {{"start-daemon", "tarnkit-a", "/h", "soon"}, "the idle timeout must be a whole number of seconds, got \"soon\""},
        // The machine id goes into the tenant's environment as one word.
        {{"start-daemon", "tarnkit-a", "/h", "60", "m 1"},
         "invalid machine id \"m 1\" (one word of at most 256 printable characters)"},
        {{"ensure-user", "ci-runner-surely-absent"},
         "refusing to CREATE \"ci-runner-surely-absent\": only `tarnkit-*` accounts may be created (map an existing "
         "account instead)"},
        {{"destroy-user", "alice"}, "refusing to destroy \"alice\": only host-created `tarnkit-*` accounts may be destroyed"},
        {{"daemon-status", "tarnkit-surely-absent", "/home/x/.tarn"}, "no such account \"tarnkit-surely-absent\""},
    };
    for (const auto& c : cases) {
        std::optional<std::string> input = "";
        HelperPlaces places;
        auto r = test::run(host_helper_run(c.words, places, input));
        ASSERT_FALSE(r) << c.words[0];
        EXPECT_EQ(r.error().message, c.refusal);
    }
    for (const char* help : {"", "help", "--help"}) {
        std::vector<std::string> words;
        if (*help) words.push_back(help);
        HelperPlaces places;
        std::optional<std::string> no_input;
        auto r = test::run(host_helper_run(words, places, no_input));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_null());
    }
}

// The account work runs as the account: a root-owned directory stays closed to it, what it makes
// is its own, and the mode keeps permission bits only.
TEST(helper_as_account, ReachesOnlyWhatTheAccountCould) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
    TempDir t;
    const uid_t uid = 65534;
    const gid_t gid = 65534;
    const fs::path home = t / "home";
    fs::create_directories(home / "rootdir");
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    ::chmod(t.path().c_str(), 0755);
    AccountIds who{"nobody-test", uid, gid, {gid}};

    auto wrote = run_as_account(who, {{AccountOp::Kind::make_dirs, (home / ".tarn/deep").string()},
                                      {AccountOp::Kind::write_file, (home / ".tarn/deep/f").string(), "tok", 04777},
                                      {AccountOp::Kind::read_file, (home / ".tarn/deep/f").string()},
                                      {AccountOp::Kind::read_file, (home / "absent").string()}});
    ASSERT_TRUE(wrote) << wrote.error().message;
    struct stat st{};
    ASSERT_EQ(::stat((home / ".tarn/deep/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::stat((home / ".tarn").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ((*wrote)[2], "tok");
    EXPECT_FALSE((*wrote)[3]);

    auto refused = run_as_account(who, {{AccountOp::Kind::write_file, (home / "rootdir/f").string(), "x", 0600}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cannot write " + (home / "rootdir/f").string() + " as nobody-test: Permission denied");
    EXPECT_FALSE(fs::exists(home / "rootdir/f"));
    // A link the account planted does not carry root's work anywhere the account cannot write.
    fs::create_symlink("/etc", home / "sneaky");
    EXPECT_FALSE(run_as_account(who, {{AccountOp::Kind::write_file, (home / "sneaky/tarn-test-x").string(), "x", 0600}}));
    EXPECT_FALSE(fs::exists("/etc/tarn-test-x"));
    EXPECT_FALSE(run_as_account({"root", 0, 0, {}}, {}));
}

}  // namespace
}  // namespace tarn::hosting
