// The live-session table and its rows, the manager's construction, the per-session tables and the
// summaries a state write publishes: pure rules, no server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/strand.hpp"
#include "foundation/http/url.hpp"
#include "session/manager.hpp"
#include "session/statewriter.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::run;

using test::J;

using test::keys_of;

// Each call gives the manager a new, empty live table. The default URL ends in a slash, so the
// tests can see that construction normalises it.
std::shared_ptr<SessionManager> bare_manager(std::string server = "https://h/") {
    return session_manager_new(std::move(server), "ws1", Credentials{.server = "https://h", .token = "t"},
                               std::make_shared<LiveSessions>(), "m1", "host1");
}

TEST(LiveTable, MetadataPatchRules) {
    struct Case {
        const char* before;
        const char* patch;
        const char* after;
    };
    // The merge is shallow. A null removes the member, and a nested object replaces the old one
    // whole, so x and y are gone once z is set. A changed member keeps its place and a new one
    // goes to the end: a, c for the third case. A patch that is not an object changes nothing,
    // while metadata that is not an object is treated as empty before the patch applies.
    const Case cases[] = {
        {R"({"title":"a","n":1})", R"({"title":null})", R"({"n":1})"},
        {R"({"a":{"x":1,"y":2},"b":1})", R"({"a":{"z":3}})", R"({"a":{"z":3},"b":1})"},
        {R"({"a":1})", R"({"c":2,"a":5})", R"({"a":5,"c":2})"},
        {R"({"a":1})", R"([1,2])", R"({"a":1})"},
        {R"({"a":1})", R"("text")", R"({"a":1})"},
        {R"(null)", R"({"a":1})", R"({"a":1})"},
        {R"("str")", R"({"gone":null})", R"({})"},
    };
    for (const auto& c : cases) {
        LiveSessions t;
        t.put({"s1", "/d", "daemon", "ws1", J(c.before)});
        t.patch_metadata("s1", J(c.patch));
        // Comparing the compact text checks the order of the members too, which comparing values
        // alone might not.
        EXPECT_EQ(json_compact(t.get("s1")->metadata), c.after) << c.before << " + " << c.patch;
    }
    LiveSessions t;
    // Patching an unknown id is ignored and must not create a row.
    t.patch_metadata("nobody", J(R"({"a":1})"));
    EXPECT_FALSE(t.has("nobody"));
}

TEST(LiveTable, PutReplacesAndDirectories) {
    LiveSessions t;
    t.put({"s1", "/one", "daemon", "ws1", J(R"({"a":1})")});
    // A second put with the same id replaces the whole row: directory, workspace and metadata are
    // emptied, not merged with the first.
    t.put({"s1", "", "other", std::nullopt, nullptr});
    t.put({"s2", "/two", "daemon", "ws1", nullptr});
    EXPECT_EQ(*t.get("s1"), (SessionRow{"s1", "", "other", std::nullopt, nullptr}));
    // The empty directory of s1 is skipped.
    EXPECT_EQ(t.directories(), std::vector<std::string>{"/two"});
    // A row without a directory gives the same error as an id that is not in the table, so callers
    // handle one failure.
    EXPECT_EQ(session_directory(t, "s1").error().message, "no such session 's1'");
    EXPECT_EQ(session_directory(t, "zz").error().message, "no such session 'zz'");
    EXPECT_EQ(*session_directory(t, "s2"), "/two");
    auto ids = t.ids();
    // Sorted first, so the test does not depend on the order in which ids returns them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
}

