// The pure pieces of the session verbs: what a sendMessage answer means and how each outcome is
// reported, the message record and the letters, bodies and prompts read from the command line,
// the chat-record readers, the spawn record, the prompt layer report and the parent loop check,
// the inbox rows and the notes beside them (over a small repository made on disk).
#include <gtest/gtest.h>

#include <unistd.h>

#include <variant>

#include "client/letters/inbox.hpp"
#include "client/letters/letternotes.hpp"
#include "client/automation/notify.hpp"
#include "client/verbs/promptparent.hpp"
#include "client/send.hpp"
#include "client/verbs/spawn.hpp"
#include "foundation/ids/machine.hpp"
#include "remote/delivery.hpp"
#include "remote/transcript.hpp"
#include "support/testing.hpp"

namespace tarn::client {
using namespace remote;
namespace {

// A reply is an ack if the turn was delivered, may have been, or duplicates one still waiting.
// Just the JSON value true confirms delivery: "yes" and a missing field both give the UNCONFIRMED
// caveat.
TEST(Delivery, SendAnswersAndTheirKinds) {
    struct Case {
        const char* reply;
        int kind;  // -1: an ack
        const char* text;  // ack: the caveat ("" for none); refusal: a part of the message
    };
    // For a reply with delivered false, inFlight outranks final, as the fifth row shows with both
    // set. With final true the reason "busy" still gives kind 0, and with final false the wording
    // picks between 1 and 3. When final is missing, the reason decides, or kind 1 if there is
    // none.
    const Case cases[] = {
        {R"({"seq":3,"delivered":true})", -1, ""},
        {R"({"seq":3})", -1, "delivery UNCONFIRMED"},
        {R"({"seq":3,"delivered":"yes"})", -1, "delivery UNCONFIRMED"},
        {R"({"delivered":false,"duplicateOf":12})", -1, "still-unconsumed turn at seq 12"},
        {R"({"delivered":false,"inFlight":true,"final":true})", 2, "IS being delivered there"},
        {R"({"delivered":false,"reason":"No Such Session"})", 0, "NOT delivered to an agent — No Such Session."},
        {R"({"delivered":false,"final":false,"reason":"it is gone"})", 1, "not able to take it THIS time"},
        {R"({"delivered":false,"final":false,"reason":"Sandbox unavailable"})", 3, "could NOT BE STARTED"},
        {R"({"delivered":false,"final":true,"reason":"busy"})", 0, "Nothing will answer it"},
        {R"({"seq":7,"delivered":false})", 1, "was recorded (seq 7) but NOT delivered to an agent — the daemon did not say why."},
    };
    for (const Case& c : cases) {
        auto read = send_reply_read("s1", test::J(c.reply));
        if (c.kind < 0) {
            ASSERT_TRUE(std::holds_alternative<SendAck>(read)) << c.reply;
            auto caveat = delivery_caveat(std::get<SendAck>(read).delivery);
            // An empty text means that no caveat may exist at all. The search on the next line
            // can't show that, because an empty string is found in any string.
            EXPECT_EQ(caveat.has_value(), *c.text != 0) << c.reply;
            EXPECT_NE(caveat.value_or("").find(c.text), std::string::npos) << c.reply;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<SendError>(read)) << c.reply;
        const SendError& e = std::get<SendError>(read);
        EXPECT_EQ(static_cast<int>(e.kind), c.kind) << c.reply;
        EXPECT_TRUE(e.message.starts_with("session s1: the message ")) << e.message;
        EXPECT_NE(e.message.find(c.text), std::string::npos) << e.message;
    }
    // The text matches phrases of two kinds and the final one wins. Letter case does not matter.
    EXPECT_EQ(classify_refusal("x: NO SESSION MATCHING y, sandbox unavailable"), RefusalKind::final_);
    EXPECT_EQ(classify_refusal("never started unsandboxed"), RefusalKind::unstartable);
    EXPECT_EQ(classify_refusal("HTTP 504"), RefusalKind::transient);
    EXPECT_EQ(classify_refusal("b: sessionRPC refused — s1 is under an EMERGENCY STOP and will not take this message"),
              RefusalKind::final_);
}

TEST(Delivery, OutcomeLines) {
    // With seq left unset the sent line still prints 0, while the recorded line below leaves the
    // bracket out until seq is set.
    DeliveryOutcome sent{.kind = DeliveryOutcome::sent};
    EXPECT_EQ(describe_delivery(sent, "s1"), "sent to s1 (seq 0)");
    sent.mid_turn = true;
    EXPECT_TRUE(describe_delivery(sent, "s1").starts_with("sent to s1 (seq 0) Its agent was ALREADY MID-TURN"));
    DeliveryOutcome recorded{.kind = DeliveryOutcome::recorded, .caveat = "why"};
    EXPECT_EQ(describe_delivery(recorded, "s1"), "recorded for s1 — why");
    recorded.seq = 4;
    EXPECT_EQ(describe_delivery(recorded, "s1"), "recorded for s1 (seq 4) — why");
    // A latched session is reported in the host's words, without the relay's prefix; any other
    // unreachable session in the generic line.
    const std::string latched = "s1 is under an EMERGENCY STOP and will not take this message: halt. Release it.";
    EXPECT_EQ(emergency_stop_refusal("tarnkit-machine-b: sessionRPC refused — " + latched, "s1"), latched);
    // The notice must name the session that was asked about. One about s2 says nothing of s1, so
    // the caller falls back to its generic line.
    EXPECT_EQ(emergency_stop_refusal("s2 is under an EMERGENCY STOP", "s1"), std::nullopt);
    EXPECT_EQ(describe_delivery({.kind = DeliveryOutcome::unreachable, .reason = latched}, "s1"), latched);
    EXPECT_TRUE(describe_delivery({.kind = DeliveryOutcome::unreachable, .reason = "gone."}, "s1")
                    .starts_with("s1 cannot be reached and will not be: gone. Nothing will answer it."));
    // The same turn_error reads in two ways. Without at_next_idle it is a blocker that has to be
    // fixed first, and with it the error explains why the letter waits for the next idle.
    DeliveryOutcome queued{.kind = DeliveryOutcome::queued, .turn_error = "E", .letter_note = "N."};
    EXPECT_TRUE(describe_delivery(queued, "s1").starts_with("QUEUED for s1 — and it will NOT be delivered until this "
                                                             "is fixed: E. "));
    queued.at_next_idle = true;
    EXPECT_TRUE(describe_delivery(queued, "s1").starts_with("QUEUED for s1 — not delivered yet. E, so after 4 attempts"));

    // The queued count has no part in a delivered answer. It is printed for a queued one when more
    // than one letter waits, so 2 shows a number and 1 does not.
    EXPECT_EQ(describe_letter_delivery("s1", "m", test::J(R"({"delivery":"delivered","queued":5})")),
              "Delivered to the agent in s1 (id: m)");
    EXPECT_NE(describe_letter_delivery("s1", "m", test::J(R"({"delivery":"queued","queued":2})"))
                  .find("its next idle (2 message(s) now waiting for it)."),
              std::string::npos);
    EXPECT_NE(describe_letter_delivery("s1", "m", test::J(R"({"delivery":"queued","queued":1})"))
                  .find("its next idle."),
              std::string::npos);
    // A delivery that is not a known word, here a number, falls back to the weakest claim, that
    // the letter was recorded.
    EXPECT_TRUE(describe_letter_delivery("s1", "m", test::J(R"({"delivery":7})")).starts_with("Recorded for s1"));
}

TEST(Delivery, RecordsAndLetters) {
    {
        // Unset explicitly, since the tests may themselves run inside a session, and an inherited
        // id would add the meta block to the record.
        test::ScopedEnv env("TARNKIT_SESSION_ID", std::nullopt);
        EXPECT_EQ(json_compact(outbound_content("hi")), R"({"role":"user","content":{"type":"text","text":"hi"}})");
    }
    {
        // The sender's name is the session id without its last dash part, so planner-ab12cd
        // becomes planner, while the id field keeps the whole of it.
        test::ScopedEnv env("TARNKIT_SESSION_ID", "planner-ab12cd");
        EXPECT_EQ(json_compact(outbound_content("hi")["meta"]),
                  R"({"sender":{"id":"agent:planner-ab12cd","kind":"agent","name":"planner"},"sentFrom":"cli"})");
    }
    // The subject is the first line that still has text once its leading heading, quote and list
    // marks are gone. If no line has, the result is empty.
    EXPECT_EQ(subject_from_body("\n  \n## > * Build it\nmore"), "Build it");
    // 95 letters are over the limit, so 90 are kept and the ellipsis comes on top of them.
    EXPECT_EQ(subject_from_body(std::string(95, 'x')), std::string(90, 'x') + "…");
    EXPECT_EQ(subject_from_body("###\n  \n"), "");
    EXPECT_EQ(letter_subject("  given  ", "body"), "given");

    // A body of dashes yields no subject, and the key is then left out instead of being written
    // empty. The body itself is stored unchanged, newline included.
    LetterFields f{.message_id = "m1", .from_session = "a", .to = "b", .body = "--\n", .timestamp = 9};
    EXPECT_EQ(json_compact(inbox_message_json(f)),
              R"({"messageId":"m1","body":"--\n","timestamp":9,"read":false,"from":"agent:a","fromSession":"a","to":"b","urgency":"normal"})");
    f.body = "hello";
    f.reply_to = "r";
    f.thread_id = "t";
    // Compares the order of the keys as well as their presence: subject stands before urgency, and
    // the two optional ids come last.
    EXPECT_EQ(test::keys_of(inbox_message_json(f)),
              (std::vector<std::string>{"messageId", "body", "timestamp", "read", "from", "fromSession", "to", "subject",
                                        "urgency", "replyTo", "threadId"}));
}

TEST(Delivery, BodiesAndPrompts) {
    test::TempDir dir;
    test::write_file(dir / "blank", " \n\t");
    test::write_file(dir / "p", "  keep it short \n");
    // The same flag map serves both refusals below: first as a blank file alone, then as a second
    // source beside a text on the command line.
    FlagMap file_flag{{"body-file", (dir / "blank").string()}};
    auto blank = message_body(file_flag, std::nullopt, "session send s1");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, fmt::format("refusing: --body-file {} is empty (or only whitespace). Nothing was "
                                                 "sent — an empty turn still wakes the session and costs it part of its "
                                                 "context window.",
                                                 (dir / "blank").string()));
    auto twice = message_body(file_flag, std::string("x"), "session send s1");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("  the text:  tarn session send s1 \"<the message>\""), std::string::npos);
    // A text from the command line is passed on with its spaces. The blank check refuses a message
    // but does not trim one.
    EXPECT_EQ(message_body({}, std::string(" x "), "c").value(), std::optional<std::string>(" x "));
    EXPECT_FALSE(message_body({{"body-file", (dir / "none").string()}}, std::nullopt, "c"));

