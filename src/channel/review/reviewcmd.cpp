/*
 * Implements the queue command for the person who decides: channel_reviews_command reads the
 * sub-command and id, and sends ids starting with `emb_` to the embed request functions and the
 * rest to the held message functions. Listing and showing read files directly. A decision on a
 * held message goes to the daemon as one control request, whereas embed_decide does its own work
 * here: it mints a link when approving, then records the result in the channel record under a
 * lock. Readable output goes through say, which makes control characters harmless to the terminal,
 * and `--json` output goes through say_raw.
 */
#include "channel/review/reviewcmd.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/verbs/retired.hpp"
#include "channel/review/review.hpp"
#include "channel/roster.hpp"
#include "channel/admission/share.hpp"
#include "channel/store.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::channel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Returns a Result so that command functions can end with `return say(...)`. The length is passed
// explicitly because a string_view need not end in a null byte.
Result<void> say_raw(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

// Review texts carry callers' words and names: their control characters are shown, never obeyed.
Result<void> say(std::string_view text) { return say_raw(terminal_safe(text)); }

std::string text_of(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }
// The fallback stands in only when json_str gives no value; a member that is present but empty
// stays empty.
std::string text_or(const Json& j, std::string_view key, std::string_view fallback) {
    auto v = json_str(j, key);
    return v ? *v : std::string(fallback);
}

bool is_out(const Json& review) { return text_of(review, "phase") == "post"; }

// Gives an empty string past the last word, so the dispatcher can test for a missing sub-command
// or id without checking the count itself.
std::string word(const ParsedArgs& args, size_t i) { return i < args.positionals.size() ? args.positionals[i] : ""; }

// --- Embed requests ----------------------------------------------------------------------------

std::string state_label(const Json& row) {
    // The guard matters because the row is const, and indexing a const object by a missing key is
    // not allowed. A row without a state is passed on as a null value.
    return review_decision_word(row.is_object() && row.contains("state") ? row["state"] : Json());
}
// Any label other than `pending` counts as decided, so a new label from review_decision_word would
// drop out of the waiting list without a change here.
bool decided(const Json& row) { return state_label(row) != "pending"; }

// The heading is added with the first pending row, so the result is empty when nothing waits. list
// relies on that to choose between these lines and its `nothing is waiting` message.
std::string pending_embed_lines(const fs::path& folder) {
    std::string out;
    for (const ChannelRecord& rec : chan_list_records(chan_store_at(folder).dir))
        for (const Json& row : chan_embed_requests(rec)) {
            if (decided(row)) continue;
            if (out.empty()) out = "\nASKING TO BE LET IN — somebody wants this channel in THEIR workspace:\n";
            out += fmt::format("ADD  {}  {}  from {}\n", text_or(row, "request_id", "?"), text_or(rec, "id", "?"),
                               text_or(row, "asked_by", "?"));
        }
    return out;
}

// Matches on the id whatever the state, so decided requests are found too. embed_decide needs this
// to refuse a second approval and to let an approved request be denied.
std::optional<Json> find_request(const Json& rec, std::string_view id) {
    for (const Json& row : chan_embed_requests(rec))
        if (json_str(row, "request_id") == std::string(id)) return row;
    return std::nullopt;
}

// A request id does not say which channel it belongs to, so the records in the folder are searched
// in turn and the first one holding the id is returned.
Result<ChannelRecord> channel_of_request(const fs::path& folder, std::string_view id) {
    for (ChannelRecord& rec : chan_list_records(chan_store_at(folder).dir))
        if (find_request(rec, id)) return std::move(rec);
    return failf("no request '{}' is waiting on any channel in this folder —{}`tarn channel review` lists the ones that "
                 "are",
                 id, std::string(26, ' '));
}

// Works in two passes over the matching rows: the first prints each row with its state and who
// decided it, the second prints the approve and deny commands for rows still pending.
Result<void> embed_show(const ChannelContext& ctx, const std::string& id) {
    auto rec = channel_of_request(ctx.folder, id);
    if (!rec) return std::unexpected(rec.error());
    std::vector<Json> rows;
    for (const Json& row : chan_embed_requests(*rec))
        if (json_str(row, "request_id") == id) rows.push_back(row);
    std::string out = fmt::format("{} embed request(s) on {}:\n", rows.size(), text_of(*rec, "id"));
    for (const Json& row : rows) {
        out += fmt::format("  {}  {}  {}  -> {}\n", text_or(row, "request_id", "?"), text_or(row, "subject", "?"),
                           text_or(row, "workspace", "?"), state_label(row));
        if (!decided(row)) continue;
        // The trimmed view points into a temporary string that dies at the end of this statement,
        // so it is copied into `by`. A name made of blanks alone ends up empty and is reported as
        // not recorded.
        const std::string by(trim(text_of(row, "decided_by")));
        if (!by.empty())
            out += fmt::format("      decided by {} via {}\n", by, text_or(row, "decided_via", "an unrecorded door"));
        else
            out += "      decided by NOT RECORDED — this row predates attribution (#1204), so whether a human approved "
                   "it cannot be read here\n";
    }
    out += "\n";
    for (const Json& row : rows) {
        if (decided(row)) continue;
        out += fmt::format("  approve:  tarn channel review approve {}\n", text_of(row, "request_id"));
        out += fmt::format("  deny:     tarn channel review deny {}\n", text_of(row, "request_id"));
    }
    return say(out);
}

// `link` is null for a denial, and the member is then left out rather than written as null.
Json decision_json(const std::string& channel_id, const std::string& id, bool approve, const Json* link) {
    Json j = Json::object();
    j["ok"] = true;
    j["channel"] = channel_id;
    j["request_id"] = id;
    j["state"] = approve ? "approved" : "denied";
    if (link) j["link"] = *link;
    return j;
}

// Decides one embed request in a fixed order: find it, refuse a repeated approval, mint the link,
// record the decision under the lock, then report. The parameters are taken by value because a
// coroutine outlives the call expression that started it, and references to a caller's temporaries
// could dangle across a suspension.
asio::awaitable<Result<void>> embed_decide(ParsedArgs args, ChannelContext ctx, std::string id, bool approve) {
    auto found = channel_of_request(ctx.folder, id);
    if (!found) co_return std::unexpected(found.error());
    const std::string channel_id = text_of(*found, "id");
    const ChannelStore store = chan_store_at(ctx.folder);
    std::optional<ChannelRecord> rec = chan_find(store, channel_id);
    if (!rec) {
        // chan_file_problem is asked first, so that a specific complaint about the channel's file,
        // when there is one, replaces the plain not-found message.
        if (auto problem = chan_file_problem(store, channel_id)) co_return fail(*problem);
        co_return failf("no channel '{}'", channel_id);
    }
    const std::optional<Json> request = find_request(*rec, id);
    if (!request)
        co_return failf("no embed request '{}' on {} — `tarn channel review` names the ones waiting", id, channel_id);
    // Remembered from before the change, because the denial message further down must say whether
    // a link was already handed out. Only a repeated approval is refused; a request that was
    // denied can still be approved.
    const bool was_approved = state_label(*request) == "approved";
    if (approve && was_approved)
        co_return failf("{0} is already approved. Approving again would mint a SECOND live link for the same request and "
                        "you would only be told about one of them.\n  to take it back:  tarn channel review deny {0}\n  "
                        "to revoke the link: tarn machine key revoke <link-id>   (`tarn machine key list` names it)",
                        id);
    const uint64_t now = now_ms();
    std::optional<Json> link;
    std::optional<EmbedLink> minted;
    if (approve) {
        // Minting comes before the record is locked or changed, so a failed mint leaves the
        // request as it was, and the channel lock is not held while this call is awaited.
        auto made = co_await channel_share_command(ctx, channel_id, args.flags);
        if (!made) co_return std::unexpected(made.error());
        link = made->link;
        const std::string code = text_of(*link, "code");
        if (code.empty())
            co_return fail("the mint returned no link code, so there is nothing to approve with; nothing was recorded "
                           "and the request is still pending");
        // The id is taken from `id`, or else from `link_id`. It may still be empty, and the
        // messages below then print a `<link-id>` placeholder. The code, in contrast, is required,
        // because the join url is built from it.
        std::string link_id = text_of(*link, "id");
        if (link_id.empty()) link_id = text_of(*link, "link_id");
        minted = EmbedLink{link_id, code};
    }
    // Inside a session the decision is recorded under the session id; without one, or with a blank
    // one, it is recorded as `human`.
    std::optional<std::string> decider;
    if (ctx.session_id && !trim(*ctx.session_id).empty()) decider = std::string(trim(*ctx.session_id));
    else decider = "human";
    // Recorded under the channel's lock on a fresh read, so a concurrent change of the record is not lost.
    Result<ChannelRecord> saved = fail("the channel could not be locked");
    // The lock is declared in the `if`, so it lives through the `else` branch as well and covers
    // the fresh read, the change and the save. Printing happens after it is released.
    if (auto lock = chan_lock(store, channel_id); !lock) {
        saved = std::unexpected(lock.error());
    } else {
        // If the record cannot be read again under the lock, the copy read earlier is used
        // instead.
        ChannelRecord fresh = chan_find(store, channel_id).value_or(*rec);
        if (!chan_decide_embed_request(fresh, id, approve ? EmbedDecision::approved : EmbedDecision::denied, minted, now,
                                       decider, "cli"))
            co_return failf("no embed request '{}' on {}", id, channel_id);
        saved = chan_save(store, fresh, *lock);
    }
    // The two failures differ in what is left behind. A failed denial has changed nothing, but a
    // failed approval leaves a live link that no record mentions, so the message gives the command
    // that revokes it.
    if (!saved) {
        if (!approve) co_return failf("could not record the denial: {} — the request is unchanged", saved.error().message);
        co_return failf("the link was minted but recording the approval FAILED: {}\n  that link is LIVE and this channel "
                        "has no record of it.\n  revoke it now:  tarn machine key revoke {}",
                        saved.error().message,
                        minted->link_id.empty() ? "<link-id>   (`tarn machine key list` names it)" : minted->link_id);
    }
    // Leaves before any readable text is printed, so the output holds the JSON object and nothing
    // else.
    if (args_has_flag(args.flags, "json"))
        co_return say_raw(decision_json(channel_id, id, approve, link ? &*link : nullptr).dump(2) + "\n");
    const std::string subject = text_or(*request, "subject", "?");
    const std::string workspace = text_or(*request, "workspace", "?");
    if (!approve) {
        std::string out = fmt::format("DENIED {} — {} may not add {} to {}.\n", id, subject, channel_id, workspace);
        out += "  Their /embed-request now answers `denied`, and asking again does not reopen it.\n";
        if (was_approved)
            out += "\n  ⚠ This request had been APPROVED. The record's grant is dropped, but the link\n"
                   "  itself was minted in the cloud and is still live until you revoke it:\n"
                   "      tarn machine key revoke <link-id>   (`tarn machine key list` names it)\n";
        co_return say(out);
    }
    (void)say(fmt::format("APPROVED {} — {} may add {} to {}.\n", id, subject, channel_id, workspace));
    // The login is loaded here just for the server part of the url; by this point the decision is
    // saved and the APPROVED line printed.
    auto creds = credentials_load();
    if (!creds) co_return fail("not signed in — run `tarn login` first");
    // Trailing slashes are cut so that the join does not double them: `host//` becomes `host`, and
    // the url ends in `host/j/<code>`. `minted` is set here because denials have already returned.
    std::string server = creds->server;
    while (server.ends_with('/')) server.pop_back();
    std::string out = fmt::format("\n  {}/j/{}\n", server, minted->join_code);
    out += "\n  They can also collect it themselves: the channel's /embed-request now answers\n"
           "  `approved` with this url to that account and to nobody else.\n";
    out += fmt::format("  take it back:  tarn channel review deny {}   (and `tarn machine key revoke {}`)\n", id,
                       minted->link_id.empty() ? "<link-id>" : minted->link_id);
    co_return say(out);
}

// --- Held messages -----------------------------------------------------------------------------

Result<void> list(const ParsedArgs& args, const ChannelContext& ctx) {
    const fs::path reviews = chan_reviews_dir(ctx.folder);
    std::optional<std::string> channel;
    if (auto c = args_value_of(args.flags, "channel")) channel = *c;
    const std::vector<Json> entries = review_list(reviews, channel);
    // The JSON form returns before the embed requests are gathered, so `reviews` contains held
    // messages only, narrowed to one channel when `--channel` is given.
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["reviews"] = Json(entries);
        return say_raw(out.dump(2) + "\n");
    }
    const std::string embeds = pending_embed_lines(ctx.folder);
    if (entries.empty()) return say(embeds.empty() ? std::string("nothing is waiting for you\n") : embeds);
    const uint64_t now = now_ms();
    std::string out;
    size_t stale = 0;
    for (const Json& e : entries) {
        const uint64_t held = review_held_ms(e);
        // The times are unsigned, so `held` is capped at `now` to keep the subtraction from
        // wrapping: held at 5000 with a clock at 4000 gives an age of 0, not a huge number. With
        // now 10,000,000 and held 6,000,000 the age is 4,000,000, above the limit of 3,600,000, so
        // the entry is stale. An age of exactly the limit is not, and an entry with no hold time
        // is.
        const bool old = held == 0 || now - std::min(now, held) > kReviewStaleMs;
        if (old) ++stale;
        std::string reason;
        // An entry without a verdict object is still listed, with an empty reason.
        if (const Json* v = json_obj(e, "verdict")) reason = text_of(*v, "reason");
        out += fmt::format("{}  {}  {}  from {}  — {}  (waiting {}){}\n", is_out(e) ? "OUT" : "IN ", review_id_of(e),
                           text_of(e, "channelId"), text_or(e, "proposer", "?"), reason, chancli_age_text(held, now),
                           old ? "  ⚠ STALE" : "");
    }
    if (stale > 0)
        out += fmt::format("\n⚠ {} of these have been waiting over an hour. Nothing times them out and nothing decides "
                           "them for you — until you approve or deny, the sender is still waiting.\n",
                           stale);
    out += embeds;
    out += "\n`tarn channel review show <id>` to read it, `approve <id>` / `deny <id>` to decide\n";
    return say(out);
}