TEST(LiveTable, ListRow) {
    // Every listed member, three that never reach a listing, and sessionLinks.
    Json meta = Json::object();
    meta["e2ee"] = J(R"({"v":2})");
    for (auto name : kListedMetadata) meta[std::string(name)] = std::string(name) + "-v";
    meta["sharedOrigin"] = "x";
    meta["accountId"] = "acct";
    meta["sessionLinks"] = J("[1,2,3]");
    meta["permissionMode"] = "p";
    Json row = session_list_row({"s1", "/d", "daemon", "ws1", meta}, true);
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"sessionId", "startedBy", "directory", "active", "metadata"}));
    // The listing must follow the order of kListedMetadata, with the derived count after it,
    // whatever order the metadata had.
    std::vector<std::string> listed(std::begin(kListedMetadata), std::end(kListedMetadata));
    listed.push_back("sessionLinkCount");
    EXPECT_EQ(keys_of(row["metadata"]), listed);
    EXPECT_EQ(row["metadata"]["sessionLinkCount"], 3);
    EXPECT_EQ(row["active"], true);

    struct Case {
        const char* dir;
        const char* metadata;
        const char* row;
    };
    // An empty directory and null metadata are left out of the row, while metadata that is plain
    // text passes through as it is. For an object the link count is always added, and is 0 when
    // sessionLinks is missing or not an array.
    const Case cases[] = {
        {"", "null", R"({"sessionId":"s","startedBy":"daemon","active":false})"},
        {"/d", R"("text")", R"({"sessionId":"s","startedBy":"daemon","directory":"/d","active":false,"metadata":"text"})"},
        {"", R"({"sessionLinks":{"a":1},"host":"h"})",
         R"({"sessionId":"s","startedBy":"daemon","active":false,"metadata":{"host":"h","sessionLinkCount":0}})"},
        {"", R"({})", R"({"sessionId":"s","startedBy":"daemon","active":false,"metadata":{"sessionLinkCount":0}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_compact(session_list_row({"s", c.dir, "daemon", "ws1", J(c.metadata)}, false)), c.row)
            << c.metadata;
}

TEST(LiveTable, NamesAndLookups) {
    // Characters outside the allowed set become underscores, byte by byte, so the two UTF-8 bytes
    // of é give two. Dots at either end are dropped: "../a b" becomes ".._a_b" and then "_a_b". A
    // name with nothing left becomes a single underscore, so the result is never empty.
    const std::pair<const char*, const char*> names[] = {
        {"../a b", "_a_b"}, {"...", "_"}, {"", "_"}, {"ok-id_1.x", "ok-id_1.x"}, {".a.", "a"}, {"é", "__"},
    };
    for (auto [in, want] : names) EXPECT_EQ(safe_name(in), want) << in;
    // The id passes through safe_name first, so it stays one folder below the sessions directory
    // instead of climbing out of it.
    EXPECT_EQ(mailbox_path("/st/sessions", "../a b"), std::filesystem::path("/st/sessions/_a_b/mail"));

    LiveSessions t;
    t.put({"live", "/d", "daemon", "ws1", J(R"({"archived":false,"k":null,"n":2})")});
    t.put({"arch", "/d", "daemon", "ws1", J(R"({"archived":true})")});
    t.put({"nometa", "/d", "daemon", "ws1", nullptr});
    // The id is trimmed before the lookup; one made only of spaces finds nothing.
    EXPECT_TRUE(session_live_unarchived(&t, " live "));
    // A row without metadata counts as unarchived.
    EXPECT_TRUE(session_live_unarchived(&t, "nometa"));
    EXPECT_FALSE(session_live_unarchived(&t, "arch"));
    EXPECT_FALSE(session_live_unarchived(&t, "  "));
    EXPECT_FALSE(session_live_unarchived(&t, "none"));
    EXPECT_EQ(session_meta_value(t, "live", "n"), Json(2));
    // A member that is null reads the same as one that is absent.
    EXPECT_EQ(session_meta_value(t, "live", "k"), std::nullopt);
    EXPECT_EQ(session_meta_value(t, "live", "absent"), std::nullopt);
    EXPECT_EQ(session_meta_value(t, "none", "n"), std::nullopt);
}

TEST(Manager, ServerBaseAndCooldown) {
    // http and https turn into ws and wss, and every trailing slash goes, not just one. An unknown
    // scheme is kept, but still loses its slash.
    const std::pair<const char*, const char*> urls[] = {
        {"https://h/", "wss://h"}, {"http://h:8080//", "ws://h:8080"}, {"wss://h", "wss://h"}, {"ftp://x/", "ftp://x"},
    };
    for (auto [in, want] : urls) EXPECT_EQ(http_to_ws_url(in), want) << in;
    EXPECT_EQ(ws_to_http_url("wss://h/x"), "https://h/x");
    EXPECT_EQ(ws_to_http_url("ws://h"), "http://h");
    EXPECT_EQ(ws_to_http_url("https://h"), "https://h");

    // After trimming, the whole text must be an unsigned decimal that fits 64 bits, or the default
    // 15000 applies. So "12ms" and "-5" fall back, "0" is a real value, and the largest 64-bit
    // number is accepted while the next one up is not.
    const std::pair<std::optional<std::string>, uint64_t> cooldowns[] = {
        {std::nullopt, 15000}, {" 60000 ", 60000}, {"soon", 15000}, {"0", 0}, {"", 15000}, {"-5", 15000},
        {"12ms", 15000},       {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 15000},
    };
    for (const auto& [in, want] : cooldowns) EXPECT_EQ(workflow_idle_cooldown_parse(in), want) << in.value_or("unset");

    // Must be set before the manager is made, because the cooldown is read during construction.
    test::ScopedEnv env("TARNKIT_WORKFLOW_IDLE_COOLDOWN_MS", " 60000 ");
    auto m = bare_manager();
    EXPECT_EQ(m->server, "wss://h");
    EXPECT_EQ(m->workflow_idle_cooldown_ms, 60000u);
    EXPECT_EQ(m->docs.kind(), "doc");
    EXPECT_EQ(m->logs.kind(), "log");
    EXPECT_EQ(m->write_health, bare_manager()->write_health);  // one record for the daemon
}

TEST(Manager, ReconciledWait) {
    auto m = bare_manager();
    EXPECT_FALSE(m->reconcile_started.load());
    // Nothing has set the mark yet, so the wait runs out and answers false.
    EXPECT_FALSE(run(registry_wait_reconciled(m, std::chrono::milliseconds(100))));
    // Set while a wait is in progress.
    std::thread setter([m] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        session_manager_set_reconciled(*m);
    });
    // The limit is far above the setter's 100 ms, so true here means that the mark woke the wait.
    EXPECT_TRUE(run(registry_wait_reconciled(m, std::chrono::seconds(20))));
    // A std::thread must be joined before it is destroyed, or the process terminates.
    setter.join();
    // The mark stays set, and it is looked at before the time limit: even a wait of zero answers
    // true.
    EXPECT_TRUE(run(registry_wait_reconciled(m, std::chrono::milliseconds(0))));
}

