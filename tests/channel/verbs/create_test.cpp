// The flag readers `create` shares with the guardian and limits verbs, and the parts of `show` that
// read a compiled policy and the held calls: the cases where the arming rule or a bound could go
// the wrong way without the command line saying so.
#include <gtest/gtest.h>

#include "channel/verbs/create.hpp"
#include "channel/verbs/listing.hpp"
#include "channel/verbs/ops.hpp"
#include "channel/verbs/settings.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

using test::J;

// The flag readers write into the record they are given, so each scenario starts from a new one to
// keep earlier writes out.
Json fresh() { return chan_new_record("door", "", "S1", 1); }

TEST(ChanCreate, GuardianFlagsArmAsTheOwnerMeant) {
    struct Case {
        FlagMap flags;
        bool armed;
        const char* contract;
    };
    // Switches such as `off` carry an empty value, so their presence is what counts. The third row
    // gives `on` and `no-guardian` together to fix which of them wins.
    const Case cases[] = {
        {{{"contract", "only sums"}}, true, "only sums"},                 // a first contract arms
        {{{"contract", "only sums"}, {"off", ""}}, false, "only sums"},   // stored disarmed
        {{{"contract", "only sums"}, {"on", ""}, {"no-guardian", ""}}, false, "only sums"},  // off wins
        {{{"guardian", ""}, {"contract", "x"}}, true, "x"},
        {{{"no-compile", ""}}, false, nullptr},
    };
    for (const Case& c : cases) {
        Json r = fresh();
        ASSERT_TRUE(chancli_guardian_flags(r, c.flags));
        EXPECT_EQ(chan_guardian_armed(r), c.armed) << r.dump();
        // A null `contract` marks the row that supplies no text. There only the armed state is
        // checked, since there is no stored string to compare with.
        if (c.contract) { EXPECT_EQ(r["guardian"]["contract"], c.contract); }
    }

    // A channel disarmed on purpose stays disarmed when only its text changes; --on re-arms the stored text.
    Json r = fresh();
    // The last argument stores the text disarmed. That makes the next call differ from the first
    // table row: the same lone `contract` flag arms a record without a contract but leaves this
    // one off.
    chan_set_guardian_contract(r, "old", false);
    ASSERT_TRUE(chancli_guardian_flags(r, {{"contract", "new"}}));
    EXPECT_FALSE(chan_guardian_armed(r));
    ASSERT_TRUE(chancli_guardian_flags(r, {{"on", ""}}));
    EXPECT_TRUE(chan_guardian_armed(r));
    // Re-arming picks up the text from the previous call, so the edit made while disarmed was
    // kept.
    EXPECT_EQ(r["guardian"]["contract"], "new");

    // Assigning inside the argument resets `r` and passes that same record on. Without the reset,
    // the contract stored above could satisfy `--guardian` and no error would come back.
    EXPECT_EQ(chancli_guardian_flags(r = fresh(), {{"guardian", ""}}).error().message,
              "--guardian needs --contract <text> or --contract-file <path>");
    // Two spaces count as empty, yet the message differs from the one for a missing flag, so the
    // owner learns that the text was given but blank.
    EXPECT_EQ(chancli_guardian_flags(r = fresh(), {{"contract", "  "}, {"guardian", ""}}).error().message,
              "--contract is empty — a guardian with no contract has nothing to enforce");

    // Pinning and unpinning together pins: the service flag ends the step.
    r = fresh();
    ASSERT_TRUE(chancli_guardian_flags(r, {{"guardian-service", "https://g.example"},
                                           {"guardian-auth", "secret://gk"},
                                           {"guardian-timeout", "2500"},
                                           {"no-guardian-service", ""}}));
    // The timeout arrives as the text `2500` and is stored as a number under `timeout_ms`, next to
    // the url and auth in one service object.
    EXPECT_EQ(r["guardian"]["service"], J(R"({"url":"https://g.example","auth":"secret://gk","timeout_ms":2500})"));
    // Given alone, the same flag removes the whole service object, including its auth and timeout.
    ASSERT_TRUE(chancli_guardian_flags(r, {{"no-guardian-service", ""}}));
    EXPECT_FALSE(r["guardian"].contains("service"));
}

TEST(ChanCreate, LimitsFlags) {
    Json r = fresh();
    // A copy of the whole record, so that a stray write to any field shows up, not just one to the
    // limits.
    const Json before = r;
    // Blank values are no request at all, even on a channel without receivers.
    ASSERT_TRUE(chancli_workspace_after_flag(r, {{"max-sessions", "  "}, {"workspace-after", " "}}, false));
    EXPECT_EQ(r, before);

    struct Case { FlagMap flags; const char* error; };
    // Three kinds of refusal: text that is not a number, a number outside the range (zero), and a
    // word in the wrong case, since `Kept` is not folded to `kept`. The expected strings are
    // prefixes, so a message may go on after them.
    const Case refused[] = {
        {{{"max-sessions-total", "x1"}}, "--max-sessions-total must be a whole number greater than zero, got `x1`"},
        {{{"idle-minutes", "0"}}, "--idle-minutes must be greater than zero."},
        {{{"workspace-after", "Kept"}}, "--workspace-after must be deleted|kept — got `Kept`. Nothing was created."},
    };
    // Passing true here, unlike the blank-value call above, leaves the flag value as the reason
    // for each refusal.
    for (const Case& c : refused) {
        auto e = chancli_workspace_after_flag(r, c.flags, true);
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().message.starts_with(c.error)) << e.error().message;
    }
    // The padded ` 4 ` is trimmed and stored as the number 4. The session limit goes under
    // `limits`, while `workspace_after` sits at the top level of the record.
    ASSERT_TRUE(chancli_workspace_after_flag(r, {{"max-sessions", " 4 "}, {"workspace-after", "kept"}}, true));
    EXPECT_EQ(r["limits"]["max_sessions"], 4);
    EXPECT_EQ(r["workspace_after"], "kept");
}

TEST(ChanShow, CoverageAndHeldCalls) {
    Json r = fresh();
    chan_set_guardian_contract(r, "only sums\nnever names", true);
    r["guardian"]["policy"] = J(R"({"unmentioned":"deny","questions":[{"key":"q1"}]})");
    // Copying the hash marks the policy as compiled from the current text. Coverage is reported
    // only while the two match.
    r["guardian"]["policy_for"] = r["guardian"]["contract_hash"];
    // Two held calls with different channel ids and phases. Only the first carries the id set
    // below, so the second must be left out of the count and the list.
    const std::vector<Json> held = {
        J(R"({"reviewId":"c.k1.post","channelId":"ID","phase":"post","heldMs":1000})"),
        J(R"({"reviewId":"c.k2.pre","channelId":"other","phase":"pre","heldMs":1000})"),
    };
    r["id"] = "ID";
    // The clock is 61'000 and the call was held at 1000, so it has waited 60'000 ms, which prints
    // as 1m.
    std::string text = chancli_show_text(r, "", held, 61'000);
    EXPECT_NE(text.find("sandbox   REQUIRED — this channel is guarded, so its session runs contained or not at all\n"),
              std::string::npos);
    EXPECT_NE(text.find("coverage  anything this contract does not mention is REFUSED\n"
                        "          it answers only what its 1 question covers; every other message is denied before "
                        "any agent sees it\n"),
              std::string::npos);
    // The `post` phase reads as an outbound reply, and the total of 1 shows that the other
    // channel's call was filtered out before counting.
    EXPECT_NE(text.find("held      ⚠ 1 waiting on a second party:\n          · c.k1.post  (outbound reply, waiting 1m)\n"),
              std::string::npos);
    // Each line of a multi-line contract gets its own bar, so the text cannot run into the fields
    // around it.
    EXPECT_NE(text.find("contract  |\n          | only sums\n          | never names\n"), std::string::npos);

    // A contract edited after its compile has no coverage to report.
    chan_set_guardian_contract(r, "changed", true);
    text = chancli_show_text(r, "", {}, 0);
    EXPECT_EQ(text.find("coverage"), std::string::npos);
    // The guardian line remains when coverage goes, so an edited contract does not look like a
    // channel without a guardian.
    EXPECT_NE(text.find("guardian  guarded but NOT in force"), std::string::npos);
}

TEST(ChanSettings, SandboxLinesAndNetwork) {
    // The empty second mount still gets a line, with a question mark for each absent path, so a
    // malformed entry stays visible. Mounts keep their stored order, between the network and
    // caller lines.
    EXPECT_EQ(chancli_sandbox_lines(J(R"({"image":"i@sha256:x","network":"none","callerMayChooseImage":true,
                                          "mounts":[{"host":"/d","container":"/app/input/data"},{}]})")),
              (std::vector<std::string>{"image    i@sha256:x",
                                        "network  none  — no network at all; an agent that needs a model cannot run",
                                        "data     /d → /app/input/data (read-only)", "data     ? → ? (read-only)",
                                        "caller   MAY name their own image (must be pinned by digest)"}));
    // An empty setting has a meaning of its own, model access only, while `bridge` is refused
    // instead of being shown as it stands.
    EXPECT_EQ(chancli_sandbox_network("").value(), "model access only");
    EXPECT_EQ(chancli_sandbox_network("none").value(), "no network");
    EXPECT_FALSE(chancli_sandbox_network("bridge"));
}

}  // namespace
}  // namespace tarn::channel
