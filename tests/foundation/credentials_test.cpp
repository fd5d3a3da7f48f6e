#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "base/clock.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/neighbours.hpp"
#include "foundation/store/lock.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

size_t entries_in(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// A state directory of its own for each test.
class CredentialStore : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path home = tmp / "state";
    test::ScopedEnv env{"TARN_HOME", home.string()};
    test::ScopedEnv no_agents{"TARN_NO_AGENTS", std::nullopt};
};

TEST(Credentials, ParseIsLenient) {
    struct Case {
        const char* text;
        std::optional<Credentials> want;
    } cases[] = {
        {R"({"server":"https://v","token":"t","refresh_token":"r","access_exp":1700000000,"device_id":"d","x":1})",
         Credentials{"https://v", "t", "r", 1700000000, "d"}},
        {R"({"token":"t","server":"s"})", Credentials{"s", "t", {}, {}, {}}},
        {R"({"server":"s","token":"t","refresh_token":"","device_id":""})", Credentials{"s", "t", {}, {}, {}}},
        {R"({"server":"s","token":"t","access_exp":1.5})", Credentials{"s", "t", {}, {}, {}}},
        {R"({"server":"s","token":"t","access_exp":"123"})", Credentials{"s", "t", {}, {}, {}}},
        {R"({"server":"s","token":"t","access_exp":9223372036854775808})", Credentials{"s", "t", {}, {}, {}}},
        {R"({"server":"s","token":"t","access_exp":-5,"refresh_token":7})", Credentials{"s", "t", {}, -5, {}}},
        {R"({"server":"","token":"t"})", std::nullopt},
        {R"({"server":"s"})", std::nullopt},
        {R"({"server":"s","token":1})", std::nullopt},
        {R"(["s","t"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(credentials_parse(c.text), c.want) << c.text;
}

TEST(Credentials, CompactJsonInFileOrder) {
    EXPECT_EQ(credentials_to_json({"https://v", "t", "r", 42, "d"}),
              R"({"server":"https://v","token":"t","refresh_token":"r","access_exp":42,"device_id":"d"})");
    EXPECT_EQ(credentials_to_json({"s", "t", {}, {}, "d"}), R"({"server":"s","token":"t","device_id":"d"})");
}

TEST(Credentials, DueOnlyWithRefreshTokenAndExpiryWithin300Seconds) {
    const int64_t now = 1'000'000;
    Credentials c{"s", "t", "r", now + 301, {}};
    EXPECT_FALSE(credentials_due(c, now));
    c.access_exp = now + 300;
    EXPECT_TRUE(credentials_due(c, now));
    c.access_exp = now - 10;
    EXPECT_TRUE(credentials_due(c, now));
    c.refresh_token.reset();
    EXPECT_FALSE(credentials_due(c, now));
    EXPECT_FALSE(credentials_due({"s", "t", "r", {}, {}}, now));
    EXPECT_TRUE(credentials_due({"s", "t", "r", INT64_MIN, {}}, now));
    EXPECT_TRUE(credentials_due({"s", "t", "r", INT64_MAX, {}}, INT64_MAX - 1));
}

TEST_F(CredentialStore, SaveReplacesAtomicallyOwnerOnlyAndLoads) {
    EXPECT_FALSE(credentials_load());
    Credentials c{"https://v", "tok", "ref", 99, {}};
    ASSERT_TRUE(credentials_save(c));
    EXPECT_EQ(test::read_file(home / "credentials.json"), credentials_to_json(c));
    EXPECT_EQ(mode_of(home / "credentials.json"), 0600u);
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(credentials_load(), c);
    EXPECT_EQ(attached_credentials_load(home), c);

    // A file that was group-readable ends owner-only, replaced whole, with nothing left beside it.
    ::chmod((home / "credentials.json").c_str(), 0644);
    c.token = "tok2";
    ASSERT_TRUE(credentials_save(c));
    EXPECT_EQ(mode_of(home / "credentials.json"), 0600u);
    EXPECT_EQ(credentials_load(), c);
    // Nothing is left beside it but the lock its writers share.
    EXPECT_EQ(entries_in(home), 2u);
    EXPECT_TRUE(fs::exists(home / ".credentials.json.writelock"));

    // A link at its name is not read as the credential.
    fs::remove(home / "credentials.json");
    test::write_file(tmp / "elsewhere.json", credentials_to_json(c));
    fs::create_symlink(tmp / "elsewhere.json", home / "credentials.json");
    EXPECT_EQ(credentials_load(), std::nullopt);
}

// Waits until the file's times lie far enough in the past for a read of it to be kept.
void wait_settled(const fs::path& p) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const bool whole_seconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(whole_seconds ? 2100 : 150));
}

// Whether a read that had ended by `ended_ns` (the real-time clock) must have found the file too
// recently changed to keep: its own look came earlier, so less than the margin had passed for it
// too. A loaded machine can pause longer between a change and the read, and then the read may
// rightly keep what it found: nothing can be asserted about that read.
bool too_recent_when_read(const fs::path& p, int64_t ended_ns) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    const bool whole_seconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    const int64_t latest = std::max(int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                                    int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
    return ended_ns - latest < (whole_seconds ? 2'000'000'000 : 100'000'000);
}

int64_t realtime_ns() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

TEST_F(CredentialStore, ARereadSeesEveryChangeOfTheFile) {
    // Once read and parsed, a login is handed out from memory while the file is still that one. A
    // token rotated by the daemon (a new file renamed into place) and one written over the old file
    // in place, each of the same length, must be read afresh; a removed file, and a link or a FIFO
    // put at the name, are no login at all, as the reader refuses them.
    const fs::path file = home / "credentials.json";
    const Credentials first{"https://v", "token-aaaa", "ref", 99, {}};
    Credentials rotated = first;
    rotated.token = "token-bbbb";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<Credentials> want;
    };
    const fs::path elsewhere = tmp / "elsewhere.json";
    const Case cases[] = {
        {"renamed into place", [&] { ASSERT_TRUE(credentials_save(rotated)); }, rotated},
        {"rewritten in place", [&] { test::write_file(file, credentials_to_json(rotated)); }, rotated},
        {"removed", [&] { fs::remove(file); }, std::nullopt},
        {"a link swapped in",
         [&] {
             test::write_file(elsewhere, credentials_to_json(rotated));
             fs::remove(file);
             fs::create_symlink(elsewhere, file);
         },
         std::nullopt},
        {"a FIFO swapped in",
         [&] {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        ASSERT_TRUE(credentials_save(first));
        wait_settled(file);
        ASSERT_EQ(credentials_load(), first);
        ASSERT_EQ(credentials_load(), first);  // from the text kept
        ASSERT_EQ(credentials_load(), first);  // from the value parsed from it
        c.change();
        EXPECT_EQ(credentials_load(), c.want);
        EXPECT_EQ(credentials_load(), c.want);
    }
}

TEST_F(CredentialStore, AKeptCredentialSeesEveryChangeOfItsFile) {
    // A long-lived reader's keep hands its record out again on one look at the file, for the
    // default login and for an attached workspace alike, until the file changes in any way; then
    // the next read gives what the file says now (or that there is no credential), as an unkept
    // read would. A record due for refresh is never handed out from the keep, and neither is one
    // read from a file changed too recently for its times to tell the next change.
    const Credentials first{"https://v", "token-aaaa", std::nullopt, std::nullopt, {}};
    Credentials rotated = first;
    rotated.token = "token-bbbb";
    const fs::path elsewhere = tmp / "elsewhere.json";
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool still_there;
    };
    const Change changes[] = {
        {"renamed into place",
         [&](const fs::path& f) {
             test::write_file(elsewhere, credentials_to_json(rotated));
             fs::rename(elsewhere, f);
         },
         true},
        {"rewritten in place", [&](const fs::path& f) { test::write_file(f, credentials_to_json(rotated)); }, true},
        {"removed (a logout)", [&](const fs::path& f) { fs::remove(f); }, false},
        {"a link swapped in",
         [&](const fs::path& f) {
             test::write_file(elsewhere, credentials_to_json(rotated));
             fs::remove(f);
             fs::create_symlink(elsewhere, f);
         },
         false},
    };
    struct Source {
        std::optional<std::string> workspace;
        fs::path file;
        const char* missing;
    };
    const Source sources[] = {
        {std::nullopt, credentials_path(home), "not logged in — run `tarn login` first"},
        {"w1", home / "workspaces" / "w1.json", "not attached to workspace 'w1' — run `tarn attach w1`"},
    };
    for (const Source& src : sources)
        for (const Change& c : changes) {
            SCOPED_TRACE(fmt::format("{} {}", src.workspace.value_or("login"), c.name));
            fs::create_directories(src.file.parent_path());
            fs::remove(src.file);
            test::write_file(src.file, credentials_to_json(first));
            CredentialKeep keep(src.workspace, home);
            EXPECT_EQ(keep.file, src.file);
            // Read at once after the write: not kept, since a rewrite within the same tick would
            // leave the file's times as they are.
            auto read = test::run(credential_keep_read(keep));
            const int64_t read_by = realtime_ns();
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, first);
            if (too_recent_when_read(src.file, read_by)) {
                EXPECT_EQ(credential_keep_get(keep), std::nullopt);
            }
            wait_settled(src.file);
            ASSERT_TRUE(test::run(credential_keep_read(keep)));
            EXPECT_EQ(credential_keep_get(keep), first);
            EXPECT_EQ(credential_keep_get(keep), first);

            c.change(src.file);
            EXPECT_EQ(credential_keep_get(keep), std::nullopt);
            auto now = test::run(credential_keep_read(keep));
            const int64_t now_by = realtime_ns();
            if (c.still_there) {
                ASSERT_TRUE(now) << now.error().message;
                EXPECT_EQ(*now, rotated);
                if (too_recent_when_read(src.file, now_by)) {
                    EXPECT_EQ(credential_keep_get(keep), std::nullopt);
                }
            } else {
                ASSERT_FALSE(now);
                EXPECT_EQ(now.error().message, src.missing);
                EXPECT_EQ(credential_keep_get(keep), std::nullopt);
            }
        }

    // Due for refresh: the keep gives nothing, so the next use goes through the refresh.
    Credentials due = first;
    due.refresh_token = "ref";
    due.access_exp = unix_now_secs() + 10;
    test::write_file(credentials_path(home), credentials_to_json(due));
    wait_settled(credentials_path(home));
    CredentialKeep keep(std::nullopt, home);
    keep.kept = CredentialKeep::Kept{*plat::file_stamp(keep.file.c_str()), due};
    EXPECT_EQ(credential_keep_get(keep), std::nullopt);
    // A workspace name that is no usable id names no file, and is not attached.
    CredentialKeep unusable(std::string("a/b"), home);
    EXPECT_TRUE(unusable.file.empty());
    EXPECT_EQ(credential_keep_get(unusable), std::nullopt);
    auto refused = test::run(credential_keep_read(unusable));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not attached to workspace 'a/b' — run `tarn attach a/b`");
}

TEST_F(CredentialStore, KeptLoginsAreKeptPerFile) {
    // Two state directories (two homes of one process) each have their own login, however often
    // each is asked for.
    const fs::path other = tmp / "other";
    const Credentials mine{"https://v", "token-mine", std::nullopt, std::nullopt, {}};
    const Credentials theirs{"https://w", "token-them", std::nullopt, std::nullopt, {}};
    ASSERT_TRUE(credentials_save(mine));
    fs::create_directories(other);
    test::write_file(credentials_path(other), credentials_to_json(theirs));
    wait_settled(credentials_path(home));
    wait_settled(credentials_path(other));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(attached_credentials_load(home), mine);
        EXPECT_EQ(attached_credentials_load(other), theirs);
    }
}

