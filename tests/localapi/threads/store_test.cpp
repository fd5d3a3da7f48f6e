// Chat threads: numbering across compactions and restarts, the 24-hour and 500-line window, reads
// that skip the reader's own lines, failed appends that consume no number, and the owner record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "localapi/threads/store.hpp"
#include "support/testing.hpp"

namespace tarn::localapi {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Drives the thread store against temporary directories and checks both the values it returns and
// the files it leaves. Appends, closes and number lookups go through a ThreadStore, which carries
// numbering from call to call, while window reads and owner records work from the base directory
// alone. A second ThreadStore over the same base plays a restart, so what it knows has to come
// from disk. Time is passed in as a number around kStoreNow, which keeps the window checks
// independent of the real clock.
constexpr uint64_t kStoreNow = 1'800'000'000'000;

// Creates the thread folder first, because a log is planted here before an append has had a chance
// to make that folder.
void put(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
}

TEST(ThreadStore, NumbersSurviveCompactionAndRestart) {
    TempDir tmp;
    const auto base = tmp / "threads";
    {
        // The store exists before the log is planted, so the first append has to look at the disk
        // for its starting number. The inner scope ends this store before the restart below.
        ThreadStore store(base);
        // Two lines from before the window (one without a time at all) age out at the first compaction.
        put(thread_dir(base, "t") / "log.jsonl",
                   "{\"seq\":1,\"ts\":5,\"from\":\"a\",\"body\":\"old\"}\n{\"seq\":2,\"from\":\"a\",\"body\":1}\nnot json\n");
        for (uint64_t i = 3; i <= 250; ++i) {
            auto line = thread_append(store, "t", "p", Json("m" + std::to_string(i)), kStoreNow + i);
            ASSERT_TRUE(line) << line.error().message;
            ASSERT_EQ(line->seq, i);
            // The 200th append of this run compacts: the two old lines go, `seq` keeps the mark.
            if (i == 201) { EXPECT_FALSE(std::filesystem::exists(thread_dir(base, "t") / "seq")); }
            // One append earlier there was no `seq` file; now it holds 202, the number just handed
            // out, and the oldest readable line is 3.
            if (i == 202) {
                EXPECT_EQ(read_file(thread_dir(base, "t") / "seq"), "202");
                EXPECT_EQ(thread_recent(base, "t", kStoreNow + i).front()["seq"], 3);
            }
        }
        // 248 recent lines stay, so every append after the first compaction rewrites the log.
        EXPECT_EQ(read_file(thread_dir(base, "t") / "seq"), "250");
        // 250 numbers minus the two aged ones leaves 248, below the 500-line cap, so age alone
        // decides this count.
        EXPECT_EQ(thread_recent(base, "t", kStoreNow + 250).size(), 248u);
    }
    // A restart with every line gone still continues after the high-water mark.
    std::filesystem::remove(thread_dir(base, "t") / "log.jsonl");
    // With the log gone, `seq` is the one record of the old numbers. Without it the thread would
    // start again at 1, and a reader holding a cursor of 250 would miss the new lines.
    ThreadStore again(base);
    EXPECT_EQ(thread_append(again, "t", "p", Json("x"), kStoreNow)->seq, 251u);
}

TEST(ThreadStore, WindowKeepsTheNewest500OfTheLastDay) {
    TempDir tmp;
    std::string text;
    for (uint64_t i = 1; i <= 520; ++i)
        text += Json{{"seq", i}, {"ts", kStoreNow - (i == 1 ? kThreadWindowMs + 1 : 0)}, {"from", "a"}, {"body", i}}.dump() +
                "\n";
    put(thread_dir(tmp.path(), "w") / "log.jsonl", text);
    auto lines = thread_recent(tmp.path(), "w", kStoreNow);
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front()["seq"], 21);
    // A thread that was never written reads as empty rather than as an error.
    EXPECT_TRUE(thread_recent(tmp.path(), "missing", kStoreNow).empty());
}

TEST(ThreadStore, ReadSinceSkipsOwnLinesButMovesPastThem) {
    TempDir tmp;
    ThreadStore store(tmp.path());
    // Numbers 1 and 3 belong to owner, 2 and 4 to guest.
    for (const char* from : {"owner", "guest", "owner", "guest"}) ASSERT_TRUE(thread_append(store, "r", from, Json(from), kStoreNow));
    auto r = thread_read_since(tmp.path(), "r", 0, "owner", kStoreNow);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0]["seq"], 2);
    EXPECT_EQ(r.cursor, 4u);
    // After 3 the one newer line is guest's own. Nothing is returned, yet the cursor moves to 4,
    // otherwise guest would scan the same line again on each read.
    r = thread_read_since(tmp.path(), "r", 3, "guest", kStoreNow);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.cursor, 4u);
    // With nothing newer the cursor stays where the reader was and does not fall back to 0.
    r = thread_read_since(tmp.path(), "r", 4, "x", kStoreNow);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.cursor, 4u);
}

