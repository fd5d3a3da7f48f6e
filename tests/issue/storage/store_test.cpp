// The issue store on real folders: id allocation, lookups, the open/archive moves and their
// stamps, listing with duplicates, revisions, the store lock (busy, stale, refreshed) and
// concurrent creators.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "issue/storage/store.hpp"
#include "platform/proctable.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& root, const std::string& rel, const std::string& id, const std::string& extra = "") {
    fs::create_directories((root / ".tarnkit/issues" / rel).parent_path());
    test::write_file(root / ".tarnkit/issues" / rel, "---\nid: \"" + id + "\"\ntitle: t" + id + "\n" + extra + "---\n");
}

void set_mtime(const fs::path& p, int64_t secs_ago) {
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(secs_ago);
    fs::last_write_time(p, t);
}

std::vector<std::string> ids(const std::vector<Issue>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.id);
    return out;
}

NewIssue shared(std::string title) {
    NewIssue n;
    n.title = std::move(title);
    n.scope = "project";
    return n;
}

TEST(IssueStore, CreateAllocatesAfterOpenAndArchivedIds) {
    test::TempDir root;
    EXPECT_TRUE(issue_list(root.path(), {}).empty());
    EXPECT_EQ(issue_create(root.path(), shared("first"))->id, "0001");
    put(root.path(), "0007.md", "0007");
    put(root.path(), "archive/0012.md", "0012");
    put(root.path(), "abc.md", "abc");
    auto made = issue_create(root.path(), shared("  next  "));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, "0013");
    EXPECT_EQ(made->title, "next");
    EXPECT_EQ(made->original, "next");
    EXPECT_FALSE(fs::exists(root / ".tarnkit/.issues.lock"));
    put(root.path(), "9999.md", "9999");
    EXPECT_EQ(issue_create(root.path(), shared("x"))->id, "10000");
    // Only the rendered files are left: no temporaries.
    for (const auto& e : fs::directory_iterator(root / ".tarnkit/issues"))
        EXPECT_TRUE(e.path().extension() == ".md" || e.path().filename() == "archive") << e.path();
}

