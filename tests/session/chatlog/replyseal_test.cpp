// Writing agent rows: stamped with the message they answer, sealed, appended with retries; held
// sealed when the log refuses them, held unsealed when the keys are out of reach or the machine is
// signed out (and sealed at replay), dropped when the machine has no key; the banners and the
// stale banner of an earlier daemon.
#include "session/chatlog/replyseal.hpp"
#include "session/chatlog/rowfit.hpp"
#include "session/send/message.hpp"
#include "session/transcript_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

class ReplySeal : public TranscriptFixture {
protected:
    // The compact entry of an agent row, as the event loop hands it over; its id is the idem.
    std::string entry(const std::string& id, const char* row) {
        // The timestamp is fixed, so building the same id and row twice gives the same text, and
        // tests can compare an opened row with a fresh entry byte for byte.
        return json_compact(chat_entry_build(id, std::nullopt, 1700000000000, J(row)));
    }
    void post(const std::string& sid, const std::string& id, const char* row = R"({"role":"agent"})") {
        run(reply_seal_post(f.m, sid, entry(id, row), id));
    }
    // A missing field reads as an empty string, so a test that sees "idle" knows the state was
    // really written.
    std::string lifecycle(const std::string& sid) { return f.doc("session-" + sid).value("lifecycleState", ""); }
};

TEST(ChatRowFit, TheLongestTextsAreCutOnWholeCharactersWithANote) {
    // Three-byte characters and quotes (escaped on the wire) in the long text; the short ones stay.
    std::string long_text;
    // Each round adds 4 bytes, 80000 in all, and the quote takes two bytes once escaped, so the
    // cut has to be measured on the serialized row, not on the raw text.
    for (int i = 0; i < 20000; ++i) long_text += "\u20ac\"";
    Json row = Json{{"id", "r1"}, {"content", {{"tool", "Bash"}, {"out", long_text}, {"err", std::string(300, 'e')}}}};
    const size_t most = 20000;
    const size_t cut = chat_row_fit(row, most);
    EXPECT_LE(json_compact(row).size(), most);
    const std::string& out = row["content"]["out"].get_ref<const std::string&>();
    EXPECT_TRUE(is_valid_utf8(out));
    // The source text has no newline, so the find lands on the note and gives the number of bytes
    // kept. If 15000 bytes were kept, the returned cut would be 80000 - 15000 = 65000.
    EXPECT_EQ(cut, long_text.size() - out.find("\n\n[… "));
    EXPECT_TRUE(out.ends_with(chat_row_cut_note(cut, most))) << out.substr(out.size() - 120);
    EXPECT_EQ(row["content"]["err"], std::string(300, 'e'));
    EXPECT_EQ(row["id"], "r1");

    // A row that fits is left as it is; one made of many short texts cannot be cut and is left too.
    Json small = row;
    // The limit is inclusive: a row of exactly that size is not cut.
    EXPECT_EQ(chat_row_fit(small, json_compact(small).size()), 0u);
    EXPECT_EQ(small, row);
    Json many = Json::array();
    for (int i = 0; i < 2000; ++i) many.push_back("short");
    // The array is 16001 bytes against a limit of 100, yet the result is 0. A return of 0
    // therefore means nothing was cut, not that the row fits.
    EXPECT_EQ(chat_row_fit(many, 100), 0u);
    EXPECT_EQ(many.size(), 2000u);
}

TEST_F(ReplySeal, AnsweringStampOnlyOnObjectRowsOfFedSessions) {
    f.m->tables.answering_seqs.put("fed", 7);
    Json row = J(R"({"role":"agent"})");
    answering_stamp(*f.m, "fed", row);
    // Comparing the whole text also fixes the place of the stamp, after the fields already there.
    EXPECT_EQ(json_compact(row), R"({"role":"agent","answering":7})");
    Json text = "plain";
    answering_stamp(*f.m, "fed", text);
    EXPECT_EQ(text, "plain");
    Json other = J(R"({"role":"agent"})");
    answering_stamp(*f.m, "unfed", other);
    EXPECT_FALSE(other.contains("answering"));
}