Result<void> show(const ParsedArgs& args, const ChannelContext& ctx, const std::string& id) {
    const std::optional<Json> e = review_find(chan_reviews_dir(ctx.folder), id);
    if (!e) return failf("no review is pending with id '{}'", id);
    if (args_has_flag(args.flags, "json")) return say_raw(e->dump(2) + "\n");
    // An empty object takes the place of a missing verdict, so the lookups below yield empty text
    // and the rest of the review is still shown.
    const Json verdict = json_obj(*e, "verdict") ? (*e)["verdict"] : Json::object();
    std::string out;
    out += fmt::format("review    {}\n", text_of(*e, "reviewId"));
    out += fmt::format("channel   {}\n", text_of(*e, "channelId"));
    out += fmt::format("phase     {}\n", text_of(*e, "phase"));
    out += fmt::format("from      {}\n", text_of(*e, "proposer"));
    out += fmt::format("waiting   {}\n", chancli_age_text(review_held_ms(*e), now_ms()));
    out += fmt::format("guardian  {} — {}\n", text_of(verdict, "band"), text_of(verdict, "reason"));
    // An entry that is not a string still gets its own bullet, with no text, because converting it
    // to a string would throw.
    if (const Json* firing = json_arr(verdict, "firing"))
        for (const Json& f : *firing) out += fmt::format("          · {}\n", f.is_string() ? f.get<std::string>() : "");
    // A held reply needs more on screen than an inbound message: the question it answers, the text
    // that would be sent and who would receive it.
    if (is_out(*e)) {
        // Trimming only decides whether there is anything to show; the context is then printed
        // with its own spacing intact.
        if (const std::string context(trim(text_of(*e, "context"))); !context.empty())
            out += fmt::format("\n--- what they asked ---\n{}\n", text_of(*e, "context"));
        out += fmt::format("\n--- what your agent WANTS TO SEND (not sent) ---\n{}\n", text_of(*e, "subject"));
        // The recipient is read from the stored action, and the general wording is used when the
        // action names none.
        std::string to = "the caller";
        if (const Json* a = json_obj(*e, "action"))
            if (auto t = json_str(*a, "to")) to = *t;
        out += fmt::format("\nApproving releases exactly this text to {}.\n", to);
    } else {
        out += fmt::format("\n--- what was sent ---\n{}\n", text_of(*e, "subject"));
    }
    return say(out);
}