TEST(IssueStore, CreateNeverOverwritesAFileThatAppeared) {
    test::TempDir root;
    put(root.path(), "0001.md", "0001");
    // A file whose own id hides it from the count: the next id is taken, the file is kept.
    fs::create_directories(root / ".tarnkit/issues");
    test::write_file(root / ".tarnkit/issues/0002.md", "---\nid: \"other\"\n---\nkeep me\n");
    auto made = issue_create(root.path(), shared("x"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, "0003");
    EXPECT_NE(test::read_file(root / ".tarnkit/issues/0002.md").find("keep me"), std::string::npos);
}

TEST(IssueStore, LoadsByNumberAndRefusesPathsOutsideTheStore) {
    test::TempDir root;
    put(root.path(), "0007.md", "0007");
    put(root.path(), "abc.md", "abc");
    test::write_file(root / "README.md", "---\nid: \"x\"\n---\n");
    EXPECT_EQ(issue_load(root.path(), "7")->id, "0007");
    EXPECT_EQ(issue_load(root.path(), "07")->id, "0007");
    EXPECT_EQ(issue_load(root.path(), "abc")->id, "abc");
    EXPECT_FALSE(issue_load(root.path(), "../../README"));
    IssuePatch p;
    p.title = "hijacked";
    auto r = issue_update_locked(root.path(), "../../README", p);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(test::read_file(root / "README.md"), "---\nid: \"x\"\n---\n");
}

TEST(IssueStore, ArchiveAndReopenMoveTheFileAndStampOnce) {
    test::TempDir root;
    test::ScopedEnv sid("TARNKIT_SESSION_ID", std::nullopt);
    put(root.path(), "0005.md", "0005");
    IssuePatch done;
    done.status = "done";
    auto a = issue_update_locked(root.path(), "5", done);
    ASSERT_TRUE(a && *a);
    EXPECT_FALSE(fs::exists(root / ".tarnkit/issues/0005.md"));
    EXPECT_TRUE(fs::exists(root / ".tarnkit/issues/archive/0005.md"));
    EXPECT_EQ((*a)->closed_by, "human");
    EXPECT_EQ((*a)->closed_via, "cli");
    const auto first = (*a)->closed;
    auto again = issue_update(root.path(), "5", done, IssueCloser{"s9", "session"});
    EXPECT_EQ((*again)->closed, first);
    EXPECT_EQ((*again)->closed_by, "human");
    IssuePatch reopen;
    reopen.status = "reopen";
    auto r = issue_update(root.path(), "5", reopen);
    EXPECT_FALSE((*r)->closed || (*r)->closed_by || (*r)->closed_via);
    EXPECT_TRUE(fs::exists(root / ".tarnkit/issues/0005.md"));
    EXPECT_FALSE(fs::exists(root / ".tarnkit/issues/archive/0005.md"));
    // A given closer wins over the environment.
    test::ScopedEnv env("TARNKIT_SESSION_ID", " env-s ");
    auto c = issue_update(root.path(), "5", done, IssueCloser{"s9", "session"});
    EXPECT_EQ((*c)->closed_by, "s9");
    reopen.status = "ready";
    issue_update(root.path(), "5", reopen);
    auto e = issue_update(root.path(), "5", done);
    EXPECT_EQ((*e)->closed_by, "env-s");
    EXPECT_EQ((*e)->closed_via, "session");
}

TEST(IssueStore, ListKeepsEachIdsOwnFileAndFilters) {
    test::TempDir root;
    put(root.path(), "0005.md", "0005", "status: \"ready\"\n");
    put(root.path(), "archive/0005.md", "0005", "status: \"archived\"\n");
    put(root.path(), "0010.md", "0010", "status: \"paused\"\nlabels: [\"x\"]\n");
    put(root.path(), "dup-a.md", "0002");
    put(root.path(), "dup-b.md", "0002", "title: newer\n");
    // Decoys committed under other names, newer than the files they try to hide.
    put(root.path(), "zz-decoy.md", "0010", "status: \"archived\"\ntitle: decoy\n");
    put(root.path(), "archive/old-0005.md", "0005", "status: \"archived\"\ntitle: decoy\n");
    set_mtime(root / ".tarnkit/issues/dup-a.md", 50);
    set_mtime(root / ".tarnkit/issues/dup-b.md", 10);
    set_mtime(root / ".tarnkit/issues/0005.md", 30);
    set_mtime(root / ".tarnkit/issues/0010.md", 30);
    set_mtime(root / ".tarnkit/issues/archive/0005.md", 20);
    std::vector<IssueConflict> conflicts;
    const auto open_list = issue_list(root.path(), {}, &conflicts);
    EXPECT_EQ(ids(open_list), (std::vector<std::string>{"0002", "0005", "0010"}));
    EXPECT_EQ(open_list[0].title, "newer");
    EXPECT_EQ(open_list[2].title, "t0010");
    std::set<std::string> hidden;
    for (const auto& c : conflicts) hidden.insert(c.hidden.filename().string());
    EXPECT_EQ(hidden, (std::set<std::string>{"dup-a.md", "zz-decoy.md", "0005.md"}));

    IssueFilter all;
    all.include_archived = true;
    conflicts.clear();
    auto with = issue_list(root.path(), all, &conflicts);
    EXPECT_EQ(ids(with), (std::vector<std::string>{"0002", "0005", "0010"}));
    EXPECT_EQ(with[1].status, "ready");
    EXPECT_EQ(with[2].title, "t0010");
    EXPECT_EQ(conflicts.size(), 4u);  // dup-a, the decoy of 0010, the archive copy and the archived decoy of 0005
    // Without the open file, the archive's own copy outranks a decoy of any age.
    fs::remove(root / ".tarnkit/issues/0005.md");
    with = issue_list(root.path(), all);
    EXPECT_EQ(with[1].title, "t0005");
    IssueFilter open;
    open.open_only = true;
    open.include_archived = true;
    EXPECT_EQ(ids(issue_list(root.path(), open)), (std::vector<std::string>{"0002"}));
    IssueFilter label;
    label.label = "x";
    EXPECT_EQ(ids(issue_list(root.path(), label)), (std::vector<std::string>{"0010"}));
}

// Issue files are committed by any workspace member: a link (to a device or anywhere), a device and
// a file past the bound are each skipped with one warning naming them, and the rest still list.
TEST(IssueStore, PlantedFilesAreSkippedByName) {
    test::TempDir root;
    put(root.path(), "0001.md", "0001");
    fs::create_symlink("/dev/zero", root / ".tarnkit/issues/0099.md");
    fs::create_symlink("/dev/stdin", root / ".tarnkit/issues/0098.md");
    put(root.path(), "0002.md", "0002");
    fs::create_symlink(root / ".tarnkit/issues/0002.md", root / ".tarnkit/issues/0097.md");
    const fs::path big = root / ".tarnkit/issues/0050.md";
    put(root.path(), "0050.md", "0050");
    fs::resize_file(big, 100u << 20);
    testing::internal::CaptureStderr();
    const auto listed = issue_list(root.path(), {});
    EXPECT_FALSE(issue_load(root.path(), "99"));
    EXPECT_FALSE(issue_load(root.path(), "50"));
    issue_list(root.path(), {});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"0001", "0002"}));
    for (const char* name : {"0099.md", "0098.md", "0097.md"}) {
        const std::string line = fmt::format("{} is a symbolic link — SKIPPED", (root / ".tarnkit/issues" / name).string());
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "warned more than once: " << err;
    }
    EXPECT_NE(err.find(fmt::format("issue file too large: {} ({} bytes)", big.string(), 100u << 20)), std::string::npos)
        << err;
    // A new issue is numbered past what could be read, and the writer's lock is gone after it.
    EXPECT_EQ(issue_create(root.path(), shared("next"))->id, "0003");
    EXPECT_FALSE(fs::exists(root / ".tarnkit/.issues.lock"));
}