TEST_F(CredentialStore, LockAndMarkerSitBesideTheGuardedFile) {
    EXPECT_EQ(credential_file_for(std::nullopt), home / "credentials.json");
    EXPECT_EQ(credential_lock_path(credential_file_for(std::nullopt)), home / ".credentials.json.lock");
    EXPECT_EQ(rotation_marker_path(credential_file_for(std::nullopt)), home / ".credentials.json.rotating");
    EXPECT_EQ(credential_lock_path(credential_file_for("w1")), home / "workspaces" / ".w1.json.lock");
    EXPECT_EQ(rotation_marker_path(credential_file_for("w1")), home / "workspaces" / ".w1.json.rotating");
    // An unusable name falls back to the workspaces directory itself.
    EXPECT_EQ(credential_lock_path(credential_file_for("../x")), home / ".workspaces.lock");
    EXPECT_EQ(rotation_marker_path(credential_file_for("a/b")), home / ".workspaces.rotating");
}

TEST_F(CredentialStore, EnvFileUpdateKeepsOtherLines) {
    EXPECT_EQ(env_file_path(), home / ".env");
    // Created when missing, with no workspace line while none is known.
    ASSERT_TRUE(env_file_update("https://a", "t1", std::nullopt));
    EXPECT_EQ(test::read_file(home / ".env"), "VEXIL_SERVER_URL=https://a\nVEXIL_TOKEN=t1\n");
    EXPECT_EQ(mode_of(home / ".env"), 0600u);

    struct Case {
        const char* name;
        const char* before;
        std::optional<std::string_view> workspace;
        const char* after;
    } cases[] = {
        {"unrelated lines keep their order; every managed key is dropped, indented ones too",
         "# mine\nFOO=bar\n  VEXIL_TOKEN=old\nVEXIL_SERVER_URL=https://x\n\tTARNKIT_INSTANCE_URL=i\n"
         "VEXIL_MESH_SERVER_URL=m\n\nBAZ=1",
         "ws-new",
         "# mine\nFOO=bar\n\nBAZ=1\nVEXIL_SERVER_URL=https://b\nVEXIL_TOKEN=t2\nVEXIL_WORKSPACE=ws-new\n"},
        {"without a workspace the old VEXIL_WORKSPACE value stays, moved to the end",
         "VEXIL_WORKSPACE= ws-old \nA=1\nVEXIL_WORKSPACE=ws-later\n", std::nullopt,
         "A=1\nVEXIL_SERVER_URL=https://b\nVEXIL_TOKEN=t2\nVEXIL_WORKSPACE=ws-old\n"},
        {"an empty old value is no workspace", "VEXIL_WORKSPACE=\n", std::nullopt,
         "VEXIL_SERVER_URL=https://b\nVEXIL_TOKEN=t2\n"},
        {"a key written with blanks before '=' or as a prefix of another is not a managed line",
         "VEXIL_TOKEN =x\nVEXIL_TOKENS=y\n# VEXIL_TOKEN=z\n", std::nullopt,
         "VEXIL_TOKEN =x\nVEXIL_TOKENS=y\n# VEXIL_TOKEN=z\nVEXIL_SERVER_URL=https://b\nVEXIL_TOKEN=t2\n"},
        {"CRLF line ends lose their CR", "A=1\r\nVEXIL_TOKEN=old\r\nB=2\r\n", "w",
         "A=1\nB=2\nVEXIL_SERVER_URL=https://b\nVEXIL_TOKEN=t2\nVEXIL_WORKSPACE=w\n"},
    };
    for (const auto& c : cases) {
        test::write_file(home / ".env", c.before);
        ASSERT_TRUE(env_file_update("https://b", "t2", c.workspace)) << c.name;
        EXPECT_EQ(test::read_file(home / ".env"), c.after) << c.name;
    }
    EXPECT_FALSE(fs::exists(env_file_lock_path()));
    EXPECT_EQ(env_file_value("  VEXIL_WORKSPACE= a b \nVEXIL_WORKSPACE=c", "VEXIL_WORKSPACE"), "a b");
    EXPECT_EQ(env_file_value("XVEXIL_WORKSPACE=a", "VEXIL_WORKSPACE"), std::nullopt);

    // A value with a line break would add lines of its own.
    std::string before = test::read_file(home / ".env");
    for (auto [token, ws] : {std::pair<std::string_view, std::optional<std::string_view>>{"t\nVEXIL_SERVER_URL=x", {}},
                             {"t", "w\rX=1"}}) {
        auto r = env_file_update("https://b", token, ws);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "refusing to write a .env value that contains a line break");
    }
    EXPECT_EQ(test::read_file(home / ".env"), before);
}

