// The roster: invites bind once, the join policy decides for strangers, a blocked caller stays out
// whichever way they come, embed requests are decided row by row, and token checks become an
// identity or the refusal a caller can act on.
#include <gtest/gtest.h>

#include "channel/record.hpp"
#include "channel/roster.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

using test::J;
using Kind = Noted::Kind;

// Writes the policy straight into the record, so these tests do not depend on chan_set_join_policy
// and its checks.
Json record(const char* policy = "anyone") {
    Json r = chan_new_record("door", "", "", 1);
    r["join_policy"] = policy;
    return r;
}

AdmissionMode invite(std::string code) { return {AdmissionMode::Kind::invite, std::move(code)}; }
// These two modes carry no code and differ only in kind. That difference matters under "admitted",
// where a plain token is refused and one of the channel's own workspace is let in.
const AdmissionMode kToken{AdmissionMode::Kind::token, ""};
const AdmissionMode kOwn{AdmissionMode::Kind::own_workspace, ""};

TEST(ChannelRoster, AdmissionTable) {
    // Both policies go through the same steps and must agree until a stranger arrives with the
    // spent code; only there does the policy matter.
    for (const char* policy : {"anyone", "admitted"}) {
        SCOPED_TRACE(policy);
        Json r = record(policy);
        // The plain code is returned to the caller here, while the row keeps only invite_hash. The
        // label is stored without its surrounding blanks.
        const Invite inv = chan_invite_caller(r, " Ann ", 10);
        ASSERT_EQ(r["callers"].size(), 1u);
        EXPECT_EQ(test::keys_of(r["callers"][0]),
                  (std::vector<std::string>{"caller_id", "label", "invite_hash", "invited_at", "blocked"}));
        EXPECT_EQ(r["callers"][0]["label"], "Ann");
        EXPECT_EQ(inv.code.size(), 32u);
        // A blank code must not match, even while an invitation is outstanding.
        EXPECT_FALSE(chan_find_invited_caller(r, "   "));

        // The code, blanks around it, binds the invited row and is spent.
        Noted n = note_caller(r, "ann", "ws-a", invite(" " + inv.code + "\n"), 20);
        EXPECT_EQ(n.kind, Kind::known);
        EXPECT_EQ(n.caller_id, inv.caller_id);
        // The row already existed from the invitation, yet this is the first admission: first
        // marks the moment an account is bound, not the moment a row is created.
        EXPECT_TRUE(n.first);
        // This refers into the callers array, and a later call that appends a row may move the
        // elements. The checks further down index the array again for that reason.
        const Json& row = r["callers"][0];
        // The label chosen by the inviter survives the binding; the caller's account name goes
        // into subject instead.
        EXPECT_EQ(row["label"], "Ann");
        EXPECT_EQ(row["subject"], "ann");
        EXPECT_EQ(row["home_workspace"], "ws-a");
        EXPECT_EQ(row["admitted_at"], 20);
        EXPECT_EQ(row["last_seen_at"], 20);
        // Removing the hash is what spends the code: afterwards no row is left for it to match.
        EXPECT_FALSE(row.contains("invite_hash"));
        EXPECT_TRUE(chan_validate(r).empty()) << chan_problems_text(chan_validate(r));
        EXPECT_FALSE(chan_reinvite_caller(r, inv.caller_id, 21));  // bound callers are never re-invited

        // Seen again: the same row, not a first admission.
        n = note_caller(r, "ann", "ws-a", kToken, 30);
        EXPECT_EQ(n.kind, Kind::known);
        EXPECT_FALSE(n.first);
        EXPECT_EQ(r["callers"][0]["last_seen_at"], 30);

        // The spent code, another account: the policy decides.
        n = note_caller(r, "bob", "ws-b", invite(inv.code), 40);
        // A spent code is not an error in itself. Bob is treated like any stranger: "anyone" gives
        // him a row of his own, "admitted" turns him away.
        if (std::string(policy) == "anyone") {
            EXPECT_EQ(n.kind, Kind::known);
            EXPECT_NE(n.caller_id, inv.caller_id);
            EXPECT_TRUE(n.first);
        } else {
            EXPECT_EQ(n.kind, Kind::not_on_roster);
            EXPECT_EQ(note_caller(r, "eve", "ws-e", kToken, 40).kind, Kind::not_on_roster);
            // Neither bob nor eve left a trace, so refused strangers cannot make the roster grow.
            EXPECT_EQ(r["callers"].size(), 1u);
            // A token of the channel's own workspace binds without an invite.
            EXPECT_EQ(note_caller(r, "own", "ws-o", kOwn, 41).kind, Kind::known);
        }
    }
}