TEST_F(ReplySeal, RowsAreSealedInSealedSessionsAndPlainOtherwise) {
    const Bytes dek = preset_sealed("rs");
    post("rs", "m1-000000000001", R"({"role":"agent","content":{"type":"output","data":{"x":1}}})");
    auto rows = stored("rs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].enc, "e2e");
    EXPECT_EQ(rows[0].subject, "ws1/chat-rs");
    // The opened text must equal the entry exactly; sealing may not reorder or reformat it.
    EXPECT_EQ(json_compact(opened("rs", dek)[0]),
              entry("m1-000000000001", R"({"role":"agent","content":{"type":"output","data":{"x":1}}})"));

    // A row past what is sealed on the writer's own thread is sealed on the blocking pool, to the
    // same box.
    const std::string long_row = json_compact(Json{{"role", "agent"}, {"text", std::string(size_t(200) << 10, 'l')}});
    post("rs", "m2-000000000002", long_row.c_str());
    rows = stored("rs");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].enc, "e2e");
    EXPECT_EQ(json_compact(opened("rs", dek)[1]), entry("m2-000000000002", long_row.c_str()));

    preset_plain("rp");
    post("rp", "p1");
    rows = stored("rp");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].enc);
    EXPECT_EQ(rows[0].body, entry("p1", R"({"role":"agent"})"));
}

TEST_F(ReplySeal, RefusedAppendsHoldTheSealedRowWithoutABannerUntilTheNextRow) {
    const Bytes dek = preset_sealed("ra");
    // Four refusals match the four attempts of one post, so a1 uses them all up and the append of
    // a2 goes through.
    f.s.set_switch("logs_refuse_appends", J(R"({"ws1/chat-ra":4})"));
    ::testing::internal::CaptureStderr();
    post("ra", "a1");
    std::string err = ::testing::internal::GetCapturedStderr();
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(count_of(err, fmt::format("[tarnkit:agent] pump ra log append failed (attempt {}/4): append failed: "
                                            "injected append failure\n",
                                            n)),
                  1u)
            << err;
    auto times = append_times("ra");
    ASSERT_EQ(times.size(), 4u);
    // Four attempts leave three gaps, and each must last about 150 ms: retries are spaced out, not
    // sent back to back.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.149) << i;
    EXPECT_EQ(test::mode_of(spool("ra")), 0600u);
    EXPECT_EQ(test::mode_of(spool("ra").parent_path()), 0700u);
    auto held = spool_lines("ra");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(test::keys_of(held[0]), (std::vector<std::string>{"id", "enc", "b64", "raw"}));
    EXPECT_EQ(held[0]["id"], "a1");
    EXPECT_EQ(held[0]["enc"], "e2e");
    // Here raw is false because the spool holds the row already sealed; a row held before its key
    // was known has raw true and a null enc.
    EXPECT_EQ(held[0]["raw"], false);
    // Null means the banner was never written. A banner that was set and then cleared reads as an
    // empty string.
    EXPECT_TRUE(banner("ra").is_null());

    post("ra", "a2");
    auto rows = opened("ra", dek);
    ASSERT_EQ(rows.size(), 2u);
    // The new row goes in first and the held one follows, so log order after a replay is not the
    // order of posting.
    EXPECT_EQ(rows[0]["id"], "a2");
    EXPECT_EQ(rows[1]["id"], "a1");
    EXPECT_FALSE(std::filesystem::exists(spool("ra")));
}

TEST_F(ReplySeal, AClosedSocketIsRedialledOnTheNextAttempt) {
    preset_plain("rc");
    // Only one append is cut off, so the second attempt succeeds and nothing reaches the spool.
    f.s.set_switch("logs_close_on_append", J(R"({"ws1/chat-rc":1})"));
    ::testing::internal::CaptureStderr();
    post("rc", "c1");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] pump rc log append failed (attempt 1/4): "), 1u) << err;
    EXPECT_EQ(count_of(err, "(attempt 2/4)"), 0u) << err;
    EXPECT_EQ(stored("rc").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(spool("rc")));
}

