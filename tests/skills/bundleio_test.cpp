// Bundle files and session log entries: entries opened under the right key and log only, the ids of
// a log read across pages, and an export written so that a cut never leaves a lying manifest.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "foundation/e2e.hpp"
#include "skills/bundles/bundleio.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

using namespace std::chrono_literals;
using test::J;
using test::TempDir;

// Thirty-two equal bytes: the same fill gives the same key in every call, and two fills give two
// different keys.
std::array<uint8_t, 32> key_of(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    return k;
}

// The form the log functions take. A null LogKey stands for a client that holds no key.
LogKey held_of(uint8_t fill) { return held_key(key_of(fill)); }

// Seals raw text directly. log_payload_seal takes a Json value, so it cannot produce the sealed
// text that is not JSON which one case below needs.
mesh::LogEntry sealed_entry(const std::array<uint8_t, 32>& key, std::string_view context, std::string_view text) {
    auto box = e2e_seal(key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), context);
    EXPECT_TRUE(box);
    return mesh::LogEntry{.seq = 1, .enc = std::string("e2e"), .body = std::string(box->begin(), box->end())};
}

TEST(BundleLogEntries, AnEntryOpensOnlyUnderItsOwnKeyAndLog) {
    // The context joins the workspace and the log name. It is bound into the sealing, so the same
    // string has to be given again to open the entry.
    const std::string ctx = log_sealing_context("ws-1", "chat-s1");
    EXPECT_EQ(ctx, "ws-1/chat-s1");
    auto sealed = log_payload_seal(held_of(1), ctx, J(R"({"id":"m1","content":"hi"})"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->enc, "e2e");
    const mesh::LogEntry entry{.seq = 1, .enc = sealed->enc, .body = sealed->bytes};
    auto opened = log_entry_open(entry, held_of(1), ctx, "chat-s1");
    ASSERT_TRUE(opened);
    EXPECT_EQ(json_str(*opened, "id"), "m1");

    // Without a key the payload is stored as plain JSON, and enc stays unset to mark it so.
    auto plain = log_payload_seal(nullptr, ctx, J(R"({"id":"m2"})"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->enc);
    EXPECT_EQ(plain->bytes, R"({"id":"m2"})");

    struct Case {
        const char* what;
        mesh::LogEntry entry;
        LogKey key;
        std::string context;
        LogOpenErrorKind kind;
    } cases[] = {
        {"another session's key", entry, held_of(2), ctx, LogOpenErrorKind::Undecryptable},
        {"the right key under another log", entry, held_of(1), "ws-1/inbox-s1", LogOpenErrorKind::Undecryptable},
        {"no key at all", entry, nullptr, ctx, LogOpenErrorKind::NoKey},
        {"plain text that is not JSON", mesh::LogEntry{.body = "not json"}, held_of(1), ctx,
         LogOpenErrorKind::MalformedPlaintext},
        // Sealed content that is not JSON is not the skippable kind: it stops every reader.
        {"sealed text that is not JSON", sealed_entry(key_of(1), ctx, "not json"), held_of(1), ctx,
         LogOpenErrorKind::Undecryptable},
    };
    // The first two cases fail alike: a wrong key and a wrong context cannot be told apart. A
    // plain entry is read as plain even when a key is held, so it can only fail as malformed.
    for (const Case& c : cases) {
        auto r = log_entry_open(c.entry, c.key, c.context, "chat-s1");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
    // The last argument supplies the log's name in the message.
    EXPECT_EQ(log_entry_open(entry, nullptr, ctx, "chat-s1").error().message(),
              "log chat-s1 contains an enc:\"e2e\" entry but this client holds no key");
}

TEST(BundleLogEntries, IdsPresentAreReadAcrossPages) {
    test::Standin s;
    auto conn = test::run(mesh::log_connect(5s, fmt::format("ws://127.0.0.1:{}", s.port()), "ws-1", "chat-s1",
                                            std::make_shared<mesh::Notify>(), "tok"));
    ASSERT_TRUE(conn) << conn.error().message;
    const std::string ctx = log_sealing_context("ws-1", "chat-s1");
    // A null key appends the value as plain text, so one log can hold both sealed and plain
    // entries.
    auto append = [&](const Json& value, LogKey key) {
        auto sealed = log_payload_seal(key, ctx, value);
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(test::run(mesh::log_append(*conn, std::nullopt, std::nullopt, sealed->enc, sealed->bytes)));
    };
    // Ids m0 to m1000, so that the first and the last can both be looked for once the pages are
    // joined.
    for (int i = 0; i < 1001; ++i) append(Json{{"id", fmt::format("m{}", i)}}, held_of(3));
    append(Json{{"id", 7}}, held_of(3));
    append(Json{{"content", "no id"}}, nullptr);
    ASSERT_TRUE(test::run(mesh::log_append(*conn, std::nullopt, std::nullopt, std::nullopt, "not json")));

    // The log holds 1004 entries. The numeric id, the entry without an id and the plain text that
    // is not JSON are passed over without an error, which leaves 1001.
    auto ids = test::run(log_ids_present(*conn, held_of(3), ctx, "chat-s1"));
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(ids->size(), 1001u);
    EXPECT_TRUE(ids->contains("m0") && ids->contains("m1000"));

    // Without the key the whole call fails instead of returning the ids it could read. An
    // incomplete set would make messages that are present look absent, and they would be appended
    // again.
    auto without = test::run(log_ids_present(*conn, nullptr, ctx, "chat-s1"));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message, "log chat-s1 contains an enc:\"e2e\" entry but this client holds no key");
}

TEST(BundleLogEntries, ChatMessagesTakeTheirOwnTimeElseTheFallback) {
    // 1.5 is not an integer time, so the fallback 99 is taken. A transcript scan digests the same
    // value as 0.
    auto m = chat_entry_message(J(R"({"id":"a","createdAt":1.5,"content":{"x":1}})"), 99);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->created_at, 99u);
    EXPECT_TRUE(m->local_id.is_null());
    // Zero is a valid time and is kept; the fallback is not used just because the value is 0.
    EXPECT_EQ(chat_entry_message(J(R"({"id":"a","createdAt":0})"), 99)->created_at, 0u);
    // These three give no message: a migration report, an id that is not a string, and a value
    // that is not an object.
    EXPECT_FALSE(chat_entry_message(J(R"({"id":"migration-report-s1"})"), 0));
    EXPECT_FALSE(chat_entry_message(J(R"({"id":3})"), 0));
    EXPECT_FALSE(chat_entry_message(J(R"(["id"])"), 0));
}

// The tag goes into both the ids and the content, so exports made with different tags differ in
// their digests. Times run from 1000 upwards, and localId is null.
std::vector<TranscriptMessage> messages(int n, std::string_view tag) {
    std::vector<TranscriptMessage> out;
    for (int i = 0; i < n; ++i)
        out.push_back({fmt::format("{}{}", tag, i), nullptr, uint64_t(1000 + i), Json{{"text", std::string(tag)}}});
    return out;
}

TEST(BundleExport, TheManifestDescribesTheTranscriptBesideIt) {
    TempDir dir;
    const auto out = dir / "b";
    const Json record =
        bundle_session_record("s1", 77, J(R"({"path":"/w","machineId":"m-1","lastActivityAt":-1})"), "secret");
    EXPECT_EQ(test::keys_of(record),
              (std::vector<std::string>{"sessionId", "createdAt", "directory", "machineId", "claudeResumeId",
                                        "lastActivityAt", "metadata", "exportProof"}));
    // A negative activity time and a missing resume id both become null; the keys stay in the
    // record.
    EXPECT_TRUE(record["lastActivityAt"].is_null() && record["claudeResumeId"].is_null());

    // An export of another session into the same directory. The manifest written by the next
    // export lists s1 alone, while the files of s0 stay on disk.
    ASSERT_TRUE(bundle_export_write(out, "s0", messages(2, "old"), record, 1));
    // A temporary an earlier, killed export left behind is written over.
    test::write_file(out / "sessions" / "s1" / ".messages.jsonl.tmp", "stale");
    auto entry = bundle_export_write(out, "s1", messages(3, "new"), record, 5);
    ASSERT_TRUE(entry) << entry.error().message;

    auto scan = transcript_scan(out / "sessions" / "s1" / "messages.jsonl");
    ASSERT_TRUE(scan);
    const Json manifest = J(test::read_file(out / "bundle.json").c_str());
    // bytes is the size of the file, but sha256 is the transcript digest over the canonical
    // messages and not a hash of the file's bytes. Doubled braces are how fmt writes a single one.
    EXPECT_EQ(json_compact(manifest),
              fmt::format(R"({{"version":1,"createdAt":5,"producer":"tarn/0.0.1","sessions":[{{"sid":"s1","messages":3,)"
                          R"("bytes":{},"sha256":"{}"}}]}})",
                          std::filesystem::file_size(out / "sessions" / "s1" / "messages.jsonl"), scan->digest));
    EXPECT_EQ(J(test::read_file(out / "sessions" / "s1" / "session.json").c_str()), record);
    EXPECT_TRUE(std::filesystem::exists(out / "sessions" / "s0" / "messages.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(out / "sessions" / "s1" / ".messages.jsonl.tmp"));
    EXPECT_TRUE(test::read_file(out / "sessions" / "s1" / "messages.jsonl")
                    .starts_with(R"({"id":"new0","localId":null,"createdAt":1000,"content":{"text")"));

    // A failed write leaves the earlier export's files as they were.
    std::filesystem::create_directories(out / "sessions" / "s1" / ".session.json.tmp");
    // A directory now stands where the temporary of session.json has to go, so that write cannot
    // succeed. Neither the four new messages nor the time 9 may show up afterwards, so a failure
    // here must leave both the transcript and the manifest in place.
    auto failed = bundle_export_write(out, "s1", messages(4, "newer"), record, 9);
    ASSERT_FALSE(failed);
    EXPECT_EQ(json_compact(J(test::read_file(out / "bundle.json").c_str())), json_compact(manifest));
    EXPECT_EQ(transcript_scan(out / "sessions" / "s1" / "messages.jsonl")->digest, scan->digest);
}

// Reading the manifest has no error result: a missing file and one that does not parse both give
// empty extras, so an import can go on without them.
TEST(BundleExport, ManifestExtrasOfAMissingOrBrokenFileAreEmpty) {
    TempDir dir;
    EXPECT_TRUE(bundle_manifest_read(dir.path()).notes.empty());
    test::write_file(dir / "bundle.json", "{not json");
    EXPECT_TRUE(bundle_manifest_read(dir.path()).url_moves.empty());
    test::write_file(dir / "bundle.json", R"({"notes":{"s1":"hello"}})");
    EXPECT_EQ(bundle_manifest_read(dir.path()).notes.at("s1"), std::vector<std::string>{"hello"});
}

}  // namespace
// The secret each export of a session carries: one per session of a workspace, kept owner-only in
// the state directory, the same at every later export; a record that cannot be read is an error
// and is never replaced by a fresh one (which would stop every later export from merging).
TEST(BundleExportSecret, OnePerSessionKeptAndNeverReplaced) {
    TempDir dir;
    auto a = bundle_export_secret(dir.path(), "ws-1", "s1");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(bundle_export_secret_valid(*a));
    // The first call made and stored the secret; this one has to find it again.
    EXPECT_EQ(*bundle_export_secret(dir.path(), "ws-1", "s1"), *a);
    EXPECT_NE(*bundle_export_secret(dir.path(), "ws-1", "s2"), *a);
    EXPECT_NE(*bundle_export_secret(dir.path(), "ws-2", "s1"), *a);
    // Ids that would join to one name are two sessions.
    EXPECT_NE(*bundle_export_secret(dir.path(), "ws/a", "b"), *bundle_export_secret(dir.path(), "ws", "a/b"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "bundle-secrets.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An array, text that is not JSON, and valid JSON with a string under the workspace. Each
    // gives an error, and the file must keep its bytes exactly.
    for (const char* planted : {"[1]", "not json", R"({"ws-1":"s1"})"}) {
        test::write_file(dir / "bundle-secrets.json", planted);
        EXPECT_FALSE(bundle_export_secret(dir.path(), "ws-1", "s1")) << planted;
        EXPECT_EQ(test::read_file(dir / "bundle-secrets.json"), planted);
    }
    // An empty secret, one that is too short, and one of the full 64 characters whose last
    // character, g, is not a hex digit. Length alone is therefore not enough.
    for (const char* secret : {"", "ABCDEF", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(bundle_export_secret_valid(secret)) << secret;
}

}  // namespace tarn::skills