TEST(Tables, StopMarksAndTeardown) {
    SessionTables t;
    EXPECT_EQ(sessions_take_flag(t, "s"), StopMark::none);
    // Taking a flag that was never set must not leave an entry behind, or the table would grow
    // with each lookup.
    EXPECT_EQ(t.stop_marks.size(), 0u);
    sessions_set_flag(t, "s", StopMark::hibernated);
    sessions_set_flag(t, "s", StopMark::replaced);
    // A session has one mark: the later one overwrites the earlier, and taking it also clears it,
    // as the next line shows.
    EXPECT_EQ(sessions_take_flag(t, "s"), StopMark::replaced);
    EXPECT_EQ(sessions_take_flag(t, "s"), StopMark::none);

    EXPECT_EQ(sessions_remove_handle(t, "s"), std::nullopt);
    EXPECT_EQ(codex_sessions_remove(t, "s"), std::nullopt);
    EXPECT_EQ(pi_sessions_remove(t, "s"), std::nullopt);
    EXPECT_EQ(pending_requests_remove(t, "s"), std::nullopt);

    auto driver = std::make_shared<CodexDriver>();
    t.codex_drivers.put("s", driver);
    EXPECT_EQ(codex_driver_get(t, "s"), driver);
    // Removal hands back the stored driver, so the caller can still shut it down after the table
    // has let go of it.
    EXPECT_EQ(codex_sessions_remove(t, "s"), driver);
    EXPECT_EQ(codex_driver_get(t, "s"), std::nullopt);

    agent_pid_set(t, "s", 42);
    EXPECT_EQ(agent_pid_get(t, "s"), 42u);
    EXPECT_EQ(agent_pid_remove(t, "s"), 42u);
    EXPECT_EQ(agent_pid_get(t, "s"), std::nullopt);
    // Both calls must answer the same lock; with a new one each time, two starts of one session
    // would not exclude each other.
    EXPECT_EQ(start_lock_for(t, "s"), start_lock_for(t, "s"));
}