TEST(ChannelRoster, ABlockedCallerStaysOutEitherWay) {
    Json r = record();
    const Invite pending = chan_invite_caller(r, "Cy", 1);
    (void)note_caller(r, "ann", "ws", kToken, 2);
    // Blocks both kinds of row at once: Cy, invited but not yet bound, and ann, already bound
    // through her token.
    for (Json& row : r["callers"]) row["blocked"] = true;
    // A full copy, compared after both refusals, shows that a blocked visit changes nothing:
    // last_seen_at is not moved and Cy's code is not spent.
    const Json before = r;
    Noted n = note_caller(r, "ann", "ws", kToken, 3);
    EXPECT_EQ(n.kind, Kind::blocked);
    n = note_caller(r, "cy", "ws", invite(pending.code), 3);
    EXPECT_EQ(n.kind, Kind::blocked);
    // The code still identifies Cy's row, so the answer is blocked with her id and not
    // not_on_roster.
    EXPECT_EQ(n.caller_id, pending.caller_id);
    EXPECT_EQ(r, before);

    // A re-invite replaces the outstanding hash; the old code then matches nothing.
    auto code = chan_reinvite_caller(r, pending.caller_id, 9);
    ASSERT_TRUE(code);
    EXPECT_FALSE(chan_find_invited_caller(r, pending.code));
    // The new code leads to the same row with invited_at moved from 1 to 9. The blocked mark did
    // not prevent the re-invite.
    EXPECT_EQ((*chan_find_invited_caller(r, *code))["invited_at"], 9);
    // The view replaces the hash by a plain flag: Cy still has an invitation open, while ann bound
    // without one.
    Json view = chan_callers_view(r);
    EXPECT_FALSE(view[0].contains("invite_hash"));
    EXPECT_EQ(view[0]["invited"], true);
    EXPECT_EQ(view[1]["invited"], false);
}

TEST(ChannelRoster, JoinPolicyWords) {
    // Reading is lenient about case, whereas chan_validate accepts only the lower-case spelling in
    // a stored record.
    EXPECT_EQ(chan_join_policy(J(R"({"join_policy":"ADMITTED"})")), "admitted");
    // A value that is not a string falls back to "anyone" and is not treated as an error.
    EXPECT_EQ(chan_join_policy(J(R"({"join_policy":5})")), "anyone");
    Json r = record();
    EXPECT_TRUE(chan_set_join_policy(r, " admitted "));
    EXPECT_EQ(r["join_policy"], "admitted");
    // The word is trimmed before it is checked, so the refusal quotes "all" without the blanks.
    auto refused = chan_set_join_policy(r, " all ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "join policy must be \"anyone\" (anyone holding a Tarnkit account may bind at <url>/join) or "
              "\"admitted\" (only people you invited first), not \"all\"");
}

