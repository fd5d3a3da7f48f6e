// Route and broadcast without the network: the plane words, when a route commits or refuses, a
// broadcast's ranking, and the proposal and delivery reports in text and JSON.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "workspace/manage/deliver.hpp"

namespace tarn::workspace::deliver_cases {
namespace {

// Checks the steps between choosing a session and reporting what was sent, with rankings and
// deliveries built by hand. A plane word becomes a DeliveryPlane, route_plan turns a ranking and a
// RouteAsk into targets or a refusal, and broadcast_outcome builds a ranking from rows that a
// selector has already picked. The report functions then render a proposal or finished deliveries.
// Expected text is compared whole, so a change in wording, spacing or JSON key order shows up
// here.
constexpr uint64_t kNow = 1'700'000'000'000;

// Builds a ranked candidate on a fixed machine. The label is given ready-made, and the lexical
// fields keep their defaults because these tests supply the score and the confidence themselves.
RankedCandidate cand(std::string id, std::string label, double score, std::vector<RouteReason> reasons = {}) {
    RankedCandidate c;
    c.session_id = std::move(id);
    c.label = std::move(label);
    c.machine = "tarnkit-machine-a";
    c.score = score;
    c.reasons = std::move(reasons);
    return c;
}

// Goes through the real command line parser, so parse_plane sees a flag map shaped as it is for a
// typed command. Without a word the flag is left out altogether, which is how the default, inbox,
// is reached.
FlagMap plane_flag(std::optional<std::string> word) {
    std::vector<std::string> words = {"route", "x"};
    if (word) {
        words.push_back("--plane");
        words.push_back(*word);
    }
    return parse_cli_words(words).flags;
}

TEST(ManageDeliver, PlaneWordsAreComparedAsWritten) {
    const struct {
        std::optional<std::string> word;
        std::optional<DeliveryPlane> plane;
    } cases[] = {
        {std::nullopt, DeliveryPlane::Inbox}, {"inbox", DeliveryPlane::Inbox},   {"mail", DeliveryPlane::Inbox},
        {"chat", DeliveryPlane::Chat},        {"turn", DeliveryPlane::Chat},     {"message", DeliveryPlane::Chat},
        {"backlog", DeliveryPlane::Issue},    {"task", DeliveryPlane::Issue},    {"issue", DeliveryPlane::Issue},
        {"Chat", std::nullopt},  // a capital is not guessed at: the wrong plane costs a turn
    };
    // A row without a plane expects a refusal. The expected message spells out 'Chat', so another
    // refused word in the table would need its own text.
    for (const auto& c : cases) {
        auto got = parse_plane(plane_flag(c.word));
        if (c.plane) {
            ASSERT_TRUE(got) << c.word.value_or("(none)");
            EXPECT_EQ(*got, *c.plane) << *c.word;
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "unknown --plane 'Chat' — one of inbox (default), chat, issue");
        }
    }
}

TEST(ManageDeliver, RouteCommitsOnlyWhenConfidentOrForced) {
    // The scores 3 and 2.9 give the 0.10 gap that the note quotes. The note is supplied here, not
    // computed, and must reappear inside the refusal.
    RouteOutcome ambiguous{{cand("s1", "web:fix · Fix deploy", 3), cand("s2", "Docs", 2.9)},
                           "only 0.10 separates it from Docs — too close to commit", RouteConfidence::Ambiguous};
    // Same ranking and same note, so a different plan for this outcome can come from the
    // confidence alone.
    RouteOutcome strong = ambiguous;
    strong.confidence = RouteConfidence::Strong;
    const RouteOutcome empty{{}, "no candidate sessions", RouteConfidence::NoSignal};
    // Fixes the message, subject and plane, and leaves send and force, the two switches whose
    // combinations the table goes through.
    auto ask = [](bool send, bool force) {
        RouteAsk a;
        a.message = "hi";
        a.subject = "S";
        a.plane = DeliveryPlane::Chat;
        a.send = send;
        a.force = force;
        return a;
    };
    // The refusal quotes the router's name, the outcome's note and the label of the top candidate,
    // so the reader knows whom --force would reach.
    const std::string refusal =
        "router 'heuristic' is ambiguous (only 0.10 separates it from Docs — too close to commit) — refusing to "
        "commit. Re-run with --force to send to web:fix · Fix deploy anyway, or name the session: tarn manage route "
        "--to <session> \"…\"";
    const struct {
        const char* name;
        // A reference, so the outcomes above must outlive the table.
        const RouteOutcome& outcome;
        RouteAsk ask;
        bool deliver;
        // Separate from deliver because not delivering has two forms: a plain proposal has no
        // refusal, while a send that is held back states why. With an empty ranking even send plus
        // force is refused, yet proposing is not.
        std::optional<std::string> refusal;
    } cases[] = {
        {"propose", strong, ask(false, false), false, std::nullopt},
        {"force without send sends nothing", ambiguous, ask(false, true), false, std::nullopt},
        {"strong", strong, ask(true, false), true, std::nullopt},
        {"ambiguous", ambiguous, ask(true, false), false, refusal},
        {"forced", ambiguous, ask(true, true), true, std::nullopt},
        {"nobody", empty, ask(true, true), false, "no session could receive this"},
        {"nobody, proposing", empty, ask(false, false), false, std::nullopt},
    };
    for (const auto& c : cases) {
        const DeliveryPlan plan = route_plan("heuristic", c.outcome, c.ask);
        EXPECT_EQ(plan.deliver, c.deliver) << c.name;
        EXPECT_EQ(plan.refusal, c.refusal) << c.name;
        // A plan that does not deliver must carry no targets at all, so a caller looping over them
        // sends nothing. The checks on the first target are skipped for such rows.
        if (!c.deliver) {
            EXPECT_TRUE(plan.targets.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(plan.targets.size(), 1u) << c.name;  // the top candidate alone, never the runner-up
        const DeliveryTarget& t = plan.targets[0];
        // Ties four fields into one comparison. The session and machine come from the top
        // candidate, the message and plane from the ask.
        EXPECT_EQ(std::tie(t.session_id, t.machine, t.message, t.plane),
                  std::make_tuple(std::string("s1"), std::string("tarnkit-machine-a"), std::string("hi"),
                                  DeliveryPlane::Chat));
        EXPECT_EQ(t.subject, "S");
    }
}

TEST(ManageDeliver, BroadcastRankingNamesTheSelector) {
    SurveyRow a;
    a.session_id = "s1";
    a.title = "Write docs";
    a.handle = "web:docs";
    a.machine = "tarnkit-machine-b";
    a.last_activity_ms = kNow - 60'000;
    // The second row differs in id, in having no handle and in being mid-turn, so the differences
    // in label and stated reason below trace back to those fields.
    SurveyRow b = a;
    b.session_id = "s2";
    b.handle.reset();
    b.working = true;
    const SurveyRow rows[] = {a, b};
    // The rows are passed as already selected. The selector text is only quoted, in the note and
    // in each reason, and any match gives strong confidence because the sender named the set.
    const RouteOutcome got = broadcast_outcome("match:docs", rows, kNow);
    EXPECT_EQ(got.confidence, RouteConfidence::Strong);
    EXPECT_EQ(got.note, "2 session(s) match `match:docs`");
    ASSERT_EQ(got.ranked.size(), 2u);
    // A label is the handle and the title joined by a dot, or the title alone when there is no
    // handle.
    EXPECT_EQ(got.ranked[0].label, "web:docs · Write docs");
    EXPECT_EQ(got.ranked[1].label, "Write docs");
    EXPECT_EQ(got.ranked[1].machine, "tarnkit-machine-b");
    ASSERT_EQ(got.ranked[1].reasons.size(), 1u);
    EXPECT_EQ(got.ranked[1].reasons[0].kind, "selector");
    EXPECT_EQ(got.ranked[1].reasons[0].detail, "matches `match:docs` — working");

    // An empty set gives no-signal, the same confidence the heuristic router gives when it has no
    // candidates.
    const RouteOutcome none = broadcast_outcome("idle", {}, kNow);
    EXPECT_EQ(none.confidence, RouteConfidence::NoSignal);
    EXPECT_EQ(none.note, "0 session(s) match `idle`");
}

TEST(ManageDeliver, ProposalText) {
    // The three candidates cover number and label formatting: 5.456 is shown as 5.46, 2 without
    // decimals, and -0.004 as 0 with no minus sign. The escape byte must be printed as the four
    // characters \x1b so that a title cannot drive the terminal.
    const RouteOutcome outcome{{cand("s1", "Fix deploy script", 5.456,
                                     {{"lexical", "matches \"deploy\" in title", 5}, {"recency", "just now", 0.4}}),
                                cand("s2", "evil\x1b[2Jtitle", 2), cand("s3", "Quiet", -0.004)},
                               "clear winner", RouteConfidence::Strong};
    const std::vector<std::string> failures = {"tarnkit-machine-c: listSessions failed (down)"};
    // Without a blocking reason the text ends with how to send. The padding counts the escaped
    // label: 16 visible characters, then 25 spaces, keep the 2 in line with the other scores.
    EXPECT_EQ(proposal_text("heuristic", outcome, failures, std::nullopt),
              "!! 1 machine(s) did not answer — a better target may exist that was never seen:\n"
              "   ! tarnkit-machine-c: listSessions failed (down)\n"
              "\n"
              "router heuristic · confidence strong — clear winner\n"
              "→ Fix deploy script                     5.46  matches \"deploy\" in title; just now\n"
              "  evil\\x1b[2Jtitle" + std::string(25, ' ') + "2  no stated reason\n"
              "  Quiet                                    0  no stated reason\n"
              "\n"
              "Nothing was sent. Add --send to deliver to the arrowed session, or --to <selector> to pick.\n");
    const RouteOutcome empty{{}, "no candidate sessions", RouteConfidence::NoSignal};
    // A blocking reason replaces the closing hint with NOT SENT, and an empty failure list leaves
    // out the warning at the top.
    EXPECT_EQ(proposal_text("selector:idle", empty, {}, "the selector matched no sessions"),
              "router selector:idle · confidence no-signal — no candidate sessions\n"
              "  (no candidate)\n"
              "\n"
              "NOT SENT: the selector matched no sessions\n");

    // Machine failures appear as warnings and also set incomplete, so a script can tell a partial
    // survey from a full one without reading the text.
    const Json j = proposal_json("heuristic", empty, failures, "no session could receive this");
    EXPECT_EQ(json_compact(j),
              R"J({"mode":"propose","sent":false,"blocked":"no session could receive this","incomplete":true,)J"
              R"J("warnings":["tarnkit-machine-c: listSessions failed (down)"],"decision":{"router":"heuristic",)J"
              R"J("confidence":"no-signal","note":"no candidate sessions","ranked":[]}})J");
}

TEST(ManageDeliver, DeliveryReport) {
    DeliveryTarget t1{"s1", "web:docs · Write docs", "m", "hi", std::nullopt, DeliveryPlane::Inbox};
    DeliveryTarget t2{"s2", "Fix", "m", "hi", std::nullopt, DeliveryPlane::Issue};
    // The newline in the failure detail must be printed as a backslash and an n, which keeps each
    // delivery on one line of the text report.
    const std::vector<Delivery> done = {{t1, true, "message ab12 (delivered)"}, {t2, false, "no such\nsession"}};
    EXPECT_EQ(deliveries_text(done),
              "✓ inbox → web:docs · Write docs (message ab12 (delivered))\n"
              "✗ issue → Fix — no such\\nsession\n"
              "1 sent, 1 failed\n");
    // The ranking is empty on purpose: the sent and failed counts must come from the deliveries,
    // not from the candidates.
    const RouteOutcome outcome{{}, "n", RouteConfidence::Strong};
    const Json j = deliveries_json("selector:x", outcome, {}, done);
    EXPECT_EQ(j["sent"], 1);  // a count here, where a proposal says false
    EXPECT_EQ(j["failed"], 1);
    EXPECT_EQ(json_compact(j["deliveries"][1]),
              R"({"sessionId":"s2","label":"Fix","plane":"issue","ok":false,"detail":"no such\nsession"})");
}

}  // namespace
}  // namespace tarn::workspace::deliver_cases
