// Channel records and their store: validation lists every problem, ids and guardian addresses that
// would leak outside the store or the machine are refused, listings name broken files, and every
// writer holds the channel's lock so neither a concurrent writer nor a kill mid-save loses data.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "channel/record.hpp"
#include "channel/store.hpp"
#include "base/runtime.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::TempDir;

// A valid record to change one member of.
Json valid(std::string id = "c_0123456789", uint64_t created = 1) {
    // A new record gets a random id; the next line replaces it with a fixed one so that tests can
    // name the file they expect.
    Json r = chan_new_record("door", "", "", created);
    r["id"] = id;
    return r;
}

Result<ChannelRecord> save(const ChannelStore& s, const Json& r) {
    // The lock is taken for the record's own id, since chan_save refuses a lock of another
    // channel. A record without a string id falls back to "x" so that there is something to lock.
    auto held = chan_lock(s, json_str(r, "id").value_or("x"));
    if (!held) return fail(held.error());
    // The lock object lives until this function returns, so the file is fully written before
    // another writer can get in.
    return chan_save(s, r, *held);
}

TEST(ChannelRecord, NewRecordHasItsMembersInOrderAndUnrelatedIds) {
    Json r = chan_new_record("  ", " a note ", "", 42);
    // The comparison depends on order, so moving a member in chan_new_record fails here even if
    // its value is unchanged.
    EXPECT_EQ(test::keys_of(r), (std::vector<std::string>{"v", "id", "admission", "join_policy", "label",
                                                          "description", "session", "enabled", "discoverable",
                                                          "created", "guardian", "limits", "last_calls"}));
    EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), std::regex("c_[0-9a-f]{10}")));
    // A blank label is replaced by a generated one made of two lower-case words and four hex
    // digits.
    EXPECT_TRUE(std::regex_match(r["label"].get<std::string>(), std::regex("[a-z]+-[a-z]+-[0-9a-f]{4}")));
    EXPECT_EQ(r["description"], "a note");
    // These are the limits a new channel starts with: 60 calls an hour and messages of up to 32768
    // bytes.
    EXPECT_EQ(r["limits"], J(R"({"calls_per_hour":60,"max_message_bytes":32768})"));
    EXPECT_TRUE(chan_validate(r).empty());
}

TEST(ChannelRecord, EveryProblemIsListedAndNothingIsWritten) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    Json r = valid();
    r["v"] = 3;
    r["label"] = "a<b";
    r["key"] = "k";
    // Turning the sandbox off is a problem only because this record pins no session; the case
    // table below accepts the same value together with session "s1".
    r["sandbox"] = false;
    auto saved = save(s, r);
    ASSERT_FALSE(saved);
    const std::string& m = saved.error().message;
    EXPECT_TRUE(m.starts_with("invalid channel: v must be 2; a channel must not carry a shared `key`")) << m;
    // Problems are joined by "; " in a fixed order, so the label and sandbox messages must be
    // neighbours, after the two matched at the start.
    EXPECT_NE(m.find("; label must be single-line and not contain < > \" ' &; this channel cannot set `sandbox: "
                     "false`"),
              std::string::npos)
        << m;
    EXPECT_EQ(chan_validate(r).size(), 4u);
    // Validation comes before writing, so a refused record leaves no file, not even a partial one.
    EXPECT_FALSE(fs::exists(s.dir / "c_0123456789.json"));
}