// Settles who is deciding, then hands the decision to the daemon and prints its answer; the review
// files are not touched from here.
asio::awaitable<Result<void>> decide(ParsedArgs args, ChannelContext ctx, std::string sub, std::string id) {
    const std::optional<std::string> as = args_value_of(args.flags, "as");
    const std::string session = ctx.session_id.value_or("");
    // Inside a session `--as` is accepted only when it names that same session. This is checked
    // before the daemon is contacted, so a refused command sends nothing.
    if (as && !session.empty() && std::string(trim(*as)) != session)
        co_return fail(chanreview_impersonation_refusal(*as, session));
    // The session id wins over `--as`. With neither, the name is empty, which chanreview_claim
    // accepts for a denial but not for an approval.
    std::string approver = !session.empty() ? session : as.value_or("");
    ChannelControl control = chancli_control();
    if (!control) co_return fail("this command cannot reach the daemon");
    Json members = Json::object();
    members["dir"] = ctx.folder.string();
    members["review"] = id;
    members["decision"] = sub;
    members["approver"] = approver;
    auto reply = co_await control("chan_review_resolve", std::move(members));
    if (!reply) co_return std::unexpected(reply.error());
    if (args_has_flag(args.flags, "json")) co_return say_raw(reply->dump(2) + "\n");
    // The typed word is the fallback when the reply carries no outcome. With outcome `denied` for
    // `c7.pre` the line reads `denied c7.pre (not delivered)`; without one it begins with `deny`.
    std::string outcome = sub;
    if (const Json* r = json_obj(*reply, "review"))
        if (auto o = json_str(*r, "outcome")) outcome = *o;
    co_return say(fmt::format("{} {} ({})\n", outcome, id, sub == "approve" ? "delivered" : "not delivered"));
}

}  // namespace

