// Sealed session logs over the stand-in's log server: what the server stores, reading back with
// and without the key, and how rows that do not open are treated.
#include "mesh/sockets/e2elog.hpp"
#include "wire_fixture.hpp"

namespace tarn {
namespace {

using namespace mesh::testwire;

// The context has to be the same string when a row is sealed and when it is opened. These tests
// seal under the suffix s1, and one later reads with s2 to show that a mismatch alone makes
// opening fail.
constexpr const char* kContext = "tarnkit/e2ee/session-direct/v2:s1";

std::array<uint8_t, 32> key_of(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    return k;
}

struct E2eLogFixture {
    test::Standin s;
    mesh::LogHandle conn;

    E2eLogFixture() {
        auto c = run(mesh::log_connect(2s, ws_server(s), "ws1", "sess/chat", std::make_shared<mesh::Notify>(), "tok"));
        // A constructor cannot use the ASSERT macros, because they return from the enclosing
        // function, so a failed connection is thrown instead.
        if (!c) throw std::runtime_error(c.error().message);
        conn = *c;
    }
    SealedLog handle(std::optional<std::array<uint8_t, 32>> key, std::string context = kContext) {
        // Without a key the handle gets a null pointer, which makes it a plain log. Handles made
        // here share the one connection and log name, so handles with different keys or contexts
        // meet the same rows.
        return SealedLog{conn, "chat", std::move(context), key ? held_key(*key) : nullptr};
    }
    // Goes round SealedLog and writes the bytes with the enc label exactly as given, which lets a
    // test plant rows that e2elog_append would not produce. A failing ASSERT returns from this
    // helper only, and the calling test carries on.
    void append_raw(std::string bytes, std::optional<std::string> enc) {
        ASSERT_TRUE(run(mesh::log_append(conn, std::nullopt, std::nullopt, std::move(enc), std::move(bytes))));
    }
};

TEST(E2eLog, SealedEntriesAreCiphertextOnTheServerAndReadBackWithTheKey) {
    E2eLogFixture f;
    auto log = f.handle(key_of(7));
    Json first = {{"role", "user"}, {"text", "secret plans"}};
    Json second = {{"role", "assistant"}, {"text", "ok"}};
    auto a = run(e2elog_append(log, first, "turn", "idem-1"));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->seq, 1u);
    // The repeat under idem-1 takes no sequence number of its own: the read below finds the second
    // entry at seq 2, not 3.
    auto dup = run(e2elog_append(log, first, "turn", "idem-1"));
    ASSERT_TRUE(dup);
    EXPECT_TRUE(dup->deduped);
    ASSERT_TRUE(run(e2elog_append(log, second, std::nullopt, std::nullopt)));

    auto stored = requests(f.s, "/ws1/logs/sess/chat");
    ASSERT_GE(stored.size(), 1u);
    // The subject and the idempotency key travel in the clear beside the sealed body; the enc
    // field is what tells a reader that the row must be opened.
    EXPECT_EQ(json_compact(stored[0].json), R"({"op":"append","rid":"a1","idem":"idem-1","subject":"turn","enc":"e2e"})");
    EXPECT_EQ(stored[0].body.find("secret"), std::string::npos);
    auto k = key_of(7);
    // Opening the stored body directly, without the log reader, proves that it is the sealed box
    // and nothing else, bound to kContext.
    auto opened = e2e_open(k, std::span(reinterpret_cast<const uint8_t*>(stored[0].body.data()), stored[0].body.size()),
                           kContext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), json_compact(first));

    auto rows = run(e2elog_read(log, 0, 10));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, (LogRows{{1, first}, {2, second}}));
    // The 1 is a number of rows, not a position: of the rows 1 and 2 it returns the newest.
    auto newest = run(log_read_before(log, 1));
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, (LogRows{{2, second}}));
}

TEST(E2eLog, WithoutAKeyEntriesArePlainAndSealedOnesRefuse) {
    E2eLogFixture f;
    auto plain = f.handle(std::nullopt);
    ASSERT_TRUE(run(e2elog_append(plain, Json{{"n", 1}}, std::nullopt, std::nullopt)));
    auto reqs = requests(f.s, "/ws1/logs/sess/chat");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].json.contains("enc"));
    EXPECT_EQ(reqs[0].body, R"({"n":1})");
    auto rows = run(e2elog_read(plain, 0, 10));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (LogRows{{1, Json{{"n", 1}}}}));

    // The sealed row lands at seq 2 of the same log. The keyless read then fails as a whole,
    // although row 1 is plain and could be returned.
    ASSERT_TRUE(run(e2elog_append(f.handle(key_of(1)), Json{{"n", 2}}, std::nullopt, std::nullopt)));
    auto refused = run(e2elog_read(plain, 0, 10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "log chat contains an enc:\"e2e\" entry but this client holds no key");
}

TEST(E2eLog, RowsThatDoNotOpen) {
    const std::string undecryptable = "e2e decryption failed (wrong key, wrong context, or tampered payload)";
    {
        // A plain row that is not JSON is skipped with a line; the sealed rows round it still open.
        E2eLogFixture f;
        auto log = f.handle(key_of(3));
        ASSERT_TRUE(run(e2elog_append(log, Json{{"i", 1}}, std::nullopt, std::nullopt)));
        f.append_raw("not json", std::nullopt);
        ASSERT_TRUE(run(e2elog_append(log, Json{{"i", 3}}, std::nullopt, std::nullopt)));
        testing::internal::CaptureStderr();
        auto rows = run(e2elog_read(log, 0, 10));
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rows);
        // The skipped row leaves a gap: the others keep the sequence numbers 1 and 3 and are not
        // renumbered.
        EXPECT_EQ(*rows, (LogRows{{1, Json{{"i", 1}}}, {3, Json{{"i", 3}}}}));
        EXPECT_EQ(err, "[e2ee] log chat seq 2: log value is not valid JSON — row skipped\n");

        // Another key or another context fails the whole read instead of shortening it.
        for (auto other : {f.handle(key_of(4)), f.handle(key_of(3), "tarnkit/e2ee/session-direct/v2:s2")}) {
            auto r = run(e2elog_read(other, 0, 10));
            ASSERT_FALSE(r);
            // Both handles get the same text, so the message cannot tell a wrong key from a wrong
            // context.
            EXPECT_EQ(r.error().message, undecryptable);
        }
    }
    {
        // A sealed row whose plaintext is not JSON, and a tampered one.
        E2eLogFixture f;
        auto log = f.handle(key_of(3));
        auto k = key_of(3);
        std::string text = "{oops";
        // Sealed with the right key and context, so that decryption succeeds and only the JSON
        // parsing after it can fail. The raw append is needed because e2elog_append takes a Json
        // value.
        auto box = e2e_seal(k, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kContext);
        ASSERT_TRUE(box);
        f.append_raw(std::string(box->begin(), box->end()), "e2e");
        auto r = run(e2elog_read(log, 0, 10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "e2e payload decrypted but is not valid JSON");

        std::string tampered(box->begin(), box->end());
        // A single flipped bit, with key, context and label all correct, must be enough to make
        // the opening fail.
        tampered[20] ^= 1;
        f.append_raw(tampered, "e2e");
        // Reading after seq 1 leaves out the "{oops" row, whose own error would otherwise end the
        // read before the tampered row at seq 2.
        auto t = run(e2elog_read(log, 1, 10));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, undecryptable);
    }
}

}  // namespace
}  // namespace tarn