// An id at the integer limit is a bad id, never the top of the count: the next id never wraps
// negative (which a sanitized build would abort on, inside the store lock).
TEST(IssueStore, IdsNearTheLimitAreNotCounted) {
    test::TempDir root;
    put(root.path(), "0004.md", "0004");
    put(root.path(), "9223372036854775807.md", "9223372036854775807");
    put(root.path(), "999999999999999998.md", "999999999999999998");
    EXPECT_EQ(issue_id_number("9223372036854775807"), std::nullopt);
    EXPECT_EQ(issue_id_number("-12"), -12);
    auto made = issue_create(root.path(), shared("after the big ones"));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->id, "999999999999999999");
    auto none_left = issue_create(root.path(), shared("one too many"));
    ASSERT_FALSE(none_left);
    EXPECT_NE(none_left.error().message.find("no issue id is left"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / ".tarnkit/.issues.lock"));
}

TEST(IssueStore, CriterionAndBodyRevisions) {
    test::TempDir root;
    put(root.path(), "0001.md", "0001", "verify: {\"type\":\"agent\",\"text\":\"A\"}\n");
    auto set = [&](std::optional<Json> v) {
        IssuePatch p;
        p.verify = v;
        return (*issue_update(root.path(), "1", p))->revisions.size();
    };
    EXPECT_EQ(set(test::J(R"({"type":"agent","text":"A and B"})")), 0u);
    EXPECT_EQ(set(test::J(R"({"type":"agent","text":"C"})")), 1u);
    EXPECT_EQ(set(test::J(R"({"type":"command","text":"C"})")), 2u);
    EXPECT_EQ(set(std::nullopt), 3u);
    auto i = issue_load(root.path(), "1");
    EXPECT_EQ(i->revisions[1]["criterion"], "C");
    EXPECT_EQ(i->revisions[1]["kind"], "agent");
    // A follow-up keeps the old body inside the new one: no revision; blank text writes nothing.
    IssuePatch body;
    body.body = "first";
    issue_update(root.path(), "1", body);
    auto f = issue_comment(root.path(), "1", "  more  ");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->revisions.size(), 3u);
    EXPECT_TRUE((*f)->body->starts_with("first\n\n---\n**Follow-up · "));
    EXPECT_TRUE((*f)->body->ends_with("**\n\nmore"));
    const std::string before = test::read_file(root / ".tarnkit/issues/0001.md");
    EXPECT_EQ((*issue_comment(root.path(), "1", "  "))->body, (*f)->body);
    EXPECT_EQ(test::read_file(root / ".tarnkit/issues/0001.md"), before);
    EXPECT_FALSE(*issue_comment(root.path(), "2", "x"));
}