TEST_F(CredentialStore, EnvFileUpdateWaitsForAnotherWriter) {
    fs::create_directories(home);
    test::write_file(home / ".env", "A=1\n");
    // Another writer holds the lock across its own read-modify-write; the rewrite must see its line.
    std::atomic<int> taken{0};  // 1: held, 2: could not take it
    std::thread other([&] {
        StoreLock lock = store_lock_acquire(env_file_lock_path(), 1000, 1000);
        taken = lock.held() ? 1 : 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        test::write_file(home / ".env", test::read_file(home / ".env") + "TARN_NO_AGENTS=1\n");
    });
    while (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto r = env_file_update("https://b", "t", std::nullopt);
    other.join();
    ASSERT_EQ(taken, 1);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(test::read_file(home / ".env"), "A=1\nTARN_NO_AGENTS=1\nVEXIL_SERVER_URL=https://b\nVEXIL_TOKEN=t\n");
}

TEST_F(CredentialStore, AttachmentRecords) {
    EXPECT_TRUE(is_usable_workspace_id("ws.a_b-9"));
    for (const char* bad : {"", ".", "..", "a/b", "a b", "é", "a\\b"}) {
        EXPECT_FALSE(is_usable_workspace_id(bad)) << bad;
        auto r = attached_workspace_path(home, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  fmt::format("'{}' is not a usable workspace id (letters, digits, '.', '_' and '-' only)", bad));
    }

    Credentials c{"https://v", "t", "r", 5, {}};
    AttachmentProvenance prov{"2024-01-02T03:04:05Z", "tarn attach", "ann", std::nullopt, "dev-1"};
    auto path = attachment_record_write(home, "w2", c, false, prov);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, home / "workspaces" / "w2.json");
    EXPECT_EQ(test::read_file(*path),
              R"({"server":"https://v","token":"t","refresh_token":"r","access_exp":5,"agents":false,)"
              R"("attached":{"at":"2024-01-02T03:04:05Z","via":"tarn attach","os_user":"ann","session":null,"from_device":"dev-1"}})");
    EXPECT_EQ(mode_of(*path), 0600u);
    ASSERT_TRUE(attachment_record_write(home, "w1", c, true, std::nullopt));
    EXPECT_EQ(test::read_file(home / "workspaces" / "w1.json"), credentials_to_json(c));

    // Rewriting keeps the agents flag and the provenance.
    Credentials rotated{"https://v", "t2", "r2", 6, "d"};
    ASSERT_TRUE(attachment_rewrite(home, "w2", rotated));
    auto back = workspace_attachment_parse(test::read_file(home / "workspaces" / "w2.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->creds, rotated);
    EXPECT_FALSE(back->agents);
    EXPECT_EQ(back->attached, prov);
    // The two records and the lock beside each; their listing sees the records only.
    EXPECT_EQ(entries_in(home / "workspaces"), 4u);
    EXPECT_EQ(served_workspaces_at(home, std::nullopt).size(), 2u);

    // Provenance reads only from an object whose `at` is a string; a missing `via` is named.
    auto p1 = workspace_attachment_parse(R"({"server":"s","token":"t","attached":{"at":"x"}})");
    ASSERT_TRUE(p1 && p1->attached);
    EXPECT_EQ(p1->attached->via, "unrecorded command");
    EXPECT_FALSE(workspace_attachment_parse(R"({"server":"s","token":"t","attached":{"at":1}})")->attached);
    EXPECT_TRUE(workspace_attachment_parse(R"({"server":"s","token":"t","agents":"no"})")->agents);
}

TEST_F(CredentialStore, ServedWorkspacesListing) {
    Credentials primary{"https://v", "p", {}, {}, {}};
    Credentials other{"https://v", "o", {}, {}, {}};
    fs::create_directories(home / "workspaces");
    ASSERT_TRUE(credentials_save(primary));
    ASSERT_TRUE(attachment_record_write(home, "zeta", other, true, std::nullopt));
    ASSERT_TRUE(attachment_record_write(home, "Alpha", other, false, std::nullopt));
    ASSERT_TRUE(attachment_record_write(home, "main", other, true, std::nullopt));
    test::write_file(home / "workspaces" / "broken.json", "{");
    test::write_file(home / "workspaces" / "bad name.json", credentials_to_json(other));
    test::write_file(home / "workspaces" / "notes.txt", credentials_to_json(other));

    auto names = [](const std::vector<ServedWorkspace>& v) {
        std::vector<std::string> n;
        for (const auto& s : v) n.push_back(s.name);
        return n;
    };
    auto plain = served_workspaces_at(home, std::nullopt);
    EXPECT_EQ(names(plain), (std::vector<std::string>{"Alpha", "main", "zeta"}));
    EXPECT_FALSE(plain[0].agents);
    EXPECT_FALSE(plain[0].primary);

    // With a hint the default login comes first under that name, and a record of the same name
    // is not listed again.
    auto hinted = served_workspaces_at(home, std::string_view("main"));
    EXPECT_EQ(names(hinted), (std::vector<std::string>{"main", "Alpha", "zeta"}));
    EXPECT_TRUE(hinted[0].primary);
    EXPECT_EQ(hinted[0].creds, primary);
    EXPECT_TRUE(hinted[0].agents);
    for (const char* word : {"1", " true ", "yes"}) {
        test::ScopedEnv off("TARN_NO_AGENTS", word);
        EXPECT_FALSE(served_workspaces(std::string_view("h"))[0].agents) << word;
    }
    test::ScopedEnv other_word("TARN_NO_AGENTS", "0");
    EXPECT_TRUE(served_workspaces(std::string_view("h"))[0].agents);
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

TEST_F(CredentialStore, IncidentsAreCountedByCause) {
    incident_record("cred.refresh.rejected", IncidentSeverity::Warn, "first");
    incident_record("mesh.connect.failed", IncidentSeverity::Warn, "other");
    incident_record("cred.refresh.rejected", IncidentSeverity::Broken, std::string(300, 'x'));
    incident_record("cred.refresh.rejected", IncidentSeverity::Warn, "third");
    auto doc = json_parse(test::read_file(home / "incidents.json"));
    ASSERT_TRUE(doc);
    const Json& list = (*doc)["incidents"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["cause"], "cred.refresh.rejected");
    EXPECT_EQ(list[0]["severity"], "BROKEN");
    EXPECT_EQ(list[0]["count"], 3);
    EXPECT_EQ(list[0]["lastText"], "third");
    EXPECT_EQ(list[1]["cause"], "mesh.connect.failed");
    EXPECT_EQ(mode_of(home / "incidents.json"), 0600u);
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

TEST_F(CredentialStore, WhichCredentialARequestCarries) {
    using T = CredentialTarget;
    EXPECT_EQ(test::run(resolve_credentials(T::anonymous())), std::nullopt);
    EXPECT_EQ(test::run(resolve_credentials(T::bearer("explicit"))), "explicit");
    // Nothing stored: the errors are dropped and no token is carried.
    EXPECT_EQ(test::run(resolve_credentials(T::default_login())), std::nullopt);
    EXPECT_EQ(test::run(credentials_fresh()).error().message, "not logged in — run `tarn login` first");
    EXPECT_EQ(test::run(credentials_for_workspace("w9")).error().message,
              "not attached to workspace 'w9' — run `tarn attach w9`");

    // Credentials that are not due are used as stored.
    ASSERT_TRUE(credentials_save({"https://v", "primary-token", {}, {}, {}}));
    ASSERT_TRUE(attachment_record_write(home, "w9", {"https://v", "w9-token", "r", INT64_MAX, {}}, true, {}));
    EXPECT_EQ(test::run(resolve_credentials(T::default_login())), "primary-token");
    EXPECT_EQ(test::run(resolve_credentials(T::workspace("w9"))), "w9-token");
    // The default login is not among the attached workspaces.
    EXPECT_EQ(test::run(resolve_credentials(T::workspace("primary"))), std::nullopt);
}

}  // namespace
}  // namespace tarn