TEST(ThreadStore, FailedAppendConsumesNoNumberAndTornLinesDoNotSpread) {
    TempDir tmp;
    ThreadStore store(tmp.path());
    const auto dir = thread_dir(tmp.path(), "f");
    ASSERT_EQ(thread_append(store, "f", "p", Json("one"), kStoreNow)->seq, 1u);
    // A directory under the log's name makes opening it for writing fail whatever the user's
    // permissions, while the real log waits in `saved`.
    std::filesystem::rename(dir / "log.jsonl", dir / "saved");
    std::filesystem::create_directory(dir / "log.jsonl");
    EXPECT_FALSE(thread_append(store, "f", "p", Json("lost"), kStoreNow));
    std::filesystem::remove(dir / "log.jsonl");
    std::filesystem::rename(dir / "saved", dir / "log.jsonl");
    // The same store object is used throughout, so a number advanced in memory before the failed
    // write would show up here as 3.
    EXPECT_EQ(thread_append(store, "f", "p", Json("two"), kStoreNow)->seq, 2u);

    // A crash in the middle of a line: the next append cuts it away.
    write_file(dir / "log.jsonl", read_file(dir / "log.jsonl") + "{\"seq\":3,\"ts\":");
    // A fresh store has to derive the next number from the file. The fragment mentions 3 but was
    // never completed, so 3 is still free.
    ThreadStore restarted(tmp.path());
    EXPECT_EQ(thread_append(restarted, "f", "p", Json("three"), kStoreNow)->seq, 3u);
    auto lines = thread_recent(tmp.path(), "f", kStoreNow);
    ASSERT_EQ(lines.size(), 3u) << read_file(dir / "log.jsonl");
    EXPECT_EQ(lines.back()["body"], "three");
    // Three newlines mean the fragment was removed. Ending it with a newline of its own would give
    // four, and writing straight after it would have merged it with "three" and lost that line
    // above.
    EXPECT_EQ(std::ranges::count(read_file(dir / "log.jsonl"), '\n'), 3) << read_file(dir / "log.jsonl");
}

TEST(ThreadStore, IdsStayInsideTheBaseAndCloseForgets) {
    TempDir tmp;
    const auto base = tmp / "threads";
    ThreadStore store(base);
    // Parent steps, a nested path, a bare ".." and an empty id each have to land in a direct child
    // of the base.
    for (const char* id : {"../../x", "a/b", "..", ""}) {
        ASSERT_TRUE(thread_append(store, id, "p", Json(1), kStoreNow));
        EXPECT_EQ(thread_dir(base, id).parent_path(), base) << id;
    }
    // `threads` must be the single entry here. A log written for ".." without cleaning the id
    // would appear beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
    thread_close(store, "../../x");
    EXPECT_FALSE(std::filesystem::exists(thread_dir(base, "../../x")));
    // Closing a thread that never existed must be harmless.
    thread_close(store, "never-was");
    // Numbering restarts at 1, so close dropped the remembered number along with the folder.
    EXPECT_EQ(thread_append(store, "../../x", "p", Json(1), kStoreNow)->seq, 1u);
}

// Before, ".c_…" and "c_…" reached one folder under two cache entries: seq 1,2,2,3,3,4.
TEST(ThreadStore, SpellingsOfOneFolderShareOneNumbering) {
    TempDir tmp;
    ThreadStore store(tmp / "threads");
    std::vector<uint64_t> seqs;
    // Dots before or after the id do not make a new thread, so five appends under four spellings
    // count 1 to 5.
    for (const char* id : {"c_00000000aa", ".c_00000000aa", "c_00000000aa.", "c_00000000aa", "..c_00000000aa"})
        seqs.push_back(thread_append(store, id, "p", Json(1), kStoreNow)->seq);
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(thread_last_numbered(store, ".c_00000000aa"), 5u);
    thread_close(store, "c_00000000aa");
    // After the close there is no last number at all, which is different from a last number of 0.
    EXPECT_FALSE(thread_last_numbered(store, "c_00000000aa"));

    struct Case {
        const char* id;
        // True for "c_" followed by exactly ten lowercase hex digits. Nine or eleven digits,
        // capitals, a "g", a slash, another prefix or an outer dot fail.
        bool canonical;
    } cases[] = {
        {"c_0123456789", true}, {"c_abcdefabcd", true}, {"c_ABCDEFABCD", false}, {".c_0123456789", false},
        {"c_0123456789.", false}, {"c_012345678", false}, {"c_01234567890", false}, {"d_0123456789", false},
        {"c_012345678g", false}, {"", false}, {"c_01234/6789", false},
    };
    for (const Case& c : cases) EXPECT_EQ(thread_id_canonical(c.id), c.canonical) << c.id;
}

TEST(ThreadStore, OwnerRecordRoundTripsAndRejectsPartialOnes) {
    TempDir tmp;
    ASSERT_TRUE(thread_meta_write(tmp.path(), "m", ThreadMeta{"s1", "pt_1", 7}));
    // Compares the exact bytes, so key order and the compact form are part of the stored format.
    EXPECT_EQ(read_file(thread_dir(tmp.path(), "m") / "meta.json"),
              R"({"owner_session":"s1","owner_participant":"pt_1","created_ms":7})");
    auto meta = thread_meta_load(tmp.path(), "m");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->owner_participant, "pt_1");
    // Pairs file text with whether it loads. A positional array and an unknown extra key are
    // accepted; a missing or negative created_ms and a cut-off file give no record.
    const std::pair<const char*, bool> cases[] = {
        {R"(["s","p",1])", true},
        {R"({"owner_session":"s","owner_participant":"p","created_ms":1,"x":0})", true},
        {R"({"owner_session":"s","owner_participant":"p"})", false},
        {R"({"owner_session":"s","owner_participant":"p","created_ms":-1})", false},
        {R"({"owner_session":"s","owner_par)", false},
    };
    for (const auto& [text, ok] : cases) {
        // Overwrites the same file for each case, so each load has to read the disk again.
        write_file(thread_dir(tmp.path(), "m") / "meta.json", text);
        EXPECT_EQ(thread_meta_load(tmp.path(), "m").has_value(), ok) << text;
    }
    EXPECT_FALSE(thread_meta_load(tmp.path(), "none"));
}

}  // namespace
}  // namespace tarn::localapi