    // Unlike a message body, a prompt is trimmed, so "  keep it short \n" is stored without its
    // outer blanks.
    EXPECT_EQ(prompt_text(std::nullopt, (dir / "p").string(), "--a", "--b", "N.").value(),
              std::optional<std::string>("keep it short"));
    // Giving neither source is a success that holds no text, which lets a caller tell "not asked
    // for" from a refusal.
    EXPECT_EQ(prompt_text(std::nullopt, std::nullopt, "--a", "--b", "N.").value(), std::nullopt);
    EXPECT_TRUE(prompt_text(std::string("x"), std::string("y"), "--a", "--b", "N.")
                    .error()
                    .message.starts_with("refusing: the prompt was given TWICE — once with --a and once with --b. N."));
    // A blank prompt is refused and does not count as a removal. The message goes on to say how to
    // remove one.
    EXPECT_TRUE(prompt_text(std::string(" "), std::nullopt, "--a", "--b", "N.")
                    .error()
                    .message.starts_with("refusing: the prompt is empty (or only whitespace). N. To REMOVE"));
}

TEST(Transcript, RecordReaders) {
    // Type names stand in when no block has text. As soon as one has, the blocks without text are
    // skipped and the texts are joined by a space, as the next line shows.
    EXPECT_EQ(content_text(test::J(R"([{"type":"image"},{"type":"tool_use"}])")), "[image, tool_use]");
    EXPECT_EQ(content_text(test::J(R"([{"text":"a"},{"type":"x"},{"text":"b"}])")), "a b");
    EXPECT_EQ(content_text(test::J("5")), std::nullopt);
    // A value with no readable text is clipped from its compact JSON, so the first 3 characters of
    // {"n":1} remain.
    EXPECT_EQ(clipped_text(test::J(R"({"n":1})"), 3), "{\"n");
    // The role inside message wins over the outer one. A record that is not an object gives "?"
    // and no error.
    EXPECT_EQ(message_role(test::J(R"({"message":{"role":"assistant"},"role":"agent"})")), "assistant");
    EXPECT_EQ(message_role(test::J("[]")), "?");

    // This sender has an id but no kind, name or verified flag. The line therefore shows "?" for
    // the kind, the id in place of the name, and the word unverified.
    const Json by_id = test::J(R"({"content":{"role":"user","meta":{"sender":{"id":"agent:x"}},"content":"hi"}})");
    EXPECT_EQ(message_line(3, by_id), "[3] user (? agent:x, unverified): hi");
    const Json verified = test::J(
        R"({"content":{"role":"user","meta":{"sender":{"kind":"user","name":"Ann","verified":true}},"content":"hi"}})");
    EXPECT_EQ(message_line(4, verified), "[4] user (user Ann): hi");
    // A record without content still gets its line, with "?" as the role and null as the text.
    EXPECT_EQ(message_line(5, test::J(R"({"id":"x"})")), "[5] ?: null");

    // The daemon's row of an agent's answer, and a user row that is never a reply.
    const Json agent = test::J(R"({"id":"a","createdAt":1,"content":{"role":"agent","content":{"type":"output",
        "data":{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"4"}]}}}}})");
    // The answer lies four levels down, under content, content, data and message. A row in any
    // other role must give no reply, or a waiting caller could take its own question for the
    // answer.
    EXPECT_EQ(reply_text_of_row(agent), "4");
    EXPECT_EQ(reply_text_of_row(test::J(R"({"id":"u","content":{"role":"user","content":"2+2?"}})")), std::nullopt);
    // Here the pieces are joined without a separator and the ends trimmed, so " a" and "b " give
    // "ab", where content_text would put a space between.
    EXPECT_EQ(message_text(test::J(R"({"content":[{"text":" a"},{"text":"b "}]})")), "ab");
}