TEST(ChannelRoster, EmbedRequestsAreDecidedRowByRow) {
    Json r = record();
    // Rows 0 and 2 share a request id to show that one decision reaches both. Row 0 also carries
    // an old decided_by that the decision has to clear.
    r["embed_requests"] = J(R"([{"request_id":"emb_1","subject":"s","workspace":"w","decided_by":"old"},
                                {"request_id":"emb_2","subject":"t","workspace":"v"},
                                {"request_id":"emb_1","subject":"s","workspace":"w"}])");
    // The blank decider stores no name, and it also removes the earlier "old", so a former decider
    // is not credited with this approval.
    EXPECT_TRUE(chan_decide_embed_request(r, "emb_1", EmbedDecision::approved, EmbedLink{"lk", "jc"}, 5, "  ", "cli"));
    for (int i : {0, 2}) {
        EXPECT_EQ(r["embed_requests"][i]["state"], "approved");
        EXPECT_FALSE(r["embed_requests"][i].contains("decided_by"));
        EXPECT_EQ(r["embed_requests"][i]["join_code"], "jc");
    }
    // The base ends in a slash, yet the link has a single one before "j". Full equality also shows
    // that the asker's answer omits subject and the stored join_code member.
    EXPECT_EQ(chan_join_request_state(r["embed_requests"][0], "https://x/"),
              J(R"({"request_id":"emb_1","state":"approved","workspace":"w","join_url":"https://x/j/jc"})"));
    // A denial may follow an approval. It has to take the join_code away, or the denied row would
    // still carry its grant.
    EXPECT_TRUE(chan_decide_embed_request(r, "emb_1", EmbedDecision::denied, std::nullopt, 6, "ann", "rpc"));
    EXPECT_FALSE(r["embed_requests"][0].contains("join_code"));
    EXPECT_EQ(r["embed_requests"][0]["decided_by"], "ann");
    EXPECT_FALSE(chan_decide_embed_request(r, "emb_9", EmbedDecision::denied, std::nullopt, 6, "ann", "rpc"));
    // An approved row without a join_code still reports its state, but offers no link.
    EXPECT_EQ(chan_join_request_state(J(R"({"request_id":"e","state":"approved"})"), "b").contains("join_url"), false);
    // An asker is identified by subject and workspace together.
    EXPECT_EQ(*chan_find_embed_request_by_asker(r, "t", "v"), r["embed_requests"][1]);
}

TEST(ChannelRoster, RowProblems) {
    Json r = record();
    // The second caller is valid and exists only to make the third a duplicate. The first reports
    // just its missing caller_id, not its missing subject as well.
    r["callers"] = J(R"([{"label":"x"},{"caller_id":"a","subject":"s"},{"caller_id":"a","subject":"s","key":"k"},
                         {"caller_id":"b"},{"caller_id":"c","subject":"s","invite_hash":"sha256:0"}])");
    r["embed_requests"] = J(R"([{"request_id":"e","subject":"s","workspace":"w","link_id":"l"},
                                {"request_id":"e"}])");
    // Problems come in row order, callers before embed requests, and one row can yield several:
    // the third caller gives two and the last request three, for nine in all.
    EXPECT_EQ(chan_validate(r),
              (std::vector<std::string>{
                  "every caller record needs a caller_id", "duplicate caller_id \"a\"",
                  "caller \"a\" carries a key — a channel stores no caller secret: callers present the Tarnkit token "
                  "their own account minted and the daemon attests it per call (#0366)",
                  "caller \"b\" must carry the attested subject, or an invite_hash if they are somebody invited who "
                  "has not bound yet",
                  "caller \"c\" is bound AND still carries an invite_hash — claiming spends the handle, so this row "
                  "would let a second account be recorded as them",
                  "embed request \"e\" is pending but carries a grant — a request is not a grant: a link exists only "
                  "after the owner's own mint (#0941)",
                  "duplicate embed request_id \"e\"", "embed request \"e\" must carry the attested subject",
                  "embed request \"e\" must name the workspace it is asking for"}));
}

TEST(ChannelRoster, TokenVerdicts) {
    const std::string hint = chan_join_hint("tarnkit-channel-c_1");
    EXPECT_NE(hint.find("confined to tarnkit-channel-c_1 and nothing else. (`tarn token create --service "
                        "tarnkit-channel-c_1` cannot"),
              std::string::npos);
    const CallerIdentity who{"ann", "ws-a"};
    // An accepted token yields an empty TokenRefusal here, so a wrong verdict shows up as a failed
    // comparison and not as an exception from std::get.
    auto refusal = [&](TokenCheck::Kind k, std::optional<std::string> own) {
        auto v = chan_token_verdict({k, who, "ws-a"}, "c_1", own);
        return std::holds_alternative<TokenRefusal>(v) ? std::get<TokenRefusal>(v) : TokenRefusal{};
    };
    // A token confined to this channel is enough by itself, even when the daemon's own workspace
    // is unknown; it does not count as an own-workspace token.
    auto confined = chan_token_verdict({TokenCheck::Kind::confined, who, ""}, "c_1", std::nullopt);
    EXPECT_FALSE(std::get<ChannelIdentity>(confined).own_workspace);
    // A workspace-wide token is accepted here because its workspace, ws-a, equals the channel's
    // own. With ws-b as the own workspace the same token is refused.
    auto own = chan_token_verdict({TokenCheck::Kind::workspace_wide, who, "ws-a"}, "c_1", "ws-a");
    EXPECT_TRUE(std::get<ChannelIdentity>(own).own_workspace);
    TokenRefusal t = refusal(TokenCheck::Kind::workspace_wide, "ws-b");
    EXPECT_EQ(t.status, 403u);
    EXPECT_EQ(t.code, "token_unconfined");
    EXPECT_EQ(t.message, "that token reaches every service in its workspace, so it is not safe to hand to a "
                         "channel. " + hint);
    // A blank own workspace matches no token, so it leads to the same refusal as a foreign one.
    EXPECT_EQ(refusal(TokenCheck::Kind::workspace_wide, "  ").code, "token_unconfined");
    // A rejected token gives 401, meaning the caller was not recognised; a genuine token that
    // reaches too far gives 403.
    EXPECT_EQ(refusal(TokenCheck::Kind::rejected, std::nullopt).status, 401u);
    EXPECT_EQ(refusal(TokenCheck::Kind::rejected, std::nullopt).code, "token_rejected");
    EXPECT_EQ(refusal(TokenCheck::Kind::scoped_elsewhere, std::nullopt).message,
              "that token is valid but is not scoped to this channel. " + hint);
}

}  // namespace
}  // namespace tarn::channel