TEST(Tables, LocksTakeTurns) {
    // Writers of one key run one after the other, the first one holding it before anyone waits
    // and the two that come while it holds taking their turns after it; another key does not
    // wait; the key's lock is dropped once nobody uses it.
    KeyedLocks locks;
    std::vector<std::string> order;
    std::mutex mu;
    // key and name are taken by value, so the coroutine frame owns them across its suspensions.
    // The closure itself must outlive the coroutines, since they reach locks, order and mu through
    // it.
    auto writer = [&](std::string key, std::string name, std::chrono::milliseconds hold) -> asio::awaitable<void> {
        auto g = co_await locks.lock(key);
        {
            // The inner scope releases the mutex before the co_await below; a std::mutex held over
            // a suspension could block the thread or be unlocked on another one.
            std::lock_guard lk(mu);
            order.push_back(name + "+");
        }
        asio::steady_timer t(co_await asio::this_coro::executor, hold);
        co_await t.async_wait(asio::use_awaitable);
        // Locals are destroyed in reverse order, so the closing mark is recorded while g still
        // holds the keyed lock. The next writer's "+" therefore cannot come before it.
        std::lock_guard lk(mu);
        order.push_back(name + "-");
    };
    // A parallel group runs on a strand.
    run(on_a_strand([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Holds the lock for 200 ms, long enough for b and d to queue behind it and for c to
        // finish under its own key.
        auto a = writer("k", "a", std::chrono::milliseconds(200));
        auto b = writer("k", "b", std::chrono::milliseconds(10));
        auto c = writer("other", "c", std::chrono::milliseconds(10));
        auto d = writer("k", "d", std::chrono::milliseconds(10));
        co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
    }()));
    // Four writers with two marks each. It is an ASSERT because a missing mark would make the
    // position comparisons below meaningless.
    ASSERT_EQ(order.size(), 8u);
    auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    EXPECT_LT(pos("a-"), pos("b+"));
    EXPECT_LT(pos("b-"), pos("d+"));
    // c ends while a still holds its key, which could not happen if one lock served every key.
    EXPECT_LT(pos("c-"), pos("a-"));
    EXPECT_EQ(locks.size(), 0u);
}

TEST(Tables, AFreeLockIsTakenAtOnceAndWaitersKeepTheirTurn) {
    AsyncLock lock;
    std::vector<std::string> order;
    run(on_a_strand([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Free: taken without giving way to what is queued on the strand.
        bool other_ran = false;
        // Queued on the same strand, so it cannot run until this coroutine suspends. If taking a
        // free lock suspended, other_ran would be true at the check below.
        asio::post(ex, [&] { other_ran = true; });
        auto held = co_await lock.lock();
        EXPECT_FALSE(other_ran);
        // Held: two waiters queue in turn, and a taker that comes once the lock is let go goes
        // after both, not into the gap.
        auto waiter = [&](std::string name) -> asio::awaitable<void> {
            auto g = co_await lock.lock();
            order.push_back(name);
        };
        // Detached coroutines still use the waiter closure and this frame. Both have finished by
        // the time the late lock is granted, so neither outlives what it refers to.
        asio::co_spawn(ex, waiter("a"), asio::detached);
        asio::co_spawn(ex, waiter("b"), asio::detached);
        // The pause gives up the strand so that both waiters start and queue on the held lock.
        // Without it, the late taker could reach the lock before them.
        asio::steady_timer settle(ex, std::chrono::milliseconds(20));
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        held.release();
        // The lock has been released, but a and b are ahead in the queue. Taking it at once here
        // would put late first in the order.
        auto late = co_await lock.lock();
        order.push_back("late");
    }()));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "late"}));
}