TEST(Spawn, RecordFromFlags) {
    // Takes the words as typed after the program name and fills both the raw list and the parsed
    // parts, since spawn_options_build gets them together.
    auto build = [](std::vector<std::string> words) {
        SessionWords w;
        w.words = words;
        ParsedArgs parsed = parse_cli_args(w.words);
        w.positionals = parsed.positionals;
        w.flags = parsed.flags;
        return spawn_options_build(w, std::nullopt);
    };
    EXPECT_EQ(json_compact(build({"spawn"}).value()), R"({"agent":"claude"})");
    // A value of --pids that is not a number is left out of the record without an error, while 256
    // in the next check becomes pidsLimit. The data folder is mounted read-only at a fixed place
    // in the container.
    EXPECT_EQ(json_compact(build({"spawn", "pi", "--sandbox", "--data", "a", "--pids", "many", "--workdir", "CLONE"})
                               .value()["sandbox"]),
              R"({"method":"docker","mounts":[{"host":"a","container":"/app/input/data","ro":true}],"workdir":"CLONE"})");
    EXPECT_EQ(json_compact(build({"spawn", "--sandbox", "--pids", "256"}).value()["sandbox"]),
              R"({"method":"docker","pidsLimit":256})");
    // A repeated flag is refused, so that neither folder is dropped unnoticed.
    EXPECT_TRUE(build({"spawn", "--sandbox", "--data", "a", "--data", "b"}).error().message.starts_with(
        "`--data` was given 2 times"));
    EXPECT_TRUE(build({"spawn", "--sandbox", "--workdir", "deep"}).error().message.starts_with("--workdir must be"));
    // A container option without --sandbox is an error, because ignoring it would start the
    // session without the limits that were asked for.
    EXPECT_TRUE(build({"spawn", "--cpus", "2", "--image", "x"}).error().message.starts_with("`--image` only means"));

    test::TempDir state;
    // The three states of the file are checked in turn: missing, blank, and filled. Only the last
    // gives an id, with its surrounding blanks removed.
    EXPECT_TRUE(this_machine_id_at(state.path()).error().message.starts_with("no machine id at "));
    test::write_file(state / "machine-id", " \n");
    EXPECT_EQ(this_machine_id_at(state.path()).error().message, (state / "machine-id").string() + " is empty");
    test::write_file(state / "machine-id", " m-1\n");
    EXPECT_EQ(this_machine_id_at(state.path()).value(), "m-1");
}