TEST(IssueStore, LockIsBusyWhileHeldFreshAndTakenOverWhenStale) {
    test::TempDir root;
    put(root.path(), "0001.md", "0001");
    const fs::path lock = root / ".tarnkit/.issues.lock";
    EXPECT_EQ(store_lock_path(root / ".tarnkit/issues"), lock);
    {
        // A holder keeps its lock fresh: a stale age shorter than the run never takes it over.
        auto held = store_lock_acquire(lock, 100, 20000);
        ASSERT_TRUE(held->held);
        set_mtime(lock, 60);
        // The holder's next refresh puts the lock's time back to now.
        ASSERT_TRUE(test::wait_until(
            [&] {
                struct stat st {};
                return ::stat(lock.c_str(), &st) == 0 && st.st_mtime > ::time(nullptr) - 30;
            },
            std::chrono::seconds(30)));
        auto other = store_lock_acquire(lock, 50, 30000);
        EXPECT_TRUE(other->timed_out);
        EXPECT_FALSE(other->held);
    }
    EXPECT_FALSE(fs::exists(lock));
    fs::create_directories(lock);
    const auto start = std::chrono::steady_clock::now();
    auto busy = issue_create(root.path(), shared("x"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message,
              "the issue store is busy (.tarnkit/.issues.lock held for 5s) — nothing was written");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    IssuePatch p;
    p.title = "changed";
    EXPECT_FALSE(issue_update_locked(root.path(), "1", p));
    EXPECT_EQ(issue_load(root.path(), "1")->title, "t0001");
    EXPECT_EQ(issue_list(root.path(), {}).size(), 1u);
    set_mtime(lock, 25);
    auto taken = issue_create(root.path(), shared("x"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, "0002");
    EXPECT_FALSE(fs::exists(lock));
}

TEST(IssueStore, LockOwnerDecidesTakeOverAndRelease) {
    test::TempDir root;
    const fs::path lock = root / ".tarnkit/.issues.lock";
    const auto self = plat::process_identity(::getpid());
    ASSERT_TRUE(self);
    const int gone_pid = std::stoi(test::read_file("/proc/sys/kernel/pid_max")) + 5;
    struct Case {
        std::string owner;
        bool taken;
    } cases[] = {
        {fmt::format("{} 777 1\n", gone_pid), true},                    // killed outright: taken at once
        {fmt::format("{} {} 1\n", self->pid, self->start_ticks + 1), true},  // the pid now names a newer process
        {fmt::format("{} {} 1\n", self->pid, self->start_ticks), false},     // a live holder: still busy
    };
    for (const auto& c : cases) {
        fs::remove_all(lock);
        fs::create_directories(lock);
        test::write_file(lock / "owner", c.owner);
        auto guard = store_lock_acquire(lock, 50, 20000);
        EXPECT_EQ(guard->held, c.taken) << c.owner;
    }
    // Released, a lock goes only while it is still this taking's: one that passed to another
    // holder meanwhile (this one was stopped past the stale age) stays where it is.
    fs::remove_all(lock);
    auto guard = store_lock_acquire(lock, 50, 20000);
    ASSERT_TRUE(guard->held);
    EXPECT_TRUE(test::read_file(lock / "owner").starts_with(fmt::format("{} {} ", self->pid, self->start_ticks)));
    fs::remove_all(lock);
    fs::create_directories(lock);
    test::write_file(lock / "owner", "next holder\n");
    guard.reset();
    EXPECT_EQ(test::read_file(lock / "owner"), "next holder\n");
}

TEST(IssueStore, ConcurrentCreatorsGetDistinctIds) {
    test::TempDir root;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::set<std::string> made;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&] {
            // On a disk slow enough that twelve writes in turn outlast one wait, the store answers
            // "busy" and writes nothing, as it should; the writer tries again, as a user would.
            auto r = issue_create(root.path(), shared("x"));
            for (int again = 0; again < 10 && !r && r.error().message.find("is busy") != std::string::npos; ++again)
                r = issue_create(root.path(), shared("x"));
            ASSERT_TRUE(r) << r.error().message;
            std::lock_guard l(mu);
            made.insert(r->id);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.size(), 12u);
    EXPECT_EQ(issue_list(root.path(), {}).size(), 12u);
}

TEST(IssueStore, PermissionDeniedNamesTheAccount) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    test::TempDir root;
    fs::create_directories(root / ".tarnkit/issues");
    fs::permissions(root / ".tarnkit/issues", fs::perms::owner_read | fs::perms::owner_exec);
    test::ScopedEnv u1("USERNAME", std::nullopt);
    test::ScopedEnv u2("USER", "alice");
    auto r = atomic_write_tmp(root / ".tarnkit/issues/0001.md", "x");
    fs::permissions(root / ".tarnkit/issues", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot write `")) << r.error().message;
    EXPECT_NE(r.error().message.find("runs as (alice)"), std::string::npos);
}

TEST(IssueStore, EnvPositive) {
    test::ScopedEnv a("TARN_TEST_POSITIVE", " 12 ");
    EXPECT_EQ(env_positive("TARN_TEST_POSITIVE"), 12u);
    test::ScopedEnv b("TARN_TEST_ZERO", "0");
    EXPECT_FALSE(env_positive("TARN_TEST_ZERO"));
    EXPECT_FALSE(env_positive("TARN_TEST_UNSET_VAR"));
}

}  // namespace
}  // namespace tarn::issue