std::vector<Json> chanreview_stale(const fs::path& reviews_dir, uint64_t threshold_ms, uint64_t now) {
    std::vector<Json> out;
    for (Json& e : review_list(reviews_dir)) {
        const uint64_t held = review_held_ms(e);
        // Testing `now > held` first keeps the unsigned subtraction from wrapping, so a hold time
        // in the future is not stale. With a threshold of 1000 and now at 5000, an entry held at
        // 3999 is returned and one held at 4000 is not.
        if (held == 0 || (now > held && now - held > threshold_ms)) out.push_back(std::move(e));
    }
    return out;
}

asio::awaitable<Result<void>> channel_reviews_command(ParsedArgs args, ChannelContext ctx) {
    const std::string sub = word(args, 1);
    const std::string id = word(args, 2);
    // No sub-command means list, so the bare command shows the queue.
    if (sub.empty() || sub == "list" || sub == "ls") co_return list(args, ctx);
    if (sub == "show" || sub == "get") {
        if (id.starts_with("emb_")) co_return embed_show(ctx, id);
        co_return show(args, ctx, id);
    }
    if (sub == "approve" || sub == "deny") {
        if (id.empty()) co_return failf("`tarn channel review {} <id>` needs the id", sub);
        // `sub` and `id` are copies made by word, so they stay valid after `args` is moved into
        // the callee.
        if (id.starts_with("emb_")) co_return co_await embed_decide(std::move(args), std::move(ctx), id, sub == "approve");
        co_return co_await decide(std::move(args), std::move(ctx), sub, id);
    }
    co_return failf("unknown command 'channel review {}' (list|show|approve|deny)", sub);
}

}  // namespace tarn::channel
