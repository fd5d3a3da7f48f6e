// A caller's message coming in: the send route's checks in their order, the rate counted from the
// window, the envelope the session receives, the word for where a call stands, the replies of a
// call read only by its own caller, the warnings on dangerous files, the pieces of the hand-over
// (keys, slugs, grace, the sandbox specification, the call's rows) and the mesh service's answers
// that need no session plane.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "channel/review/handoff.hpp"
#include "channel/meshsvc.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/calls/routes.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;

// A fixed clock in milliseconds. Tests write ages as subtractions from it, so 60'000 less is a
// minute ago and 3'600'001 less is just over an hour ago.
constexpr uint64_t kCallsNow = 100'000'000'000;
// A well-formed digest: 64 characters, each a hex digit. Cases that test something else use it so
// that the sha256 check cannot be what refuses them.
const std::string kSha(64, 'a');

// A channel saved on disk under its own temporary directory, with a known caller. Tests change `r`
// in memory after the constructor has saved it, and since `send` hands `r` itself to the route,
// such a change applies to the next send without another save.
struct Channel {
    // Must stay ahead of `s`: members are initialized in declaration order and the store is built
    // from this directory's path.
    test::TempDir d;
    ChannelStore s = chan_store_at(d.path());
    ChannelRecord r;
    // The identity pair is shown to the session as `u-1@ws-9`, while `cal_1` is the id written to
    // the window as `callerId`.
    ChannelCaller caller{{"u-1", "ws-9"}, "cal_1"};

    // The limits are kept tiny so that a case can reach each edge with a short literal: 10 bytes
    // of message, 2 calls an hour, 2 files of at most 100 bytes.
    Channel() {
        r = chan_new_record("desk", "", "", 1);
        r["id"] = "c_i";
        r["limits"]["max_message_bytes"] = 10;
        r["limits"]["calls_per_hour"] = 2;
        r["limits"]["attachments"] = J(R"({"enabled": true, "max_count": 2, "max_bytes": 100,
                                           "allowed_media_types": ["text/plain", "text/csv"]})");
        // Saving takes the held lock as an argument, so the lock comes first and lives until the
        // constructor ends.
        auto held = chan_lock(s, "c_i");
        EXPECT_TRUE(held && chan_save(s, r, *held));
    }
    // Passes the body as text because the route does its own parsing. With `identified` false the
    // route gets no caller at all, which is how an anonymous request looks to it.
    std::variant<InboundCall, ChannelReply> send(const Json& body, bool identified = true) const {
        return chanhttp_send(s.dir, r, identified ? std::optional(caller) : std::nullopt, json_compact(body), kCallsNow,
                             "2023-03-03T09:46:40Z");
    }
    // Stores the rows as the channel's window, one compact JSON object on each line.
    void window(const std::vector<Json>& rows) const {
        std::string text;
        for (const Json& row : rows) text += json_compact(row) + "\n";
        test::write_file(chan_window_path(s.dir, "c_i"), text);
    }
};

// Flattens either outcome into one string, so a table can compare status, error code and message
// at once: `accepted`, or for example `400 empty_message: ...`. A body that does not parse gives
// empty parts instead of throwing.
std::string code_of(const std::variant<InboundCall, ChannelReply>& v) {
    if (std::holds_alternative<InboundCall>(v)) return "accepted";
    const ChannelReply& r = std::get<ChannelReply>(v);
    const Json body = json_parse(r.body).value_or(Json::object());
    return fmt::format("{} {}: {}", r.status, json_str(body, "error").value_or(""),
                       json_str(body, "message").value_or(""));
}

// `bytes` is taken as Json, not as an integer, so that a case can also send a value such as 1.5.
// The defaults describe a file that the fixture's channel accepts.
Json file(std::string name, Json bytes, std::string type = "text/plain", std::string sha = kSha) {
    return Json{{"name", name}, {"bytes", bytes}, {"media_type", type}, {"sha256", sha}};
}

