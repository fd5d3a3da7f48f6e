// The ghost sweep: the verdict for each combination of agent, holdings, retirement, heartbeat and
// ledger; the letter; and whole passes over a fixture gate registry with a stand-in session world
// (wake order under a ceiling, deferral without a record, suppression on the next pass, and what
// each reply or refusal is logged as).
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "crew/members/ghost.hpp"
#include "support/testing.hpp"

namespace tarn::crew::ghost {
namespace {

namespace fs = std::filesystem;
using K = Heartbeat::Kind;

// Tests the sweep from its parts up to whole passes: first the texts and ranks of holdings, then
// the heartbeat taken from a log's file time, the verdict for hand-made facts, and the letter. The
// later cases run `ghost_pass` on a `Box`, which writes gate registrations and a slot into a
// temporary directory, with a `FakeWorld` that answers for the sessions and keeps each letter. A
// pass reports on stderr, which `Box::pass` captures, so log, letters and ledger files can be
// checked together. Time is a fixed number handed in, so no test waits for a log to grow old.
TEST(GhostSweep, HoldingsTextFingerprintAndRank) {
    struct Case {
        Holdings h;
        std::string text;
        unsigned rank;
    } cases[] = {
        {{}, "nothing", 0},
        {{true, false, false, false}, "a running gate", 1},
        {{true, true, true, true}, "THE BOX ADMISSION TOKEN + an issue claim + a commit fence", 15},
        {{false, false, true, true}, "an issue claim + a commit fence", 6},
    };
    // The four flags are gate, token, issue claim and fence. The ranks fit a sum in which a gate
    // weighs 1 and claim plus fence 6, leaving 8 of the 15 for the token, more than the other
    // three together. In the text the token replaces the plain gate wording, which is why the row
    // with everything set does not mention a running gate.
    for (const auto& c : cases) {
        EXPECT_EQ(holdings_text(c.h), c.text);
        EXPECT_EQ(holding_rank(c.h), c.rank) << c.text;
    }
    // All four flags are spelled out, including the false ones, so any change in what is held
    // gives a different fingerprint.
    EXPECT_EQ(ghost_fingerprint({true, false, true, false}), "ghost:gate=true:token=false:issue=true:fence=false");
}

// Moves the file's times back so that its age is exactly `age` seconds measured from `now_s`. The
// function has to stay void, because a failing ASSERT returns without a value.
void set_age(const fs::path& p, uint64_t now_s, uint64_t age) {
    timeval tv[2] = {{static_cast<time_t>(now_s - age), 0}, {static_cast<time_t>(now_s - age), 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(GhostSweep, HeartbeatFromTheLogsTime) {
    test::TempDir tmp;
    // The same `now` sets the file's age and is passed to the reader, so a second that ticks by in
    // between cannot push the log over the limit.
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    const fs::path log = tmp / "gate.log";
    test::write_file(log, "x");
    // 600 seconds is the last fresh age and 601 the first stale one, so these two calls pin the
    // limit from both sides.
    set_age(log, now, 600);
    EXPECT_EQ(gate_heartbeat(log.string(), now).kind, K::Fresh);
    set_age(log, now, 601);
    auto stale = gate_heartbeat(log.string(), now);
    EXPECT_EQ(stale.kind, K::Stale);
    EXPECT_EQ(stale.age_s, 601u);
    // No log named, a pipe and a missing file all leave the heartbeat unknown, but each gives its
    // own reason, since that text is later printed in the sweep's log.
    EXPECT_EQ(gate_heartbeat("", now).why,
              "the gate's registration names no log file, so its heartbeat cannot be read");
    EXPECT_EQ(gate_heartbeat("<pipe:3>", now).why,
              "the gate's output is a pipe, not a file, so its heartbeat cannot be read");
    EXPECT_EQ(gate_heartbeat((tmp / "gone.log").string(), now).why,
              "the gate's log could not be read, so its heartbeat is unknown");
}

std::string kind_of(const GhostVerdict& v) {
    // The names are looked up by the variant's index, so they must stay in the order of the
    // verdict's alternatives. Adding or moving an alternative there means changing this list too.
    constexpr const char* names[] = {"NotAGhost", "Wake", "Suppressed", "Retired", "DetachedGate", "CannotTell"};
    return names[v.v.index()];
}

TEST(GhostSweep, Classification) {
    // `gate` is the holding that has a heartbeat to judge. `claim` holds only an issue, so it is
    // paired with `none` below and no log is needed to reach a verdict.
    const Holdings gate{true, false, false, false}, claim{false, false, true, false};
    const Heartbeat fresh{K::Fresh, 30, {}}, stale{K::Stale, 700, {}}, unknown{K::Unknown, 0, "why"}, none{};
    using A = AgentAnswer;
    // The rows show which fact wins. An unknown agent ends in CannotTell, and a present agent or
    // empty holdings in NotAGhost. After that an unread retirement stops the decision, and a
    // retired owner wins over a fresh heartbeat. Only then does the heartbeat count: fresh means a
    // detached gate, unknown means CannotTell, stale means Wake. A value in the last field turns
    // that same Wake into Suppressed.
    struct Case {
        GhostFacts f;
        std::string kind;
    } cases[] = {
        {{gate, stale, A::Unknown, false, {}}, "CannotTell"},
        {{gate, stale, A::Present, false, {}}, "NotAGhost"},
        {{{}, none, A::Absent, false, {}}, "NotAGhost"},
        {{gate, stale, A::Absent, std::nullopt, {}}, "CannotTell"},
        {{gate, fresh, A::Absent, true, {}}, "Retired"},
        {{gate, fresh, A::Absent, false, {}}, "DetachedGate"},
        {{gate, unknown, A::Absent, false, {}}, "CannotTell"},
        {{gate, stale, A::Absent, false, {}}, "Wake"},
        {{gate, stale, A::Absent, false, 5000}, "Suppressed"},
        {{claim, none, A::Absent, false, {}}, "Wake"},
        {{claim, none, A::Absent, std::nullopt, {}}, "CannotTell"},
    };
    // The rows carry no names, so the index is printed to show which one failed.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(kind_of(classify_ghost(cases[i].f)), cases[i].kind) << i;

    auto retired = classify_ghost({{true, false, true, true}, fresh, A::Absent, true, {}});
    // The running gate is held here too but is not listed among the things freed. Only the claim
    // and the fence are, and the next check shows that a gate alone frees nothing.
    EXPECT_EQ(std::get<GhostVerdict::Retired>(retired.v).frees, "issue claim (returns to the backlog), commit fence");
    retired = classify_ghost({gate, fresh, A::Absent, true, {}});
    EXPECT_EQ(std::get<GhostVerdict::Retired>(retired.v).frees,
              "nothing — a live gate is left to finish and write its verdict");
}

TEST(GhostSweep, LetterBody) {
    // Holding the token changes the wording, because other gates are waiting behind it. The stale
    // heartbeat adds the sentence with 700s, so the receiver can see the evidence and object to
    // it.
    EXPECT_EQ(ghost_letter_body({true, true, true, false}, {K::Stale, 700, {}}),
              "Your agent process was gone while your gate HOLDS THE BOX ADMISSION TOKEN, so every other gate is "
              "queued behind it; you still hold an issue claim. Its log has not been appended for 700s, which is how "
              "this was concluded — if that is wrong, say so rather than stopping it. Nothing was lost: a gate "
              "verdict is written to ~/.tarn/gate-verdicts/<sha>.json by the run itself, so read it rather than "
              "re-running. Finish or hand off, then release what you hold.");
    // Without a gate there is no heartbeat to quote, so the sentence about the log is left out and
    // the text goes straight on to what was not lost.
    EXPECT_TRUE(ghost_letter_body({false, false, false, true}, {})
                    .starts_with("Your agent process was gone while your commit fence is still armed. Nothing was lost"));
    const Json letter = ghost_letter("s1", 42, "b");
    // Comparing the dumped text also fixes the order of the keys, which is not alphabetical. The
    // message id is built from the session and the timestamp, here `ghost.s1.42`.
    EXPECT_EQ(letter.dump(), R"({"messageId":"ghost.s1.42","body":"b","timestamp":42,"read":false,"from":"ghost-sweep",)"
                             R"("verified":false,"subject":"your session was holding crew state with no agent process",)"
                             R"("urgency":"urgent"})");
}

// Sessions as a test sets them up; every letter sent is kept.
struct FakeWorld final : GhostWorld {
    std::map<std::string, std::string> words;
    std::map<std::string, std::optional<bool>> retired;
    // An empty reply makes `send` fail; any other value is returned as the mailbox's answer.
    std::optional<Json> reply = Json{{"delivery", "queued"}};
    std::vector<std::pair<std::string, Json>> sent;

    boost::asio::awaitable<std::string> agent_word(std::string sid) override {
        // A session the test did not mention has no process, so a gate registered for it is a
        // possible ghost without further setup.
        co_return words.contains(sid) ? words[sid] : std::string("no-process");
    }
    boost::asio::awaitable<std::optional<bool>> archived(std::string sid) override {
        // Three answers are possible: true for retired, false as the default, and no value for a
        // store that could not be read.
        co_return retired.contains(sid) ? retired[sid] : std::optional<bool>(false);
    }
    boost::asio::awaitable<Result<Json>> send(std::string sid, Json args) override {
        // The letter is kept before the reply is chosen, so an attempt that is then refused still
        // shows up in `sent`.
        sent.emplace_back(sid, args);
        if (!reply) co_return fail("mailbox refused");
        co_return *reply;
    }
};

// A registry of gates whose processes are alive and whose launchers are gone.
struct Box {
    test::TempDir tmp;
    GhostPlaces places{tmp / "gates", tmp / "slots", tmp / "gate-cap", {tmp / "ghostwake", 900'000}};
    // Read once for each box. Log ages, registrations and the time of each pass are all reckoned
    // from this value, so they stay consistent however long the test runs.
    uint64_t now_s = static_cast<uint64_t>(::time(nullptr));
    int files = 0;
    Box() {
        fs::create_directories(places.registry);
        fs::create_directories(places.slots);
    }
    // `log_age` 0: no log file named.
    void gate(int pid, const std::string& sid, uint64_t log_age, const std::string& issue = "") {
        std::string log;
        // With no age the name stays empty, and the gate then counts as one whose heartbeat cannot
        // be read.
        if (log_age) {
            const fs::path p = tmp / fmt::format("log{}", files);
            test::write_file(p, "x");
            set_age(p, now_s, log_age);
            log = p.string();
        }
        Json reg{{"pid", pid},     {"launcherPid", 0}, {"session", sid},   {"started", now_s - 900},
                 {"worktree", ""}, {"issue", issue},   {"log", log},       {"phase", "running"}};
        // The counter goes up only here, after the log was named, so a gate's log and registration
        // share a number and the next gate overwrites neither.
        test::write_file(places.registry / fmt::format("r{}.json", files++), reg.dump());
    }
    // Puts a process id into slot 1. The gate registered under the same pid is then the one that
    // holds the token.
    void token(int pid) {
        fs::create_directories(places.slots / "slot-1");
        test::write_file(places.slots / "slot-1" / "pid", fmt::format("{}\n", pid));
    }
    std::string pass(FakeWorld& w, uint64_t later_s = 0) {
        testing::internal::CaptureStderr();
        // The sweep takes milliseconds, so the shift is added in seconds first. A later pass also
        // sees older logs: one aged 700 s is 820 s old after a shift of 120.
        test::run(ghost_pass(w, places, (now_s + later_s) * 1000));
        return testing::internal::GetCapturedStderr();
    }
};

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches would be counted as
    // well.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(GhostSweep, CeilingWakesWorstHolderFirstAndDefersTheRestWithoutRecord) {
    Box box;
    // The test process, its parent and pid 1 are used because these processes are running during
    // the test. The gates are registered from the weakest holder to the strongest, so waking
    // a-token first cannot come from the order of registration.
    box.gate(getpid(), "c-plain", 700);
    box.gate(getppid(), "b-claim", 700, "0007");
    box.gate(1, "a-token", 700);
    box.token(1);
    box.gate(getpid(), "  ", 700);  // names no session: never examined
    FakeWorld w;
    std::string log = box.pass(w);
    ASSERT_EQ(w.sent.size(), 1u) << log;
    EXPECT_EQ(w.sent[0].first, "a-token");
    const Json& msg = w.sent[0].second["message"];
    EXPECT_EQ(msg["from"], "ghost-sweep");
    EXPECT_EQ(msg["urgency"], "urgent");
    EXPECT_NE(msg["body"].get<std::string>().find("Its log has not been appended for 700s"), std::string::npos);
    EXPECT_NE(log.find("[tarnkit:ghost] 3 ghost(s) are wakeable and this box can serve 1 per pass — waking the 1 "
                       "worst-holding now and DEFERRING 2."),
              std::string::npos)
        << log;
    // One ghost is woken and two are deferred. The gate with a blank session is in neither number,
    // which is why the line above speaks of 3 ghosts and not 4.
    EXPECT_EQ(count_of(log, "DEFERRED this pass"), 2u) << log;
    // A queued delivery means the mail was stored, not that an agent took it, so the log must not
    // call it a wake.
    EXPECT_NE(log.find("[tarnkit:ghost] a-token (pid 1): NOT WOKEN — mail stored (delivery queued)"), std::string::npos)
        << log;
    // The queued letter is recorded all the same, and that record keeps the next pass from sending
    // it again. The deferred session gets no record, since one would suppress it before it had
    // ever been written to.
    EXPECT_TRUE(fs::exists(box.places.ledger.dir / "a-token.json"));
    EXPECT_FALSE(fs::exists(box.places.ledger.dir / "b-claim.json"));

    // Next pass: the woken one is suppressed (and says so); the next worst is woken.
    log = box.pass(w, 120);
    // Still two letters in all after the second pass, so a-token got no second one. Being
    // suppressed, it does not use up the single wake, which goes to b-claim and leaves only
    // c-plain deferred.
    ASSERT_EQ(w.sent.size(), 2u) << log;
    EXPECT_EQ(w.sent[1].first, "b-claim");
    EXPECT_NE(log.find("a-token (pid 1): still a ghost holding THE BOX ADMISSION TOKEN — already woken 2m ago, so "
                       "nothing was sent. Suppression is not silence."),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "DEFERRED this pass"), 1u) << log;
}

TEST(GhostSweep, EachOtherVerdictIsLoggedAndNothingIsSent) {
    Box box;
    // Each gate is named after the outcome it should lead to. This log is 300 s old, within the
    // 600 s limit, so the gate still counts as writing although its agent is gone.
    box.gate(getpid(), "detached", 300);
    box.gate(getpid(), "retired", 700, "0009");
    box.gate(getpid(), "present", 700);
    box.gate(getpid(), "unsure", 700);
    box.gate(getpid(), "blind", 0);
    box.gate(getpid(), "store-down", 700);
    FakeWorld w;
    w.retired["retired"] = true;
    // The key is present but has no value, which the fake world passes on as an unreadable store
    // and not as its default of false.
    w.retired["store-down"] = std::nullopt;
    w.words["present"] = "idle";
    w.words["unsure"] = "unknown";
    const std::string pid = std::to_string(getpid());
    const std::string log = box.pass(w);
    EXPECT_TRUE(w.sent.empty()) << log;
    // Each entry is searched for anywhere in the log, so the order in which the sessions are
    // reported does not matter.
    for (const std::string& line : {
             fmt::format("[tarnkit:ghost] detached (pid {}): no agent process, but its gate wrote 300s ago and is "
                         "QUEUED, holding no token — It is compiling NOTHING. Killing it loses nothing in flight —{}only "
                         "its place in the queue, which it has to buy again. This is the detached-gate shape, not an "
                         "abandoned token. Nothing was sent and nothing was changed.\n",
                         pid, std::string(35, ' ')),
             fmt::format("[tarnkit:ghost] retired (pid {}): owner is RETIRED and still holds a running gate + an issue "
                         "claim.",
                         pid),
             std::string("Would free: issue claim (returns to the backlog).\n"),
             fmt::format("[tarnkit:ghost] unsure (pid {}): CANNOT TELL whether its agent answers — no agent-liveness "
                         "answer for the owning session. Holding a running gate. Nothing was changed.\n",
                         pid),
             fmt::format("[tarnkit:ghost] blind (pid {}): CANNOT TELL whether its agent answers — the gate's "
                         "registration names no log file, so its heartbeat cannot be read.",
                         pid),
             fmt::format("[tarnkit:ghost] store-down (pid {}): CANNOT TELL whether its agent answers — the session "
                         "store could not be read, so resumable-vs-retired is unknown.",
                         pid),
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
    // A session whose agent answers is passed over without a line. The check looks for the bare
    // word, so no other message in this pass may contain it either.
    EXPECT_EQ(log.find("present"), std::string::npos) << log;
}

TEST(GhostSweep, RepliesThatAreNotARecovery) {
    struct Case {
        std::optional<Json> reply;
        std::string said;
        bool recorded;
    } cases[] = {
        {std::nullopt, "s (pid {}): COULD NOT WAKE IT (mailbox refused). It is still holding a running gate", false},
        {Json{{"delivery", "delivered"}}, "s (pid {}): WOKE it — an agent took the turn, after holding a running gate "
                                          "with no process.",
         true},
        {Json::object(), "s (pid {}): CANNOT TELL whether it woke — sendInboxMessage returned delivery None,", true},
        {Json{{"delivery", "later"}}, "returned delivery Some(\"later\"), which this build does not know. NOT counted",
         true},
    };
    // Each row gets a fresh box and world, because the ledger record left by one row would
    // otherwise suppress session `s` in the next.
    for (const auto& c : cases) {
        Box box;
        box.gate(getpid(), "s", 700);
        FakeWorld w;
        w.reply = c.reply;
        const std::string log = box.pass(w);
        // `fmt::runtime` is needed because the pattern comes from the table and cannot be checked
        // at compile time. The last row has no placeholder, and the pid passed to it is simply not
        // used.
        EXPECT_NE(log.find(fmt::format(fmt::runtime(c.said), getpid())), std::string::npos) << log;
        // Only the refused send leaves no record, so that ghost can be tried again on the next
        // pass. Replies that are missing or not understood are recorded, since the letter may have
        // arrived.
        EXPECT_EQ(fs::exists(box.places.ledger.dir / "s.json"), c.recorded) << log;
    }
}

}  // namespace
}  // namespace tarn::crew::ghost