TEST(ChannelRecord, ValidationCases) {
    struct Case {
        const char* patch;   // members set on a valid record
        const char* want;    // the one problem, or "" for none
    };
    const Case cases[] = {
        {R"({"id":"../../x"})", "id must be letters, digits, '_' or '-'"},
        {R"({"id":""})", "id required"},
        {R"({"guardian":{"service":{"url":"http://localhost.evil.example/"}}})",
         "guardian.service.url must be https:// (http only for localhost)"},
        {R"({"guardian":{"service":{"url":"http://127.0.0.1@evil.example/"}}})",
         "guardian.service.url must be https:// (http only for localhost)"},
        {R"({"guardian":{"service":{"url":"http://10.0.0.1/"}}})",
         "guardian.service.url must be https:// (http only for localhost)"},
        {R"({"guardian":{"service":{"url":"http://127.0.0.1:9/"}}})", ""},
        {R"({"guardian":{"service":{"url":"http://localhost:8080"}}})", ""},
        {R"({"guardian":{"service":{"url":"http://[::1]:7/"}}})", ""},
        {R"({"guardian":{"service":{"url":"https://guardian.example/"}}})", ""},
        {R"({"guardian":{"service":{"url":""}}})", "guardian.service.url required"},
        {R"({"guardian":{"service":{"url":"https://g","auth":"tok"}}})",
         "guardian.service.auth must be a reference (secret://name or env://VAR), never a literal token"},
        {R"({"guardian":{"service":{"url":"https://g","timeout_ms":0}}})", "guardian.service.timeout_ms must be 1..=30000"},
        {R"({"guardian":{"service":{"url":"https://g","timeout_ms":30001}}})",
         "guardian.service.timeout_ms must be 1..=30000"},
        {R"({"guardian":{"service":{"url":"https://g","timeout_ms":-1}}})", ""},
        {R"({"guardian":{"service":{"url":"https://g","timeout_ms":1.5}}})", ""},
        {R"({"guardian":{"enabled":true,"contract":" "}})", "guardian.contract required when the guardian is enabled"},
        {R"({"scope":"session"})", "`scope` may only be \"singleton\" or absent — got \"session\"."},
        {R"({"scope":" singleton ","session":"s1"})", "a `singleton` channel must not name a `session`"},
        {R"({"scope":"singleton"})", ""},
        {R"({"label":"  "})", ""},
        {R"({"view":null})", ""},
        {R"({"view":{"default":null}})", ""},
        {R"({"view":{"chrome":null}})", "view.chrome must be \"banded\" or \"immersive\" (got null)"},
        {R"({"view":{"artifact":"../a.html"}})", "view.artifact must be a plain file name"},
        {R"({"join_policy":"ADMITTED"})", "join_policy must be \"anyone\" or \"admitted\" when present, not \"ADMITTED\""},
        {R"({"tunnel":{"tunnelId":"tl-named","connectUrl":"a","publicUrl":"b","token":"c"}})",
         "`tunnel.tunnelId` must be an unlisted label (tl- followed by 22 hex), not \"tl-named\""},
        {R"({"sandbox":false,"session":"s1"})", ""},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh valid record, so a problem can only come from its own
        // patch.
        Json r = valid();
        const Json patch = J(c.patch);
        // Each member is replaced whole, not merged. A patch naming guardian drops the default
        // guardian object, and validation has to cope with the members that are then absent.
        for (auto& [k, v] : patch.items()) r[k] = v;
        auto problems = chan_validate(r);
        if (std::string(c.want).empty()) {
            EXPECT_TRUE(problems.empty()) << c.patch << ": " << chan_problems_text(problems);
        } else {
            // Exactly one problem is required, so a patch that also upsets another rule fails
            // here. Only the start of the message is compared, which lets the table leave out
            // longer explanations.
            ASSERT_EQ(problems.size(), 1u) << c.patch << ": " << chan_problems_text(problems);
            EXPECT_TRUE(problems[0].starts_with(c.want)) << c.patch << ": " << problems[0];
        }
    }
}

TEST(ChannelRecord, SandboxFieldRequiresOneForOutsidersAndForAnArmedGuardian) {
    struct Case {
        const char* name;
        const char* extra;  // members merged into a record that pins session s1, guardian off
        bool required;
        const char* settings;  // "none" for no settings
    };
    // A sandbox is required when no session is pinned or when the guardian is armed, which takes
    // both enabled and a contract that is not blank. When required, a missing or non-object value
    // becomes an empty object, while a stored object such as the pinned image is kept.
    const Case cases[] = {
        {"pinned, unguarded, nothing stored", "{}", false, "none"},
        {"pinned, unguarded, null stored", R"({"sandbox":null})", false, "none"},
        {"pinned, unguarded, stored as is", R"({"sandbox":false})", false, "false"},
        {"no pinned session", R"({"session":""})", true, "{}"},
        {"no pinned session, an image pinned", R"({"session":"","sandbox":{"image":"img:1"}})", true,
         R"({"image":"img:1"})"},
        {"no pinned session, a non-object", R"({"session":"","sandbox":true})", true, "{}"},
        // An armed guardian must not leave the session bare just because nothing is stored.
        {"armed guardian, nothing stored", R"({"guardian":{"enabled":true,"contract":"be nice"}})", true, "{}"},
        {"blank contract is not armed", R"({"guardian":{"enabled":true,"contract":"  "}})", false, "none"},
    };
    for (const Case& c : cases) {
        Json r = chan_new_record("door", "", "s1", 1);
        const Json extra = J(c.extra);
        // Overwrites members of the pinned record, so a case with an empty session removes the pin
        // and stands for a channel open to outsiders.
        for (const auto& [k, v] : extra.items()) r[k] = v;
        const auto got = channel_sandbox_field(r);
        EXPECT_EQ(got.required, c.required) << c.name;
        // "none" means the optional itself is empty. That is different from settings that are
        // present and hold false, as in the third case.
        if (std::string(c.settings) == "none")
            EXPECT_FALSE(got.settings) << c.name;
        else
            EXPECT_EQ(got.settings.value_or(Json("none")), J(c.settings)) << c.name;
    }
}

TEST(ChannelStore, AnIdThatLeavesTheStoreIsRefusedBeforeAnyPathIsMade) {
    TempDir d;
    // Placing the store one level down leaves folders above it inside the temporary folder, where
    // the checks at the end can look for strays.
    const ChannelStore s = chan_store_at(d.path() / "p");
    Json r = valid("../../x");
    auto saved = chan_lock(s, "../../x");
    ASSERT_FALSE(saved);
    auto direct = save(s, r);
    ASSERT_FALSE(direct);
    // The helper locks before it saves, so this message comes from chan_lock and is passed on
    // unchanged.
    EXPECT_NE(direct.error().message.find("id must be letters, digits, '_' or '-'"), std::string::npos);
    // Even with a lock of a valid channel in hand, the record is refused by its id.
    auto held = chan_lock(s, "c_0123456789");
    ASSERT_TRUE(held);
    EXPECT_FALSE(chan_save(s, r, *held));
    EXPECT_FALSE(chan_load_by_id(s, "../../x"));
    // Looks at every file below the temporary folder, including any made for locking, and requires
    // each to sit directly in the store's own folder.
    for (auto& e : fs::recursive_directory_iterator(d.path()))
        if (!e.is_directory()) { EXPECT_EQ(e.path().parent_path(), s.dir) << e.path(); }
    EXPECT_FALSE(fs::exists(d.path() / "x.json"));
    EXPECT_FALSE(fs::exists(d.path() / "p" / "x.json"));
}

TEST(ChannelStore, ListingSortsRecordsAndNamesBrokenFiles) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    // The two creation times, 5 and 7, are saved oldest first, so the expected newest-first
    // listing cannot come from the order of writing.
    ASSERT_TRUE(save(s, valid("c_five", 5)));
    ASSERT_TRUE(save(s, valid("c_seven", 7)));
    // Neither of these two has a .json ending, so the listing must treat them as neither records
    // nor broken channels.
    test::write_file(s.dir / "_outbox.jsonl", "{}\n");
    test::write_file(s.dir / "notes.txt", "hello");
    test::write_file(s.dir / "a.json", "{not json");
    // A version 1 file is a retired format: it is left out of records and of broken alike, unlike
    // the unreadable a.json.
    test::write_file(s.dir / "old.json", R"({"v":1,"id":"old","label":"x"})");
    testing::internal::CaptureStderr();
    ChannelListing l = chan_list_all(s.dir);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(l.records.size(), 2u);
    EXPECT_EQ(l.records[0]["created"], 7);
    EXPECT_EQ(l.records[1]["created"], 5);
    ASSERT_EQ(l.broken.size(), 1u);
    EXPECT_EQ(test::keys_of(l.broken[0]), (std::vector<std::string>{"id", "file", "broken"}));
    // The contents cannot be parsed, so the id is taken from the file name.
    EXPECT_EQ(l.broken[0]["id"], "a");
    EXPECT_EQ(l.broken[0]["file"], "a.json");
    EXPECT_TRUE(l.broken[0]["broken"].get<std::string>().starts_with("malformed JSON: "));
    EXPECT_TRUE(err.starts_with("channel file " + (s.dir / "a.json").string() + " is BROKEN and will not serve: "
                                "malformed JSON: "))
        << err;
    // A single newline means that one file was announced. The retired record and the two unrelated
    // files passed silently.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // A v 3 file is broken, not retired; equal times order by id; find by label needs one carrier.
    Json v3 = valid("b", 5);
    v3["v"] = 3;
    test::write_file(s.dir / "b.json", json_pretty(v3));
    // This record shares creation time 5 with c_five. The order becomes c_seven, then c_eight
    // before c_five, because equal times fall back to the id.
    ASSERT_TRUE(save(s, valid("c_eight", 5)));
    testing::internal::CaptureStderr();
    l = chan_list_all(s.dir);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(l.broken.size(), 2u);
    EXPECT_EQ(l.broken[1]["broken"], "invalid channel: v must be 2");
    EXPECT_EQ(l.records[1]["id"], "c_eight");
    EXPECT_EQ(l.records[2]["id"], "c_five");
    testing::internal::CaptureStderr();
    // A label carried by several channels is not resolved to an arbitrary one; the lookup gives
    // nothing, while the id on the next line still works.
    EXPECT_FALSE(chan_find(s, "door"));  // three channels carry it
    EXPECT_EQ((*chan_find(s, "c_five"))["created"], 5);
    testing::internal::GetCapturedStderr();
}

TEST(ChannelStore, SavedFileIsTwoSpaceJsonWithoutTrailingNewline) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    Json r = valid();
    ASSERT_TRUE(save(s, r));
    // dump(2) indents by two spaces and adds no final newline, so comparing the full text fixes
    // both properties of the file.
    EXPECT_EQ(test::read_file(s.dir / "c_0123456789.json"), r.dump(2));
    auto held = chan_lock(s, "c_other");
    ASSERT_TRUE(held);
    EXPECT_FALSE(chan_save(s, r, *held));  // a lock of another channel is no lock of this one
}

TEST(ChannelStore, AnUnwritableFolderNamesTheDeepestPartThatExists) {
    TempDir d;
    test::write_file(d / "file", "x");  // a file where a folder should be
    // A folder cannot be created below a regular file, so this fails whatever the permissions are,
    // even for a privileged user.
    ChannelStore s = chan_store_at(d.path() / "file" / "deeper");
    s.hint = "(try another folder)";
    auto saved = save(s, valid());
    ASSERT_FALSE(saved);
    const std::string& m = saved.error().message;
    // The message names the exact file that was meant to be written, so the user sees the target
    // and not only the folder.
    EXPECT_TRUE(m.starts_with("could not write channel c_0123456789 to " + (s.dir / "c_0123456789.json").string()))
        << m;
    // "deeper" does not exist, so the search upwards stops at "file". The store's hint is appended
    // last, which lets its creator add advice of its own.
    EXPECT_TRUE(m.ends_with("the deepest part of that path that exists is " + (d.path() / "file").string() +
                            ". Nothing was created. (try another folder)"))
        << m;
}

TEST(ChannelStore, ConcurrentWritersOfDifferentMembersLoseNothing) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    ASSERT_TRUE(save(s, valid()));
    const int kEach = 150;
    // Separate processes are used, so a mutex inside one process would not be enough; the
    // channel's lock has to work between them.
    auto out = test::run_forked_together(3, [&](int i) {
        const std::string member = "n" + std::to_string(i);
        for (int k = 0; k < kEach; ++k) {
            // Reading, changing and saving must happen under one lock. Otherwise a process could
            // load n1 as 7, wait while another saves 8, and then write the 7 back along with its
            // own counter.
            auto r = chan_update(s, "c_0123456789", [&](ChannelRecord& rec) -> Result<bool> {
                // A member not yet present counts from 0, so the first update stores 1. Returning
                // true asks for the change to be saved.
                rec[member] = rec.value(member, 0) + 1;
                return true;
            });
            // Both an error and a false answer end the child early, so a failed update is reported
            // as such and not only as a low count.
            if (!r || !*r) return std::string("failed");
        }
        return std::string("ok");
    });
    EXPECT_EQ(out, (std::vector<std::string>{"ok", "ok", "ok"}));
    auto r = chan_load_by_id(s, "c_0123456789");
    ASSERT_TRUE(r);
    // All 450 updates went to one file, and each member must still hold its full 150.
    for (auto m : {"n0", "n1", "n2"}) EXPECT_EQ((*r)[m], kEach) << m;
}

TEST(ChannelStore, DaemonJobsOfOneChannelRunOneAtATime) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    ASSERT_TRUE(save(s, valid()));
    // inside is the number of jobs running at this moment and most is the highest value it was
    // seen to reach. done counts finished coroutines.
    std::atomic<int> inside{0}, most{0}, done{0};
    for (int i = 0; i < 8; ++i) {
        auto job = [&] {
            const int now = ++inside;
            most = std::max(most.load(), now);
            (void)chan_update(s, "c_0123456789", [](ChannelRecord& r) -> Result<bool> {
                r["n"] = r.value("n", 0) + 1;
                return true;
            });
            // The pause comes after chan_update has returned and given up its lock, yet the job
            // still counts as inside. Only the queueing in chan_on_pool can therefore keep other
            // jobs out, and the pause gives an overlap time to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --inside;
        };
        // The completion handler counts a job even if it ended with an exception, so a failure
        // appears in the checks below and not as an endless wait.
        boost::asio::co_spawn(runtime().io(), chan_on_pool(s, "c_0123456789", job),
                              [&](std::exception_ptr) { ++done; });
    }
    // The jobs use the store and the counters by reference, so the test must not leave this scope
    // while any of them is still running.
    ASSERT_TRUE(test::wait_until([&] { return done == 8; }));
    EXPECT_EQ(most, 1);
    // Eight jobs each added 1, so any lost update would leave a smaller number.
    EXPECT_EQ((*chan_load_by_id(s, "c_0123456789"))["n"], 8);
}

TEST(ChannelStore, KillDuringSaveLeavesTheRecordWhole) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    Json big = valid();
    big["description"] = std::string(1 << 20, 'x');  // 1 MiB: a save takes long enough to be cut
    // A complete record has to exist before the first kill, so that every later load has something
    // whole to find.
    ASSERT_TRUE(save(s, big));
    // The delay before the kill grows by 1.7 ms a round, from 2 ms to 25.8 ms in the last, so the
    // cut falls at different points of a save.
    for (int round = 0; round < 15; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            Json r = big;
            // The loop has no end on purpose: the child saves until it is killed and so never goes
            // on into the parent's part of the test.
            for (int k = 0;; ++k) {
                r["round"] = k;
                (void)save(s, r);
            }
        }
        // A failed fork returns -1, and kill with -1 would signal every process this user may
        // signal. The test has to stop before reaching that call.
        ASSERT_GT(pid, 0);
        ::usleep(useconds_t(2000 + round * 1700));
        ::kill(pid, SIGKILL);
        // Waiting for the child makes sure it is gone before the file is read, and collects it so
        // that no zombie remains.
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto l = chan_load_file(s.dir / "c_0123456789.json");
        ASSERT_EQ(l.kind, ChannelLoad::Kind::record) << "round " << round << ": " << l.message;
        // Either the old or the new save may be found, since both carry the full 1048576
        // characters; a shorter text would mean a mixed or truncated file.
        EXPECT_EQ(l.record["description"].get<std::string>().size(), size_t(1) << 20);
    }
    // The killed writers' lock went with them: a later writer gets it.
    EXPECT_TRUE(save(s, valid()));
}

TEST(ChannelRecord, ViewsAndLinks) {
    Json r = valid();
    r["guardian"] = J(R"({"enabled":true,"contract":"\n  \n  Be kind.\nNo secrets."})");
    r["purpose"] = "help";
    Json v = chan_public_view(r);
    // The list is exact, so any member newly added to the public view fails here. The guardian's
    // contract does not appear as such, only its summary.
    EXPECT_EQ(test::keys_of(v),
              (std::vector<std::string>{"v", "id", "label", "description", "session", "scope", "enabled", "guarded",
                                        "guardian_pinned", "contract_summary", "admission", "join_policy",
                                        "purpose"}));
    // The summary is the first line that is not blank, with its leading spaces kept. The second
    // rule, "No secrets.", is not shown.
    EXPECT_EQ(v["contract_summary"], "  Be kind.");
    EXPECT_EQ(v["guarded"], true);
    // The record has no scope member; the view spells out what that absence means.
    EXPECT_EQ(v["scope"], "per_caller");
    auto urls = chan_urls(r, "https://c.example/ws1/", "p1");
    ASSERT_TRUE(urls);
    // The base address ends in a slash, but no double slash appears before "project".
    EXPECT_EQ(urls->link, "https://c.example/ws1/project/p1/channel/c_0123456789");
    EXPECT_EQ(urls->skill, urls->link + "/skill.md");
    // Without a pinned session or a project there is no place to link to, so no address is given.
    EXPECT_FALSE(chan_urls(r, "https://c.example/ws1", ""));
    r["session"] = " s9 ";
    // A pinned session is enough without a project, and its blanks are removed before it goes into
    // the path.
    EXPECT_EQ(chan_urls(r, "b", "")->link, "b/session/s9/channel/c_0123456789");
    // Zero does not switch reaping off; it is treated as unset and gives the default of 60
    // minutes.
    EXPECT_EQ(contract_idle_reap_minutes(J(R"({"limits":{"idle_reap_minutes":0}})")), 60u);
    // A number written as a string is not converted: "9" is ignored and the default of 60 applies.
    EXPECT_EQ(chan_calls_per_hour(J(R"({"limits":{"calls_per_hour":"9"}})")), 60u);
    // Media types are trimmed and put in lower case, and empty entries are dropped, so the two
    // given values leave one.
    EXPECT_EQ(chan_attachment_limits(J(R"({"limits":{"attachments":{"allowed_media_types":[" Text/Plain ",""]}}})"))
                  .allowed_media_types,
              std::vector<std::string>{"text/plain"});
}

}  // namespace
}  // namespace tarn::channel
