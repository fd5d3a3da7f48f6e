/*
 * Checks how a JSONL transcript is reduced to a message count, a last time and a SHA-256 digest,
 * and which inputs end the scan with an error. Most cases write text into a temporary directory,
 * scan it, and compare the result with a baseline, with a digest built from canonical message
 * lines, or with the output of a Python script. The digest must depend on the messages alone, not
 * on how their lines are laid out. The line reader is also driven directly, and the last test
 * covers the URL moves and notes read from a bundle manifest.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh/federation/guardian.hpp"
#include "skills/bundles/bundle.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

using test::J;
using test::TempDir;
using test::write_file;

// Returns a value, so it cannot use ASSERT, which needs a void function. A failed scan is recorded
// with its message and the caller goes on with a default scan. Calling it again with the same name
// overwrites the earlier file.
TranscriptScan scan_text(const TempDir& dir, const std::string& name, std::string_view text) {
    write_file(dir / name, text);
    auto scan = transcript_scan(dir / name);
    EXPECT_TRUE(scan) << (scan ? "" : scan.error().message);
    return scan ? *scan : TranscriptScan{};
}

// The digest covers id, createdAt and content. The second variant below changes localId from "l"
// to "other" and drops a null one, and still has to give the same digest.
TEST(BundleScan, LineRulesLeaveTheDigestAsTheMessagesMakeIt) {
    TempDir dir;
    const std::string plain =
        R"({"id":"a","localId":null,"createdAt":5,"content":{"role":"user","text":"hi"}})" "\n"
        R"({"id":"b","localId":"l","createdAt":7,"content":[1,{"z":1,"a":2}]})" "\n";
    const TranscriptScan base = scan_text(dir, "plain", plain);
    EXPECT_EQ(base.count, 2u);
    EXPECT_EQ(base.last_created_at, 7u);
    EXPECT_TRUE(base.has_messages);

    struct Case {
        const char* what;
        std::string text;
    } same[] = {
        {"blank lines and CRLF endings",
         "\n  \n" R"({"id":"a","localId":null,"createdAt":5,"content":{"role":"user","text":"hi"}})" "\r\n\t\n"
         R"({"id":"b","localId":"l","createdAt":7,"content":[1,{"z":1,"a":2}]})"},
        {"members in another order at every depth, and localId left out",
         R"({"content":{"text":"hi","role":"user"},"createdAt":5,"id":"a"})" "\n"
         R"({"createdAt":7,"content":[1,{"a":2,"z":1}],"id":"b","localId":"other"})" "\n"},
        {"a migration report between them",
         R"({"id":"a","createdAt":5,"content":{"role":"user","text":"hi"}})" "\n"
         R"({"id":"migration-report-s1","createdAt":9,"content":"report"})" "\n"
         R"({"id":"b","createdAt":7,"content":[1,{"z":1,"a":2}]})" "\n"},
    };
    for (const Case& c : same) {
        const TranscriptScan s = scan_text(dir, "variant", c.text);
        EXPECT_EQ(s.digest, base.digest) << c.what;
        // Blank lines and the migration report are not counted, so each variant still holds two
        // messages.
        EXPECT_EQ(s.count, 2u) << c.what;
    }

    // createdAt that is not a non-negative integer digests as 0, as does an absent one.
    const std::string zero = scan_text(dir, "zero", R"({"id":"x","createdAt":0,"content":null})" "\n").digest;
    // Two of these rows have no content at all and still match the row with a null one, so absent
    // content digests as null. None ends in a newline, which makes no difference either.
    for (const char* line : {R"({"id":"x","createdAt":1.5,"content":null})", R"({"id":"x","createdAt":"7"})",
                             R"({"id":"x","createdAt":-3,"content":null})", R"({"id":"x","createdAt":true})"})
        EXPECT_EQ(scan_text(dir, "odd", line).digest, zero) << line;

    // A repeated id is reported but not removed: a, a, b gives a count of 3 with 1 duplicate. An
    // id alone is enough for a row to be a message.
    const TranscriptScan dup = scan_text(dir, "dup", R"({"id":"a"})" "\n" R"({"id":"a"})" "\n" R"({"id":"b"})");
    EXPECT_EQ(dup.count, 3u);
    EXPECT_EQ(dup.duplicates, 1u);

    // A path with nothing at it scans as an empty transcript and not as an error, so callers
    // cannot tell the two apart from the result's success.
    auto missing = transcript_scan(dir / "absent.jsonl");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->count, 0u);
    EXPECT_FALSE(missing->has_messages);
    EXPECT_EQ(missing->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BundleScan, TheDigestHashesCanonicalMessagesJoinedByNewlines) {
    const Json content = J(R"({"b":[{"y":1,"x":"é\u0001"}],"a":null})");
    // The id holds a quote and the content a control character and a non-ASCII letter, so escaping
    // has to agree with canonical_json. Keys are sorted at every depth, which puts content first
    // and x before y.
    const std::string line = transcript_digest_line("m\"1", 42, content);
    Json whole = Json::object();
    whole["id"] = "m\"1";
    whole["createdAt"] = 42;
    whole["content"] = content;
    EXPECT_EQ(line, mesh::canonical_json(whole));
    EXPECT_TRUE(line.starts_with(R"({"content":{"a":null,"b":[{"x":)")) << line;

    std::vector<TranscriptMessage> two{{"m\"1", "l", 42, content}, {"n", nullptr, 0, nullptr}};
    auto [count, digest] = transcript_digest_of(two);
    EXPECT_EQ(count, 2u);
    // One newline stands between the two message lines and none follows the last. The localId "l"
    // of the first message takes no part.
    EXPECT_EQ(digest, sha256_lower_hex(line + "\n" + R"({"content":null,"createdAt":0,"id":"n"})"));
    // The value stored in a log keeps its own key order and includes localId, unlike the sorted
    // line that is hashed.
    EXPECT_EQ(test::keys_of(log_message_value(two[0])), (std::vector<std::string>{"id", "localId", "createdAt", "content"}));
}

TEST(BundleScan, TheFirstBadLineEndsTheScanNamingIt) {
    TempDir dir;
    const std::string ok = R"({"id":"a","content":1})" "\n";
    struct Case {
        std::string text;
        std::string tail;  // what follows "<path>:"
    } cases[] = {
        {ok + "\n" + R"({"content":2})" "\n" + ok,
         "3: message has no `id`. The id is the dedup key and the append idempotency key — without it an "
         "interrupted import cannot resume without duplicating."},
        {ok + R"({"id":""})", "2: message has no `id`."},
        {ok + R"({"id":7})", "2: message has no `id`."},
        {ok + "[1,2]\n", "2: expected a JSON object"},
        {ok + "{\"id\":\n", "2: "},
    };
    for (const Case& c : cases) {
        write_file(dir / "m.jsonl", c.text);
        auto scan = transcript_scan(dir / "m.jsonl");
        ASSERT_FALSE(scan) << c.text;
        EXPECT_TRUE(scan.error().message.starts_with((dir / "m.jsonl").string() + ":" + c.tail))
            << scan.error().message;
    }

    // Something planted at the name that is not a regular file is refused, never read or waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test here.
    auto fifo = transcript_scan(dir / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().message.find("not a regular file"), std::string::npos);
    std::filesystem::create_symlink(dir / "m.jsonl", dir / "link");
    EXPECT_FALSE(transcript_scan(dir / "link"));
}

TEST(BundleScan, LinesLongerThanTheBufferAndALastLineWithoutNewline) {
    TempDir dir;
    // 3 << 20 is 3,145,728 characters, which makes the first line longer than the reader's buffer,
    // so it has to be put together from several reads.
    const std::string big(3u << 20, 'x');
    const std::string text = R"({"id":"a","content":")" + big + "\"}\n" + R"({"id":"b","content":2})";
    write_file(dir / "m.jsonl", text);
    JsonlReader reader;
    ASSERT_TRUE(reader.open(dir / "m.jsonl").value());
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->text.size(), text.find('\n'));
    // The reader numbers lines from 0, while the scan's error messages count from 1.
    EXPECT_EQ((*first)->number, 0u);
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->text, R"({"id":"b","content":2})");
    EXPECT_EQ((*second)->number, 1u);
    // The result has two levels: the outer one tells failure from success, and an empty inner one
    // is the end of the file.
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(transcript_scan(dir / "m.jsonl")->count, 2u);
}

// The digest agrees with a second implementation written apart from it, on text a writer in another
// language produces (non-ASCII, escapes, nested objects, large integers).
TEST(BundleScan, TheDigestAgreesWithTheIndependentOne) {
    TempDir dir;
    // The first createdAt is 2^64 - 1, the largest unsigned 64-bit value, which a detour through
    // double would change. The raw literals leave the escapes for each JSON parser to decode.
    const std::string text =
        R"({"id":"ü-1","createdAt":18446744073709551615,"content":{"z":"\u00e9\n\t\"","a":[true,false,null,-4]}})" "\n"
        R"({"content":{"role":"agent","msg":{"b":{"d":1,"c":2}}},"id":"m2","localId":"x","createdAt":1700000000000})" "\n"
        R"({"id":"migration-report-q","content":"skip"})" "\n";
    write_file(dir / "m.jsonl", text);
    auto scan = transcript_scan(dir / "m.jsonl");
    ASSERT_TRUE(scan);
    // The machine running this test needs Python at exactly this path.
    auto r = test::run_process({"/usr/bin/python3", test::source_dir() + "/tests/standins/digest.py",
                                (dir / "m.jsonl").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("2 {}\n", scan->digest));
}

TEST(BundleExtras, UrlMovesAndNotesTakeOnlyWhatTheyUnderstand) {
    const BundleExtras e = bundle_extras_of(J(R"({
        "version": 1,
        "urlMap": {"https://z.example/": "https://new.example/", "https://a.example/": {"source": "observed"},
                   "https://m.example/": {"new": "https://n.example/", "name": "web", "source": 5}, "https://x/": 7},
        "notes": {"s1": ["first", 3, "second"], "s2": 4, "s3": [1], "s4": "one"}})"));
    // Three of the four URLs stay: the one mapped to 7 is dropped. They come out sorted by old
    // URL, not in the order written, so z.example is last.
    ASSERT_EQ(e.url_moves.size(), 3u);
    EXPECT_EQ(e.url_moves[0].old, "https://a.example/");
    EXPECT_EQ(e.url_moves[0].source, "observed");
    EXPECT_FALSE(e.url_moves[0].replacement || e.url_moves[0].name);
    EXPECT_EQ(e.url_moves[1].old, "https://m.example/");
    // A source that is not a string (5 here) falls back to "frpc", as does an entry written as a
    // bare replacement string.
    EXPECT_EQ(e.url_moves[1].source, "frpc");
    EXPECT_EQ(e.url_moves[1].name, "web");
    EXPECT_EQ(e.url_moves[2].replacement, "https://new.example/");
    EXPECT_EQ(e.url_moves[2].source, "frpc");
    EXPECT_FALSE(e.url_moves[2].name);
    // Numbers are dropped from a list, a bare string becomes a list of one, and a session left
    // with no string (s2, s3) gets no key at all.
    EXPECT_EQ(e.notes, (std::map<std::string, std::vector<std::string>>{{"s1", {"first", "second"}}, {"s4", {"one"}}}));
    EXPECT_TRUE(bundle_extras_of(J("[1]")).url_moves.empty());
}

}  // namespace
}  // namespace tarn::skills