TEST(PromptParent, LayerReportAndLoops) {
    // The account layer is missing while session is an empty string. The report has to keep these
    // apart, as "not set" and "0 chars".
    const Json answer = test::J(R"({"layers":{"builtin":"x","session":""},"workspaceRevision":3,"stale":true,
        "spawnedUnderRevision":2})");
    Json big = answer;
    big["layers"]["workspace"] = std::string(1234, 'w');
    const std::string report = prompt_layer_report("s1", "tarnkit-machine-b", big);
    EXPECT_NE(report.find("#   workspace    1234 chars   tarn workspace"), std::string::npos) << report;
    EXPECT_NE(report.find("#   account         — not set   the app"), std::string::npos) << report;
    EXPECT_NE(report.find("#   session         0 chars"), std::string::npos) << report;
    // The session was started under revision 2 and the workspace is now at 3. The warning must
    // name the older number, the one the running process still uses.
    EXPECT_NE(report.find("# workspace prompt revision: 3\n# ⚠ STALE — this session's agent process is RUNNING an older "
                          "workspace revision (2)."),
              std::string::npos);

    // Builds one row keyed by session id. A null parent leaves parentSessionId out, which makes
    // the session a root.
    auto r = [](const char* id, const char* parent) {
        Json row = Json::object();
        row["sessionId"] = id;
        row["metadata"] = Json::object();
        if (parent) row["metadata"]["parentSessionId"] = parent;
        return std::pair<std::string, Json>(id, row);
    };
    // C hangs under B and B under A, while X and Y point at each other. The blanks in " A " check
    // that parent ids are trimmed before they are looked up.
    const std::vector<std::pair<std::string, Json>> rows = {r("A", nullptr), r("B", " A "), r("C", "B"), r("X", "Y"),
                                                            r("Y", "X")};
    // Asks whether A may be put under B. The walk climbs from the proposed parent and returns its
    // path when it meets the child: B, then A. Putting C under A is fine, as A has no parent.
    EXPECT_EQ(parent_loop(rows, "A", "B"), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(parent_loop(rows, "A", "C"), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(parent_loop(rows, "C", "A"), std::nullopt);
    EXPECT_EQ(parent_loop(rows, "A", "X"), std::nullopt);  // a loop elsewhere ends when the rows run out
}

TEST(Inbox, RowsAgesAndHelp) {
    // Pins the exact length of the help text in bytes, so any edit to that text must change this
    // number too.
    EXPECT_EQ(inbox_help_text().size(), 753u);
    const uint64_t now = 1'000'000'000'000;
    struct AgeCase {
        std::optional<uint64_t> ts;
        const char* text;
    };
    // Ages are cut down to the whole unit, so 59,999 ms is 59s and not 1m. A time in the future
    // must read 0s, because subtracting it from an unsigned now would wrap to a huge age.
    for (const AgeCase& c : {AgeCase{now - 59'999, "59s"}, AgeCase{now - 60'000, "1m"}, AgeCase{now + 5, "0s"},
                             AgeCase{now - 86'400'000, "1d"}, AgeCase{std::nullopt, "?"}})
        EXPECT_EQ(letter_age(c.ts, now), c.text);

    ListingContext ctx;
    ctx.now_ms = now;
    ctx.snapshot = []() -> const GitHeadSnapshot& {
        // Static because the callback returns a reference, which would dangle if the object were a
        // local of the lambda.
        static const GitHeadSnapshot none;
        return none;
    };
    Json l = test::J(R"({"messageId":"0123456789ab","read":true,"urgency":"urgent"})");
    // A body of 100 characters is shown whole. With 101, the row keeps 97 and adds three dots, so
    // the width stays at 100.
    l["body"] = std::string(100, 'b');
    l["timestamp"] = now - 3'600'000;
    EXPECT_EQ(inbox_row(l, ctx), "  01234567   1h [URGENT]: " + std::string(100, 'b'));
    l["body"] = std::string(101, 'b');
    // Only the JSON value true marks a letter as read. The string "no" is not true, so the row
    // gets the unread dot.
    l["read"] = "no";
    l["subject"] = "S";
    EXPECT_EQ(inbox_row(l, ctx), "● 01234567   1h [URGENT] — S: " + std::string(97, 'b') + "...");
    // A word that begins with a dash is an option and is not taken for a session id. The 2 is the
    // index where the search starts, past the two verb words.
    EXPECT_EQ(inbox_session_arg({"inbox", "list", "--unread"}, 2), std::nullopt);
    EXPECT_EQ(inbox_session_arg({"inbox", "list", "s1"}, 2), "s1");

    EXPECT_EQ(canvas_label("https://me:pw@docs.example.com:8443/a?b#c"), "docs.example.com");
    // A text without a host gets the fixed word, and so does a file URL, whose host part is empty.
    EXPECT_EQ(canvas_label("notaurl"), "View");
    EXPECT_EQ(canvas_label("file:///x"), "View");
}

// A repository as git leaves it on disk: HEAD on a branch, a packed ref, a reflog.
struct RepoFixture {
    test::TempDir dir;
    // Each id has the 40 characters of a full commit hash and a different first letter, so even a
    // 7-character prefix points at one of them.
    std::string a = std::string(40, 'a'), b = "b" + std::string(39, '1'), c = "c" + std::string(39, '2');
    // Commit c is in a loose ref file and b in packed-refs, so a reader has to look in both
    // places. Commit a appears in the reflog alone.
    RepoFixture() {
        const auto git = dir / ".git";
        std::filesystem::create_directories(git / "logs");
        std::filesystem::create_directories(git / "refs" / "heads" / "feat");
        test::write_file(git / "HEAD", "ref: refs/heads/feat/x\n");
        test::write_file(git / "refs" / "heads" / "feat" / "x", c + "\n");
        test::write_file(git / "packed-refs", "# pack-refs\n" + b + " refs/heads/old\n");
        // Each line holds the old id, the new id, the person and the time in seconds. The moves
        // are 100 seconds apart, which gives the tests times that fall between them.
        test::write_file(git / "logs" / "HEAD", "0000 " + a + " Ann <a@x> 1700000000 +0000\tcommit\n" + a + " " + b +
                                                       " Ann <a@x> 1700000100 +0000\tcommit\n" + b + " " + c +
                                                       " Ann <a@x> 1700000200 +0000\tcommit\n");
        std::filesystem::create_directories(dir / "sub" / "deeper");
    }
};

TEST(LetterNotes, RepositorySnapshotAndCitations) {
    RepoFixture repo;
    // Starts two folders below the root, so the search has to climb to find .git.
    const GitHeadSnapshot snap = git_head_snapshot_at(repo.dir / "sub" / "deeper");
    EXPECT_EQ(snap.head, repo.c);
    // The branch feat/x is reported by its last part alone.
    EXPECT_EQ(snap.branch, "x");
    ASSERT_EQ(snap.reflog.size(), 3u);
    EXPECT_EQ(snap.reflog[1], (std::pair<uint64_t, std::string>{1700000100, repo.b}));
    EXPECT_EQ(snap.heads, (std::vector<std::string>{repo.c, repo.b}));

    ListingContext ctx;
    ctx.snapshot = [&snap]() -> const GitHeadSnapshot& { return snap; };
    // Builds a letter with just a body and, if given, a time in milliseconds. The reflog is in
    // seconds, so the two must be converted before they are compared.
    auto notes = [&](std::string body, std::optional<uint64_t> ts) {
        Json l = Json::object();
        l["body"] = body;
        if (ts) l["timestamp"] = *ts;
        return letter_notes(l, ctx);
    };
    const std::string now_at = " — x is now at " + repo.c.substr(0, 9);
    // At 1700000150 the head was b: citing it then is overtaken; citing it at 1700000250 was stale.
    EXPECT_EQ(notes("see " + repo.b.substr(0, 7), 1'700'000'150'000),
              (std::vector<std::string>{"cites " + repo.b.substr(0, 7) + " overtaken" + now_at}));
    // A full 40-character id is shortened to 9 in the note, while the 7 characters cited above are
    // repeated as written.
    EXPECT_EQ(notes("see " + repo.b, 1'700'000'250'000),
              (std::vector<std::string>{"cites " + repo.b.substr(0, 9) + " stale-when-written" + now_at}));
    // Without a timestamp it can't be told whether the id was current when written, so the neutral
    // "moved" is used. The dot ends the first id, and both share one note.
    EXPECT_EQ(notes(repo.b.substr(0, 8) + "." + repo.a, std::nullopt),
              (std::vector<std::string>{"cites " + repo.b.substr(0, 8) + " moved, " + repo.a.substr(0, 9) + " moved" +
                                        now_at}));
    // Not cited: the head itself, a run followed by a letter, a run of 41, a run inside a word.
    EXPECT_TRUE(notes(repo.c.substr(0, 10) + " " + repo.b.substr(0, 7) + "g " + repo.b + "1 x" + repo.b, 1).empty());
}

TEST(LetterNotes, IssueStateReadsTheProjectsStore) {
    namespace fs = std::filesystem;
    test::TempDir p;
    fs::create_directories(p / ".git");
    fs::create_directories(p / ".tarnkit/issues/archive");
    // Any status that is not a closing one counts as open, and paused is such a case.
    test::write_file(p / ".tarnkit/issues/0001.md", "---\nid: \"0001\"\nstatus: \"paused\"\n---\n");
    test::write_file(p / ".tarnkit/issues/archive/0002.md", "---\nid: \"0002\"\nstatus: \"archived\"\n---\n");
    // The folder sub is never created: the project is found from the path, by going up to the one
    // that holds .git.
    EXPECT_EQ(issue_state_in(p / "sub", "0001"), IssueState::open);
    EXPECT_EQ(issue_state_in(p / "sub", "0002"), IssueState::closed);
    EXPECT_EQ(issue_state_in(p / "sub", "0003"), IssueState::absent);
}

TEST(LetterNotes, RulesInOrder) {
    ListingContext ctx;
    static const GitHeadSnapshot none;
    ctx.snapshot = []() -> const GitHeadSnapshot& { return none; };
    // The ids arrive already padded to four digits, so the letter's #123 is looked up as 0123.
    ctx.issue_state = [](const std::string& id) {
        return id == "0123" || id == "45678" ? IssueState::closed : id == "0777" ? IssueState::open : IssueState::absent;
    };
    ctx.sender_retired = [](const std::string& id) { return std::optional<bool>(id == "old"); };
    // The start times are in seconds. Process 88 exists but its start time is unknown, which gives
    // the "live?" verdict below.
    std::map<int64_t, plat::ProcessProbe> procs = {{4242, {true, 12}}, {77, {true, 5000}}, {88, {true, std::nullopt}}};
    ctx.probe = [&procs](int64_t pid) {
        auto it = procs.find(pid);
        return it == procs.end() ? plat::ProcessProbe{} : it->second;
    };
    auto notes = [&](const char* letter) { return letter_notes(test::J(letter), ctx); };

    // Ids are read from inside the tag alone, so the open #777 after it does not matter. An
    // unknown id, an open one, or a tag left unclosed gives no note, as the next three checks
    // show.
    EXPECT_EQ(notes(R"({"body":"<feature-blocker x>#123 and #45678</feature-blocker> #777"})"),
              (std::vector<std::string>{"spent: #0123, #45678 closed"}));
    EXPECT_TRUE(notes(R"({"body":"<feature-blocker>#12</feature-blocker>"})").empty());
    EXPECT_TRUE(notes(R"({"body":"<feature-blocker>#123 #777"})").empty());
    EXPECT_TRUE(notes(R"({"body":"<feature-blocker #123"})").empty());
    // One letter can earn several notes, and they come in this fixed order. The sender id is
    // trimmed before the lookup, and the reply id is cut to 8 characters.
    EXPECT_EQ(notes(R"({"fromSession":" old ","subject":"Message that could not be delivered as a turn","replyTo":"abcdefghij"})"),
              (std::vector<std::string>{"sender retired: no worktree to act in",
                                        "delivery unknown: the turn may already be in your chat", "answers abcdefgh"}));
    EXPECT_TRUE(notes(R"({"subject":"message that could not be delivered as a turn"})").empty());
    // The letter dates from second 10. A start at 12 still passes as the same process, so a small
    // gap is allowed, while 5000 means that the number was reused. The form pid123, the
    // out-of-range ids and the second 4242 are skipped. Of the five left, four are shown and pid 6
    // becomes "+1 more".
    EXPECT_EQ(notes(R"({"timestamp":10000,"body":"pids pid123 kill -9 4242, ppid=77 pid: 88 pid 0 pid 4194305 pid 5 pid 6 kill 4242"})"),
              (std::vector<std::string>{"pids here: 4242 live, 77 reused, 88 live?, 5 gone, +1 more"}));
    EXPECT_EQ(normalise_issue_id(" ##7 "), "0007");
    EXPECT_EQ(normalise_issue_id("12345"), "12345");
}

TEST(LetterNotes, BranchVerdictsRunGitOncePerBranch) {
    test::TempDir repo;
    // Passes an identity on each call, so commits work on a machine with no git settings.
    // ASSERT_EQ needs a function that returns void, as this lambda does, and leaves just the
    // lambda on failure.
    auto git = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/git", "-C", repo.path().string(), "-c", "user.name=t", "-c", "user.email=t@x"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(test::run_process(argv).exit_code, 0) << args[0];
    };
    git({"init", "-q", "-b", "main"});
    git({"commit", "-q", "--allow-empty", "-m", "base"});
    // Writes the remote-tracking ref by hand, so no remote is needed. It has to be moved again
    // after the later commits on main, or the verdict would compare against the old base.
    git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    git({"checkout", "-q", "-b", "feat"});
    git({"commit", "-q", "--allow-empty", "-m", "one"});
    git({"commit", "-q", "--allow-empty", "-m", "two"});
    git({"checkout", "-q", "main"});
    git({"commit", "-q", "--allow-empty", "-m", "zero"});
    git({"commit", "-q", "--allow-empty", "-m", "one"});  // the same subject as feat's first, another commit
    git({"update-ref", "refs/remotes/origin/main", "HEAD"});

    ListingContext ctx;
    ctx.cwd = repo.path();
    static const GitHeadSnapshot none;
    ctx.snapshot = []() -> const GitHeadSnapshot& { return none; };
    const Json letter = test::J(R"({"body":"<merge-request branch=\"feat\" to=\"main\">"})");
    // Of feat's two commits, "one" counts as landed because origin/main has a commit with the same
    // subject. That leaves "two", hence 1 of 2.
    EXPECT_EQ(letter_notes(letter, ctx), (std::vector<std::string>{"1/2 unlanded"}));
    const size_t runs = ctx.git_runs;
    EXPECT_EQ(runs, 3u);
    // The second call must be answered from what ctx kept. With many letters about one branch, git
    // would otherwise run three times for each.
    EXPECT_EQ(letter_notes(letter, ctx), (std::vector<std::string>{"1/2 unlanded"}));
    EXPECT_EQ(ctx.git_runs, runs);
    EXPECT_EQ(branch_landed_verdict("main", ctx), "all landed");
    // A branch that does not exist gives no verdict, which differs from "all landed".
    EXPECT_EQ(branch_landed_verdict("nope", ctx), std::nullopt);
    // A name that begins with "-" is never handed to git; one standing after the tag's ">" is not read.
    const size_t before = ctx.git_runs;
    EXPECT_TRUE(letter_notes(test::J(R"({"body":"<merge-request branch=\"--output=x\">"})"), ctx).empty());
    EXPECT_TRUE(letter_notes(test::J(R"({"body":"<merge-request to=\"main\"> branch=\"feat\""})"), ctx).empty());
    EXPECT_EQ(ctx.git_runs, before);
    EXPECT_FALSE(std::filesystem::exists(repo / "x"));
}

TEST(LetterNotes, ProcessProbe) {
    const plat::ProcessProbe me = plat::process_probe(::getpid());
    EXPECT_TRUE(me.exists);
    ASSERT_TRUE(me.started_unix_s);
    // The bounds check the unit as well as the value: milliseconds would exceed the present time,
    // and a time counted from boot would fall far below the last hour.
    EXPECT_LE(*me.started_unix_s, static_cast<uint64_t>(::time(nullptr)));
    EXPECT_GT(*me.started_unix_s, static_cast<uint64_t>(::time(nullptr)) - 3600);
    // Ids that belong to no process give exists false and not an error, so a caller may probe a
    // number without checking its range first.
    EXPECT_FALSE(plat::process_probe(4'194'305).exists);
    EXPECT_FALSE(plat::process_probe(0).exists);
}

}  // namespace
}  // namespace tarn::client