TEST_F(ReplySeal, UnreachableKeysAreRetriedThenHeldUnsealedAndSealedAtReplay) {
    const Bytes first = preset_sealed("rj");
    // Two failed reads out of four attempts: the third finds the key, and the row is stored sealed
    // in the same post.
    f.s.set_switch("docs_fail_gets", J(R"({"ws1/session-rj":2})"));
    ::testing::internal::CaptureStderr();
    post("rj", "j1");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] pump rj: cannot determine session encryption (attempt "), 2u) << err;
    EXPECT_EQ(opened("rj", first).size(), 1u);

    // A new session is needed here, because the key of rj is now held and its document would not
    // be read again.
    const Bytes dek = preset_sealed("rk");
    f.s.set_switch("docs_fail_gets", J(R"({"ws1/session-rk":4})"));
    ::testing::internal::CaptureStderr();
    post("rk", "k2");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] pump rk: cannot determine session encryption (attempt 4/4): could not "
                            "reach the key material: doc get failed: injected get failure\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "[tarnkit:agent] pump rk: dropping line: could not reach the key material: "), 1u) << err;
    auto held = spool_lines("rk");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["raw"], true);
    EXPECT_TRUE(held[0]["enc"].is_null());
    EXPECT_EQ(banner("rk"), kBannerKeysUnreachable);
    EXPECT_EQ(banner("rk").get<std::string>().size(), 304u);
    EXPECT_EQ(lifecycle("rk"), "idle");
    // With the keys out of reach the row must not fall back to being stored in clear.
    EXPECT_TRUE(stored("rk").empty());

    post("rk", "k3");
    auto rows = opened("rk", dek);  // throws on a row stored in plain
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["id"], "k2");
    EXPECT_FALSE(std::filesystem::exists(spool("rk")));
    EXPECT_EQ(banner("rk"), "");

    // Once opened, the session's key is held: a row no longer waits on the state document.
    f.s.set_switch("docs_fail_gets", J(R"({"ws1/session-rk":4})"));
    ::testing::internal::CaptureStderr();
    // All four injected failures are still pending, so any read of the state document would show
    // up in stderr.
    post("rk", "k4");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "cannot determine session encryption"), 0u) << err;
    EXPECT_EQ(opened("rk", dek).size(), 3u);
}

TEST_F(ReplySeal, ASignedOutMachineHoldsTheRowUntilItsKeysAreBack) {
    const Bytes dek = preset_sealed("ro");
    f.s.set_switch("wk_status", 401);
    ::testing::internal::CaptureStderr();
    post("ro", "o1");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] pump ro: cannot determine session encryption (attempt 1/4): could not "
                            "read this workspace's keys: HTTP 401"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "(attempt 2/4)"), 0u) << err;  // a refusal is not retried
    auto held = spool_lines("ro");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["raw"], true);
    EXPECT_EQ(banner("ro"), kBannerSignedOut);
    EXPECT_EQ(banner("ro").get<std::string>().size(), 274u);
    EXPECT_EQ(lifecycle("ro"), "idle");
    EXPECT_TRUE(stored("ro").empty());

    f.s.set_switch("wk_status", 0);
    // The same manager asks for the keys again on this post; no restart is needed to recover.
    post("ro", "o2");
    auto rows = opened("ro", dek);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["id"], "o1");
    EXPECT_FALSE(std::filesystem::exists(spool("ro")));
    EXPECT_EQ(banner("ro"), "");
}

TEST_F(ReplySeal, AMachineWithoutAKeyDropsTheRow) {
    // No later key can open a v1 block, so the row is neither retried nor spooled, unlike one from
    // a signed-out machine.
    f.preset("session-rn", J(R"({"path":"/w","e2ee":{"v":1}})"));
    ::testing::internal::CaptureStderr();
    post("rn", "n1");
    post("rn", "n2");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] pump rn: dropping line: this session is encrypted under v1"), 2u) << err;
    EXPECT_EQ(banner("rn"), kBannerNoKey);
    EXPECT_EQ(lifecycle("rn"), "idle");
    // Both the banner and the idle state are present after a single patch, so they are written
    // together, and the second dropped row adds no further write.
    EXPECT_EQ(f.patches("session-rn").size(), 1u);  // the banner is written once
    EXPECT_FALSE(std::filesystem::exists(spool("rn")));
    EXPECT_TRUE(stored("rn").empty());
}

TEST_F(ReplySeal, AStaleBannerOfAnEarlierDaemonIsClearedOnce) {
    // The document has no e2ee block, so the session is plaintext, and the banner in it was not
    // set by this manager.
    f.preset("session-rb", J(R"({"path":"/w","encryptionError":"left by the last run"})"));
    ::testing::internal::CaptureStderr();
    post("rb", "b1");
    // Counted after the first post, which may read the document, so that the check below covers
    // the second post alone.
    const size_t gets = doc_gets("rb");
    post("rb", "b2");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] rb: clearing a stale encryptionError left by an earlier daemon — this "
                            "session's chat log is writable again\n"),
              1u)
        << err;
    EXPECT_EQ(banner("rb"), "");
    EXPECT_EQ(doc_gets("rb"), gets);  // the key is held and the banner checked: nothing is read
    EXPECT_EQ(stored("rb").size(), 2u);
}

}  // namespace
}  // namespace tarn::session