TEST(Tables, ARuntimeLockEndsWithItsRuntime) {
    // A process-wide lock made on a runtime that then ends: the next runtime gets a fresh lock, not
    // one built on a context that is gone (a plain static would be, and the sanitizer says so).
    static RuntimeLock lock;
    // Remembered so that the process runtime can be put back before the temporary one ends.
    Runtime& main_rt = runtime();
    {
        Runtime rt(1);
        set_runtime(&rt);
        // The guard is a temporary, so the lock is free again after this line and nothing of it
        // outlives the inner runtime.
        EXPECT_TRUE(lock.get().try_lock());
        set_runtime(&main_rt);  // the lanes are the process runtime's: ending this one must not stop them
        rt.shutdown();
    }
    auto guard = lock.get().try_lock();
    ASSERT_TRUE(guard);
    // While guard lives, get must return the same lock for the same runtime; a fresh one on each
    // call would let this second try succeed.
    EXPECT_FALSE(lock.get().try_lock());
    run([&]() -> asio::awaitable<void> {
        guard->release();
        // Completes only because the guard was released just before; otherwise this would wait for
        // ever.
        auto again = co_await lock.get().lock();
    }());
}

TEST(Summary, PartialFullAndRegistryPatch) {
    struct Case {
        const char* patch;
        const char* partial;
    };
    // Members come out in the summary's fixed order, so customTitle precedes lifecycleState
    // although the patch has them the other way round. A null is kept, so that a removal also
    // reaches the registry. sessionLinks is reduced to its length, or to 0 when it is not an
    // array.
    const Case cases[] = {
        {R"({"foo":1,"inbox":[]})", R"({})"},
        {R"({"lifecycleState":"idle","customTitle":null,"friendlyName":"f"})",
         R"({"customTitle":null,"lifecycleState":"idle"})"},
        {R"({"sessionLinks":[1,2],"unread":3})", R"({"unread":3,"sessionLinkCount":2})"},
        {R"({"sessionLinks":"x"})", R"({"sessionLinkCount":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_compact(summary_partial(J(c.patch))), c.partial) << c.patch;

    Json full = summary_full(J(R"({"host":"h","zzz":1,"sessionLinks":[1]})"), 7);
    // A full summary has the same members whatever the metadata holds: absent ones are null, and
    // unknown ones such as zzz are dropped.
    ASSERT_EQ(full.size(), 27u);
    EXPECT_EQ(full.begin().key(), "v");
    EXPECT_EQ(full["v"], 7);
    EXPECT_EQ(full["host"], "h");
    EXPECT_TRUE(full["archived"].is_null());
    // The last member is the link count, 1 for the single link.
    EXPECT_EQ(full.back(), 1);
    EXPECT_FALSE(full.contains("friendlyName"));

    EXPECT_EQ(json_compact(registry_patch_for("s", J(R"({"archived":true,"host":"h"})"), 0)),
              R"({"s":{"id":"s","a":true,"s":null}})");
    Json live = registry_patch_for("s", J(R"({"host":"h"})"), 3);
    // The null removes an archived mark that an earlier patch may have left, the mirror of the
    // archived case, where s is null.
    EXPECT_TRUE(live["s"]["a"].is_null());
    EXPECT_EQ(live["s"]["s"]["v"], 3);

    // Each value exercises a fallback: the negative lastActivityAt gives way to the passed time
    // 99, the empty customTitle to displayName, and the missing path to homeDir.
    Json meta = J(R"({"lastActivityAt":-5,"customTitle":"","displayName":"D","flavor":"F","homeDir":"/h"})");
    Json rec = archived_record("s", meta, "ws1", 99);
    // The summary is compacted twice: first into JSON text, then as a string value, which adds the
    // quotes and escapes it has inside the record.
    EXPECT_EQ(json_compact(rec),
              fmt::format(R"({{"session_id":"s","archived_at":99,"title":"D","subtitle":"F","path":"/h",)"
                          R"("machine_id":null,"summary":{},"workspace_id":"ws1"}})",
                          json_compact(Json(json_compact(summary_full(meta, 0))))));
    EXPECT_EQ(archived_record("s", J(R"({"lastActivityAt":1234})"), "ws1", 99)["archived_at"], 1234);
    EXPECT_EQ(json_compact(last_activity_patch(J(R"({"a":1})"), 5)), R"({"a":1,"lastActivityAt":5})");
    // A patch that is not an object comes back unchanged, without a time.
    EXPECT_EQ(last_activity_patch(J(R"([1])"), 5), J("[1]"));
}

}  // namespace
}  // namespace tarn::session