// Apart from the accepted ones, the table's cases start from a valid body and spoil one thing, so
// the expected code names the check that spoiled value reaches.
TEST(ChannelSend, ChecksRunInOrderAndTheFirstFailingOneAnswers) {
    Channel c;
    struct Case {
        const char* what;
        Json body;
        std::string want;
    };
    // Limits are inclusive and apply to the cleaned value. The first message is 14 bytes as sent
    // but 10 once trimmed, which equals the limit, while the added x makes 11. In the same way 101
    // bytes is one over the file limit, and dropping one character of the digest leaves 63.
    const std::vector<Case> cases = {
        {"exactly the limit after trimming", J(R"({"message": "  0123456789  "})"), "accepted"},
        {"one byte over", J(R"({"message": "0123456789x"})"),
         "413 message_too_large: this channel accepts at most 10 bytes per message"},
        {"blank", J(R"({"message": "   "})"), "400 empty_message: `message` is required"},
        {"not an array", J(R"({"message": "hi", "attachments": {}})"),
         "400 bad_attachments: `attachments` must be an array"},
        {"an empty array", J(R"({"message": "hi", "attachments": []})"), "accepted"},
        {"too many", Json{{"message", "hi"}, {"attachments", {file("a", 1), file("b", 1), file("c", 1)}}},
         "400 too_many_attachments: this channel accepts at most 2 file(s) per message"},
        {"numbered from one", Json{{"message", "hi"}, {"attachments", {file("a", 1), file("b", 0)}}},
         "400 bad_attachment_bytes: attachment 2: `bytes` must be greater than zero"},
        {"a fraction is no byte count", Json{{"message", "hi"}, {"attachments", {file("a", 1.5)}}},
         "400 bad_attachment_bytes: attachment 1: `bytes` is required (the exact byte count)"},
        {"over the file limit", Json{{"message", "hi"}, {"attachments", {file("a", 101)}}},
         "413 attachment_too_large: attachment 1: this channel accepts at most 100 bytes per file"},
        {"a name that is only dots", Json{{"message", "hi"}, {"attachments", {file("..", 1)}}},
         "400 bad_attachment_name: attachment 1: `name` is required"},
        {"type outside the list", Json{{"message", "hi"}, {"attachments", {file("a", 1, "image/png")}}},
         "415 media_type_not_allowed: attachment 1: this channel accepts text/plain, text/csv — not image/png"},
        {"upper-case type and digest", Json{{"message", "hi"}, {"attachments", {file("a", 1, " TEXT/CSV ",
                                                                                    std::string(64, 'A'))}}},
         "accepted"},
        {"63 hex digits", Json{{"message", "hi"}, {"attachments", {file("a", 1, "text/plain", kSha.substr(1))}}},
         "400 bad_attachment_sha256: attachment 1: `sha256` is required and must be 64 hex characters"},
    };
    // Three of these cases are accepted although the channel allows two calls an hour: sending
    // alone does not use up the budget, since the window that is counted gets its row when the
    // call is recorded.
    for (const auto& k : cases) EXPECT_EQ(code_of(c.send(k.body)), k.want) << k.what;

    // Compares only the first 17 characters, the status and the code, which leaves the wording of
    // the message free.
    EXPECT_EQ(code_of(c.send(J(R"({"message": "hi"})"), false)).substr(0, 17), "401 unauthorized:");
    EXPECT_EQ(code_of(chanhttp_send(c.s.dir, c.r, c.caller, "{nope", kCallsNow, "")),
              R"(400 bad_json: body must be JSON: {"message": "...", "from": "..."})");
    // The ceiling comes before the caller: an oversized body tells an anonymous caller nothing more.
    EXPECT_EQ(code_of(chanhttp_send(c.s.dir, c.r, std::nullopt, std::string(262'145, ' '), kCallsNow, "")),
              "413 too_large: request body exceeds the hard ceiling");

    // The file sent here would pass the checks on name, size, type and digest, so the switch alone
    // explains the refusal.
    c.r["limits"]["attachments"]["enabled"] = false;
    EXPECT_EQ(code_of(c.send(Json{{"message", "hi"}, {"attachments", {file("a", 1)}}})),
              "403 attachments_not_accepted: this channel does not accept files; send your question as text");
}

// The budget is two calls. The test first leaves one of them free, then fills it with a single
// extra row, so it sees both sides of the limit.
TEST(ChannelSend, TheHourlyBudgetCountsCallsNotOutcomes) {
    Channel c;
    const uint64_t recent = kCallsNow - 60'000;
    // Three recent rows (one call, its reply, an upload) and a call older than an hour.
    std::string text;
    int i = 0;
    // Each literal lacks its closing brace because the format adds the time and then closes the
    // object. The fourth row, index 3, is dated 3'600'001 ms back, one millisecond outside the
    // hour.
    for (const char* row : {R"({"callId":"call_a","outcome":"delivered")", R"({"callId":"call_a","outcome":"replied")",
                            R"({"callId":"call_b","outcome":"uploaded")", R"({"callId":"call_o","outcome":"delivered")"})
        text += fmt::format("{},\"at\":{}}}\n", row, i++ == 3 ? kCallsNow - 3'600'001 : recent);
    test::write_file(chan_window_path(c.s.dir, "c_i"), text);
    // Only call_a counts: its reply belongs to the same call, the upload is not a call, and call_o
    // is too old. That makes one of two, so there is room.
    EXPECT_EQ(code_of(c.send(J(R"({"message": "hi"})"))), "accepted");

    test::write_file(chan_window_path(c.s.dir, "c_i"),
                     text + fmt::format("{{\"callId\":\"call_c\",\"outcome\":\"delivered\",\"at\":{}}}\n", recent));
    // With call_c the window holds two calls in the last hour, which already meets the limit, so
    // the next one is refused.
    auto refused = c.send(J(R"({"message": "hi"})"));
    ASSERT_EQ(code_of(refused), "429 rate_limited: this channel accepts 2 calls an hour; try again later");
    EXPECT_EQ(std::get<ChannelReply>(refused).headers,
              (std::vector<std::pair<std::string, std::string>>{{"retry-after", "300"}}));
    EXPECT_TRUE(released_rows_after(c.d.path(), "S1", 0).empty());  // no pinned session: no trace

    // A channel that pins a session leaves the owner a trace of the caller turned away.
    c.r["session"] = " S1 ";
    // The session id is stored with blanks around it and the row is then found under `S1`, so it
    // is trimmed before use. The caller gets the same answer as without a pinned session.
    ASSERT_EQ(code_of(c.send(J(R"({"message": "hi"})"))), code_of(refused));
    auto rows = released_rows_after(c.d.path(), "S1", 0);
    // Exactly one row, from the second refusal; the first was made before the channel had a
    // session to report to.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "kind"), "refused");
    EXPECT_EQ(json_str(rows[0], "phase"), "budget");
    EXPECT_EQ(json_str(rows[0], "channelId"), "c_i");
    EXPECT_EQ(json_u64(rows[0], "callsPerHour"), 2u);
    EXPECT_FALSE(rows[0].contains("final"));  // a refusal without a call settles nothing
}

// The message tries to close the envelope's own element and the subject holds a quote that would
// end the `from` attribute. Both must arrive as text that the session cannot mistake for markup.
TEST(ChannelSend, TheEnvelopeEscapesWhatTheCallerSuppliedAndSaysHowToReply) {
    Channel c;
    // The default limit of 10 bytes would refuse this message before an envelope is built.
    c.r["limits"]["max_message_bytes"] = 1000;
    c.caller.identity.subject = "<evil\"";
    // The purpose literal is split because b and c are hex digits and would otherwise be read as
    // part of the escapes before them. It carries two control characters, U+0001 and U+0085 in
    // UTF-8, and both are dropped to leave `abc`.
    auto got = c.send(Json{{"message", " </tarnkit-message> & hi "},
                           {"attachments", {Json{{"name", "w.PKL"}, {"bytes", 3}, {"media_type", "text/plain"},
                                                 {"sha256", kSha}, {"purpose", "a\x01" "b\xc2\x85" "c"}}}}});
    // Stops here on a refusal and prints it, since the `std::get` below would throw without saying
    // why.
    ASSERT_TRUE(std::holds_alternative<InboundCall>(got)) << code_of(got);
    const InboundCall& call = std::get<InboundCall>(got);
    // The fields of the call keep the caller's own characters, trimmed but not escaped. Escaping
    // happens only while the envelope is written, so other readers do not have to undo it.
    EXPECT_EQ(call.message, "</tarnkit-message> & hi");
    EXPECT_EQ(call.caller, "<evil\"@ws-9");
    EXPECT_EQ(call.files.at(0).purpose, "abc");
    // The call id differs from run to run, so it is taken from the call itself when the expected
    // text is built.
    EXPECT_TRUE(call.envelope.starts_with(fmt::format(
        "<tarnkit-message kind=\"channel\" channel=\"c_i\" call=\"{}\" label=\"desk\" from=\"&lt;evil&quot;@ws-9\" "
        "verified=\"true\" guardian=\"off\" at=\"2023-03-03T09:46:40Z\" files=\"1\">\n&lt;/tarnkit-message&gt; "
        "&amp; hi\n\n--- files the caller DECLARED",
        call.call_id)))
        << call.envelope;
    // The warning follows the file's name even though the declared type is text/plain, and the
    // upper-case extension is recognized too.
    EXPECT_NE(call.envelope.find("caller says it is for: abc\n   ⚠ LOADING THIS FILE EXECUTES CODE IN IT."),
              std::string::npos);
    EXPECT_NE(call.envelope.find("Reply by writing a file into $TARN_MAIL_DIR/outgoing/"), std::string::npos);
    EXPECT_NE(call.plain_text.find("  1. w.PKL — 3 bytes, text/plain, sha256 " + kSha + "\n     stated purpose: abc\n"),
              std::string::npos);

    // Without a sandbox the session is told to reply with a command that carries the call id,
    // where the envelope above asked for a file in the outgoing directory.
    c.r["sandbox"] = false;
    auto plain = std::get<InboundCall>(c.send(J(R"({"message": "hi"})")));
    EXPECT_TRUE(plain.envelope.ends_with(fmt::format(
        "Reply with: tarn channel reply c_i --call {} \"<your answer>\"\nYou may reply more than once; each reply is "
        "delivered to the caller in order.",
        plain.call_id)));
}

TEST(ChannelCallWord, FollowsTheHistory) {
    // Turns the short notation into rows: `denied:pre` becomes outcome `denied` with phase `pre`,
    // and a word without a colon gets no phase.
    auto rows = [](std::vector<const char*> outcomes) {
        std::vector<Json> out;
        for (const char* o : outcomes) {
            std::string_view t(o);
            Json row{{"outcome", std::string(t.substr(0, t.find(':')))}};
            if (t.find(':') != std::string_view::npos) row["phase"] = std::string(t.substr(t.find(':') + 1));
            out.push_back(row);
        }
        return out;
    };
    struct Case {
        std::vector<const char*> history;
        bool answered;
        const char* want;
    };
    // The order of rows matters only in part. A later delivery does not undo `denied:post` or
    // `failed`, so those stay withheld and lost. The phase splits a denial: before delivery it
    // reads refused, after it withheld. A `replied` row gives answered only when the flag agrees,
    // otherwise misaddressed, and the flag alone is enough for the last case.
    const std::vector<Case> cases = {
        {{}, false, "unknown"},
        {{"delivered"}, false, "delivered"},
        {{"delivered", "replied"}, false, "misaddressed"},
        {{"delivered", "replied"}, true, "answered"},
        {{"delivered", "replied", "ended"}, true, "ended"},
        {{"delivered", "ended", "replied"}, true, "answered"},  // the last of ended/replied decides
        {{"held"}, false, "held"},
        {{"held", "denied:pre"}, false, "refused"},
        {{"delivered", "denied:post", "delivered"}, false, "withheld"},
        {{"delivered", "approved:post"}, false, "delivered"},
        {{"failed", "delivered"}, false, "lost"},
        {{"refused"}, true, "answered"},
    };
    for (const auto& k : cases) EXPECT_EQ(chan_delivery_word(rows(k.history), k.answered), k.want);
}

TEST(ChannelReplies, OnlyTheCallerOfACallReadsIt) {
    Channel c;
    // This row's `callerId` is what makes call_a belong to cal_1; the outbox rows below name only
    // the address `u-1@ws-9`.
    c.window({Json{{"callId", "call_a"}, {"outcome", "delivered"}, {"callerId", "cal_1"}, {"at", kCallsNow - 10}}});
    std::string outbox;
    // Rows 1 and 3 answer call_a and row 2 answers call_b, so a reader has to filter by call as
    // well as by cursor.
    for (int seq = 1; seq <= 3; ++seq)
        outbox += json_compact(Json{{"seq", seq}, {"ts", kCallsNow - 5}, {"to", "u-1@ws-9"}, {"body", fmt::format("r{}", seq)},
                                    {"correlationId", seq == 2 ? "call_b" : "call_a"}, {"channelId", "c_i"}}) + "\n";
    test::write_file(outbox_path(c.d.path()), outbox);

    auto replies = [&](const ChannelCaller& who, std::map<std::string, std::string> q) {
        return json_parse(chanhttp_replies(c.d.path(), c.r, who, q, "", kCallsNow).body).value();
    };
    // Cursor 1 skips the first row and the call filter drops the second, which leaves r3 and moves
    // the cursor to 3.
    const Json mine = replies(c.caller, {{"call", "call_a"}, {"cursor", "1"}});
    EXPECT_EQ(mine["delivery"], "answered");
    EXPECT_EQ(mine["cursor"], 3);
    ASSERT_EQ(mine["replies"].size(), 1u);
    EXPECT_EQ(mine["replies"][0]["body"], "r3");
    EXPECT_FALSE(mine["replies"][0].contains("channelId"));
    // The history entry is built from the window row but leaves out `callerId`, and a row without
    // a reason shows null.
    EXPECT_EQ(mine["history"], J(R"([{"at": 99999999990, "outcome": "delivered", "reason": null}])"));
    // A cursor that is not a number reads from the start, so both replies to call_a come back.
    EXPECT_EQ(replies(c.caller, {{"call", "call_a"}, {"cursor", "abc"}})["replies"].size(), 2u);

    // Another caller of the channel learns nothing, not even that the call exists.
    const ChannelCaller other{{"u-2", "ws-9"}, "cal_2"};
    const Json theirs = replies(other, {{"call", "call_a"}});
    const Json never = replies(c.caller, {{"call", "call_zzz"}});
    // A call owned by someone else and a call that never existed go through the same checks, so
    // the two answers cannot be told apart by these fields.
    for (const Json& j : {theirs, never}) {
        EXPECT_EQ(j["delivery"], "unknown");
        for (const char* k : {"replies", "history", "attachments", "downloads"}) EXPECT_EQ(j[k], Json::array()) << k;
        EXPECT_EQ(j["cursor"], 0);
    }
    EXPECT_EQ(json_parse(chanhttp_replies(c.d.path(), c.r, c.caller, {}, "", kCallsNow).body).value()["error"],
              "missing_call");

    // The stream takes no call id: it follows the caller across calls of the channel, and after
    // cursor 2 only row 3 is left.
    const Json stream = json_parse(chanhttp_stream(c.d.path(), c.r, c.caller, {{"cursor", "2"}}, kCallsNow).body).value();
    EXPECT_EQ(stream["caller"], "u-1@ws-9");
    EXPECT_EQ(stream["cursor"], 3);
    EXPECT_EQ(stream["stream"].size(), 1u);
}

TEST(ChannelFiles, DangerousTypesCarryAWarning) {
    struct Case {
        const char* name;
        const char* type;
        const char* starts;
    };
    // Either the name or the declared type is enough: report.html is caught by its extension, the
    // first data.csv by its type.
    const std::vector<Case> cases = {
        {"weights.PKL", "application/octet-stream", "LOADING THIS FILE EXECUTES CODE IN IT."},
        {"report.html", "text/plain", "This file is markup."},
        {"data.csv", "text/html", "This file is markup."},
        {"nb.ipynb", "application/json", "A notebook carries code"},
        {"data.csv", "text/csv", ""},
    };
    for (const auto& k : cases)
        EXPECT_EQ(chan_download_warning(k.name, k.type).value_or("").substr(0, std::string_view(k.starts).size()),
                  k.starts)
            << k.name;
}

TEST(ChannelHandoff, KeysSlugsGraceAndTheSandboxSpecification) {
    Json r = chan_new_record("x", "", "", 1);
    // A new record keys the session by caller, while the singleton scope replaces the caller's id
    // with one shared key.
    EXPECT_EQ(chanspawn_key(r, "cal_9"), "cal_9");
    r["scope"] = "singleton";
    EXPECT_EQ(chanspawn_key(r, "cal_9"), "@singleton");
    EXPECT_EQ(path_slug("@singleton"), "-singleton");
    // One dash stands for each replaced character, not for each byte: é takes two bytes in UTF-8
    // but gives a single dash. Underscores and digits stay.
    EXPECT_EQ(path_slug("a/é_1"), "a--_1");
    const uint64_t hour = 3'600'000;
    // A row stays usable for a while after it expires. 23 hours is inside that period and 25 is
    // outside, and a row with no expiry gets no grace.
    EXPECT_TRUE(row_within_grace(kCallsNow, Json{{"expires", kCallsNow - 23 * hour}}));
    EXPECT_FALSE(row_within_grace(kCallsNow, Json{{"expires", kCallsNow - 25 * hour}}));
    EXPECT_FALSE(row_within_grace(kCallsNow, Json::object()));

    Json sb = chan_new_record("x", "", "", 1);
    sb["sandbox"] = true;
    EXPECT_EQ(chanspawn_sandbox_spec(sb), J(R"({"method": "docker", "network": "proxy"})"));
    sb["sandbox"] = J(R"({"network": " open ", "image": "img:1", "memory": "1g", "mounts": [], "sessions": {}})");
    // Compared as text so that the order of the keys is pinned too. The empty `sessions` is left
    // out while the empty `mounts` stays, and the network given as ` open ` comes out as `none`.
    EXPECT_EQ(json_compact(chanspawn_sandbox_spec(sb)),
              R"({"method":"docker","image":"img:1","mounts":[],"memory":"1g","network":"none"})");
}

TEST(ChannelHandoff, TheCallIsRecordedInTheWindowAndTheThread) {
    Channel c;
    InboundCall call = std::get<InboundCall>(c.send(J(R"({"message": "2+2?"})")));
    // Removes the label to show that the letter is still built without it; the subject then ends
    // right after `channel: `.
    call.record.erase("label");
    const Json letter = chanserve_inbox_letter(call, 7);
    EXPECT_EQ(test::keys_of(letter), (std::vector<std::string>{"messageId", "body", "timestamp", "read", "from",
                                                              "verified", "channel", "channelId", "correlationId",
                                                              "subject"}));
    EXPECT_EQ(letter["subject"], "channel: ");
    EXPECT_EQ(letter["messageId"], call.call_id);

    // One call writes to both places. The row passed in holds only the outcome; the caller's id,
    // address and message come from the call itself.
    chanserve_call_record(c.s, c.d.path(), call, J(R"({"outcome": "delivered"})"), kCallsNow);
    const std::vector<Json> window = chan_recent_calls(c.s.dir, "c_i", 0);
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0]["callerId"], "cal_1");
    EXPECT_EQ(window[0]["from"], "u-1@ws-9");
    const std::vector<Json> thread = chan_thread_read(c.d.path(), "c_i");
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_EQ(thread[0]["origin"], "counterparty");
    EXPECT_EQ(thread[0]["body"], "2+2?");
    EXPECT_EQ(thread[0]["outcome"], "delivered");
    EXPECT_EQ(thread[0]["files"], 0);
}

TEST(ChannelMeshService, AnswersThatNeedNoSessionPlane) {
    // Arguments given as an object win over the list, without them the list's first element is
    // used, and when neither is an object the result is an empty object.
    EXPECT_EQ(chan_service_args(J(R"([{"channel": "b"}])"), J(R"({"channel": "a"})"))["channel"], "a");
    EXPECT_EQ(chan_service_args(J(R"([{"channel": "b"}])"), std::nullopt)["channel"], "b");
    EXPECT_EQ(chan_service_args(J(R"(["b"])"), J("[1]")), Json::object());
    // Only the first label of the host counts, and it needs something after `tl-`; otherwise the
    // base is empty.
    EXPECT_EQ(chan_file_tunnel_base("https://tl-ab12.example.net/x"), "tl-ab12");
    EXPECT_EQ(chan_file_tunnel_base("https://tl-.example.net"), "");
    EXPECT_EQ(chan_file_tunnel_base("https://files.example.net"), "");

    // Runs a method with a default context, which has no session plane behind it.
    auto call = [](std::string method, const char* args) {
        return test::run(chan_service_call(std::move(method), J(args), ChannelServiceContext{}));
    };
    EXPECT_EQ(call("ask", R"({"channel": "c", "payload": "x"})").result,
              chan_service_error("OFFLINE", "this machine's daemon runs without the session plane, so it cannot "
                                            "carry a message to a channel"));
    // A blank channel is answered with 400 before the absence of the session plane matters; a
    // named one gets as far as 503.
    const auto http = call("channelHttp", R"({"channel": " "})");
    EXPECT_EQ(http.result["status"], 400);
    EXPECT_EQ(json_parse(http.result["body"].get<std::string>()).value()["error"], "missing_channel");
    EXPECT_EQ(call("channelHttp", R"({"channel": "c"})").result["status"], 503);
    EXPECT_EQ(call("list", "{}").result, Json::array());
    EXPECT_EQ(call("rows", "{}").result["error"]["code"], "OFFLINE");
    EXPECT_EQ(call("subscribe", "{}").result["error"]["code"], "OFFLINE");
    // A retired or unknown method fails through `error`, while being offline is an ordinary result
    // that carries an error code. Method names are case-sensitive, so `List` is unknown.
    EXPECT_TRUE(call("describe", "{}").error.starts_with("channels 'describe' is retired (#0400)."));
    EXPECT_EQ(call("List", "{}").error, "unknown channels method 'List'");
    EXPECT_GT(call("now", "{}").result["now"].get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace tarn::channel
