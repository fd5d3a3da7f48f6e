/*
 * Turns parsed command arguments into roster views, roster and policy changes, and share-link
 * exchanges, and prints each result as text or, where a handler checks the `json` flag, as JSON.
 * The handlers that name a channel in the local store resolve it first and hand its id to
 * `save_change`, which applies a lambda to the stored record and returns the saved copy. The
 * lambdas look rows up again in the record they are given, since the copy resolved earlier may be
 * out of date by then. Embedding goes to the server with the stored credentials instead, and
 * sharing prints what `channel_share_command` minted.
 */
#include "channel/admission/access.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/verbs/create.hpp"
#include "channel/roster.hpp"
#include "channel/admission/share.hpp"
#include "channel/store.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/jwt.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

// An absent argument gives nullopt, not an error, so each caller decides whether that is a refusal
// or a default. The result is a view, so `args` has to outlive it; the handlers take `ParsedArgs`
// by value, which keeps it in the coroutine's frame.
std::optional<std::string_view> positional(const ParsedArgs& args, size_t i) {
    if (args.positionals.size() > i) return args.positionals[i];
    return std::nullopt;
}


// A key that is present but holds empty text gets the fallback too, so a table cell is not left
// blank: with fallback "-", both a missing `subject` and `"subject": ""` show "-".
std::string text_or(const Json& j, std::string_view key, std::string_view fallback) {
    auto v = json_str(j, key);
    return v && !v->empty() ? *v : std::string(fallback);
}

// One change under the channel's lock; a channel that vanished meanwhile is said so.
Result<ChannelRecord> save_change(const ChannelContext& ctx, const std::string& id, const ChannelChange& change) {
    // The result has two layers: the outer one carries a failure, including a refusal returned by
    // `change`, and the inner one is empty when the channel is gone. Both have to be tested before
    // the record is taken out.
    auto saved = chan_update(chancli_store(ctx), id, change);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return failf("channel {} is no longer in {}", id, chan_store_at(ctx.folder).dir.string());
    return std::move(**saved);
}

// Twelve characters are the prefix `c_` and ten hex digits of either case, so `c_0123abcdef`
// passes while `c_0123` fails on length. The cast matters because `isxdigit` is undefined for a
// negative `char`.
bool is_channel_id(std::string_view s) {
    if (s.size() != 12 || !s.starts_with("c_")) return false;
    for (char c : s.substr(2))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Only the ends are trimmed: `//abc/` becomes `abc`, a slash inside the text stays, and text made
// of slashes alone becomes empty. The result points into the argument's own storage.
std::string_view trim_slashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string chancli_callers_text(const ChannelRecord& record) {
    const std::string id = chan_id(record);
    const Json roster = chan_callers_view(record);
    // Anything but a non-empty array counts as an empty roster. The advice then depends on the
    // policy, because sending people to the /join page is no help while that page refuses
    // everyone.
    if (!roster.is_array() || roster.empty()) {
        std::string out =
            fmt::format("{} admits only callers bound to a Tarnkit account; nobody has bound one yet.\n", id);
        if (chan_admitted_only(record))
            out += fmt::format("\n⚠ This channel admits ONLY people you have added, and you have added nobody — so\n  "
                               "the /join page below refuses every visitor. Add somebody:\n    tarn channel invite {} "
                               "--name \"Mira\"\n",
                               id);
        else
            out += "\nThey do it themselves: a caller opens this channel's /join page in a BROWSER\nand signs in, which "
                   "issues a credential confined to this channel and binds them\nto the roster. You issue nothing by "
                   "hand.\n";
        return out;
    }
    // The widths 20, 28 and 24 are repeated in the row format below; change both together or the
    // columns stop lining up.
    std::string out = fmt::format("{:<20}  {:<28}  {:<24}  STATE\n", "CALLER", "SUBJECT", "HOME WORKSPACE");
    for (const Json& row : roster) {
        // Comparing the optional with `true` makes a missing flag count as false, so a row without
        // `invited` is shown as an active caller.
        const bool invited = json_bool(row, "invited") == true;
        const std::string caller = text_or(row, "caller_id", "-");
        std::string second, third, state;
        if (invited) {
            // An unclaimed row shows the owner's label in the SUBJECT column; the parentheses and
            // "your note" keep it from being read as a signed-in identity.
            const std::string label = json_str(row, "label").value_or("");
            second = label.empty() ? "(unnamed, your note)" : fmt::format("({}, your note)", label);
            third = "—";
            state = "INVITED, not claimed";
        } else {
            second = text_or(row, "subject", "-");
            third = text_or(row, "home_workspace", "-");
            state = "active";
        }
        // Tested last so that it replaces either earlier state: a blocked invite reads BLOCKED,
        // not INVITED.
        if (json_bool(row, "blocked") == true) state = "BLOCKED";
        out += fmt::format("{:<20}  {:<28}  {:<24}  {}\n", caller, second, third, state);
    }
    out += fmt::format("\n`tarn channel block {} <caller>` stops one of them without touching the others.\n", id);
    if (!chan_admitted_only(record))
        out += fmt::format("This channel admits anyone with a Tarnkit account, so this is who HAS joined — not who "
                           "may.\n`tarn channel policy {} --admitted` makes it the second.\n",
                           id);
    return out;
}

Result<std::string> chancli_embed_code(std::string_view argument) {
    const std::string_view arg = trim(argument);
    if (arg.empty()) return fail("which link? tarn channel embed <share-link-or-code>");
    if (const size_t scheme = arg.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = arg.substr(scheme + 3);
        const size_t slash = rest.find('/');
        // A URL with nothing after its host leaves an empty path, which has no `j` segment and so
        // ends in the "not a share link" refusal.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // With no `?` or `#` the search gives `npos`, and `substr` then keeps the whole path.
        rest = rest.substr(0, rest.find_first_of("?#"));
        std::vector<std::string_view> segments;
        // `<=` lets a trailing slash yield a final empty segment, which is how `/j/` is told apart
        // from a path with no `j` in it. The loop still ends, because the last segment sets `at`
        // to one past the size.
        for (size_t at = 0; at <= rest.size();) {
            size_t end = rest.find('/', at);
            if (end == std::string_view::npos) end = rest.size();
            segments.push_back(rest.substr(at, end - at));
            at = end + 1;
        }
        for (size_t i = 0; i < segments.size(); ++i) {
            // The whole segment must equal `j`, at any depth: `/app/j/abc` gives `abc`, while
            // `/join/abc` is passed over. The first such segment decides the outcome.
            if (segments[i] != "j") continue;
            const std::string_view code = i + 1 < segments.size() ? trim_slashes(segments[i + 1]) : std::string_view();
            if (code.empty()) return failf("that URL ends at `/j/` with no code after it: {}", arg);
            return std::string(code);
        }
        return failf("that URL has no `/j/<code>` in it, so it is not a share link: {}\n  a share link looks like "
                     "https://<host>/j/<code> — the owner mints it with `tarn channel share <channel>` in the Tarnkit "
                     "app",
                     arg);
    }
    // Leading slashes go first so that `/j/abc` and `j/abc` meet the same prefix test; trailing
    // ones go after it, so `/j/abc/` also ends as `abc`.
    std::string_view code = arg;
    while (code.starts_with('/')) code.remove_prefix(1);
    if (code.starts_with("j/")) code.remove_prefix(2);
    code = trim_slashes(code);
    if (code.empty()) return fail("that is a `/j/` path with no code after it");
    // Runs after the prefix is removed, so an id written as `/j/c_0123abcdef` is caught as well as
    // a bare one.
    if (is_channel_id(code))
        return failf("`{0}` is a CHANNEL ID, not a share link. Nothing is wrong with any link — this is the wrong KIND "
                     "of thing to hand `embed`.\n  A share link is `https://<host>/j/<code>` and only the channel's "
                     "OWNER can mint one, in the Tarnkit app (`tarn channel share <channel>` needs their passkey).\n  If "
                     "`{0}` is a channel in THIS workspace it is already here — `tarn channel show {0}`. `embed` is for "
                     "taking in a channel somebody ELSE owns.",
                     code);
    return std::string(code);
}

std::string chancli_retired_queue_text(std::string_view verb) {
    // The advice is the same for each retired verb; only the name in the first line changes.
    return fmt::format(
        "`tarn channel {}` is gone — there is ONE queue now.\n  what is waiting (holds AND requests to be let in):  "
        "tarn channel review\n  read one:                                          tarn channel review show <id>\n  "
        "decide one:                                        tarn channel review approve <id>\n  (or `deny <id>`). The "
        "id names its own channel, so you no longer type both.",
        verb);
}

asio::awaitable<Result<void>> chancli_callers(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, positional(args, 1));
    if (!record) co_return std::unexpected(record.error());
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["id"] = chan_id(*record);
        // A constant: it does not follow the join policy, which `chancli_policy` reports
        // separately.
        out["admission"] = "identified";
        out["callers"] = chan_callers_view(*record);
        co_return chancli_print_json(json_pretty(out) + "\n");
    }
    co_return chancli_print(chancli_callers_text(*record));
}

// With neither flag this only reports the current setting. With one flag it saves first and then
// falls through to the same report, so the answer describes the record as stored.
asio::awaitable<Result<void>> chancli_policy(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, positional(args, 1));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const bool anyone = args_has_flag(args.flags, "anyone");
    const bool admitted = args_has_flag(args.flags, "admitted");
    // Refused before `save_change` is reached, which is what makes "is unchanged" true.
    if (anyone && admitted)
        co_return failf("--anyone and --admitted are the two values of one setting, so passing both says nothing. "
                        "Pass one. {} is unchanged.",
                        id);
    if (anyone || admitted) {
        const std::string word = admitted ? "admitted" : "anyone";
        // `word` and the other captures are held by reference, which works because `save_change`
        // runs the lambda and returns before this coroutine goes on.
        auto saved = save_change(context, id, [&](ChannelRecord& r) -> Result<bool> {
            if (auto set = chan_set_join_policy(r, word); !set) return std::unexpected(set.error());
            return true;
        });
        if (!saved) co_return std::unexpected(saved.error());
        *record = std::move(*saved);
    }
    // A non-empty `subject` is the only thing that marks a row as bound. Rows with subjects "a",
    // "" and none at all count as 1 bound and 2 waiting, and a blocked row is still counted on its
    // side.
    uint64_t bound = 0, waiting = 0;
    for (const Json& row : channel_callers(*record)) {
        auto subject = json_str(row, "subject");
        (subject && !subject->empty() ? bound : waiting) += 1;
    }
    const std::string policy = chan_join_policy(*record);
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["id"] = id;
        out["join_policy"] = policy;
        out["bound"] = bound;
        out["invited_not_yet_claimed"] = waiting;
        co_return chancli_print_json(json_pretty(out) + "\n");
    }
    if (policy == "admitted")
        co_return chancli_print(fmt::format(
            "{0}: only people you have added may join.\n  {1} already bound (they stay — switching does not evict "
            "anybody), {2} invited and not yet claimed.\n\nAdd somebody:  tarn channel invite {0} --name \"Mira\"\n\n⚠ "
            "A share link you minted EARLIER still works — it is redeemed in the mesh and never\n  reaches this roster. "
            "Check the channel's share page and turn off any that are live.\n",
            id, bound, waiting));
    co_return chancli_print(fmt::format("{0}: anyone holding a Tarnkit account may bind at its /join page.\n  {1} bound so "
                                    "far. Your lever afterwards is `tarn channel block {0} <caller>`.\n\nClose it:  "
                                    "tarn channel policy {0} --admitted\n",
                                    id, bound));
}

// Adds a roster row, or gives an unclaimed row a new code when `--reissue` names it. The record is
// saved before the link is built, so a failure to find a public address does not undo the invite.
asio::awaitable<Result<void>> chancli_invite(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, positional(args, 1));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const uint64_t now = now_ms();
    // Blank text after trimming is the same as no flag, and `reissue.empty()` then selects the
    // new-invite path here and the wording further down.
    const std::string reissue(trim(args_value_of(args.flags, "reissue").value_or("")));
    std::string label(trim(args_value_of(args.flags, "name").value_or("")));
    // Filled in by the lambda. The code has to be carried out this way because the record keeps
    // only its hash, so it cannot be read back from `saved`.
    std::string caller_id, code;
    auto saved = save_change(context, id, [&](ChannelRecord& r) -> Result<bool> {
        if (reissue.empty()) {
            Invite invite = chan_invite_caller(r, label, now);
            caller_id = std::move(invite.caller_id);
            code = std::move(invite.code);
            return true;
        }
        // A reissue ignores `--name`: the label is taken from the row itself, so the printed name
        // matches the roster.
        label.clear();
        for (const Json& row : channel_callers(r))
            if (json_str(row, "caller_id") == reissue) label = json_str(row, "label").value_or("");
        // An empty result means no row with that id is still unclaimed, and the returned failure
        // stops the change before a code is handed out.
        auto fresh = chan_reinvite_caller(r, reissue, now);
        if (!fresh)
            return failf("no unclaimed invite `{0}` on {1}. A row that has been claimed is a person now — re-issuing "
                         "would let the next holder of the link be recorded as them. `tarn channel callers {1}` shows "
                         "which are which; `tarn channel block {1} <caller>` removes one who has bound.",
                         reissue, id);
        caller_id = reissue;
        code = std::move(*fresh);
        return true;
    });
    if (!saved) co_return std::unexpected(saved.error());
    const ChannelBase base = co_await chancli_daemon_chan_url(context, false);
    std::optional<std::string> link;
    // The daemon's own explanation is kept when it gave one; the general sentence fills in only
    // when no link could be built and no reason came with it.
    std::string problem = base.problem;
    if (auto urls = chan_urls(*saved, base.ws_base, base.project_id))
        link = fmt::format("{}/join?invite={}", urls->link, code);
    else if (problem.empty())
        problem = "this machine has no public address for the channel yet";
    const std::string policy = chan_join_policy(*saved);
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["ok"] = true;
        out["id"] = id;
        out["caller_id"] = caller_id;
        out["label"] = label;
        out["code"] = code;
        // The key is present even without a link, as null, so a reader of the JSON can fall back
        // on `code`.
        out["link"] = link ? Json(*link) : Json(nullptr);
        out["join_policy"] = policy;
        co_return chancli_print_json(json_pretty(out) + "\n");
    }
    const std::string who = label.empty() ? std::string("an unnamed invite") : fmt::format("\"{}\"", label);
    std::string out =
        fmt::format("{} {} on {} as {}.\n", reissue.empty() ? "invited" : "re-issued", who, id, caller_id);
    // The code is printed even without a link, since this output is the one chance to see it; the
    // user can add it to the join URL by hand.
    if (!link)
        out += fmt::format("\n⚠ The invite is recorded, but this machine cannot build the link: {0}\n  The handle is "
                           "`{1}` — it goes on the channel's join URL as `?invite={1}`.\n",
                           problem, code);
    else
        out += fmt::format("\nSend them this link — it is shown ONCE and is not stored anywhere:\n\n  {}\n\nThey open "
                           "it, sign in with their own Tarnkit account, and it admits that account\nonce. A second "
                           "person opening the same link gets nothing.\n",
                           *link);
    if (reissue.empty()) out += fmt::format("  If they lose it:  tarn channel invite {} --reissue {}\n", id, caller_id);
    // Inviting does not alter the join policy, so under "anyone" the user is told that the roster
    // row by itself keeps nobody out.
    if (policy != "admitted")
        out += fmt::format("\n⚠ This channel still admits ANYONE with a Tarnkit account — the invite names {}\n  on "
                           "your roster, it does not close the door. Close it:  tarn channel policy {} --admitted\n",
                           who, id);
    co_return chancli_print(out);
}

// One body serves both verbs; `block` picks the flag's value, the timestamp's key and the closing
// message. The caller may be named by `caller_id` or by subject.
asio::awaitable<Result<void>> chancli_block(ChannelContext context, ParsedArgs args, bool block) {
    const std::string_view verb = block ? "block" : "unblock";
    auto record = chancli_resolve_channel(context.folder, positional(args, 1));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const auto word = positional(args, 2);
    if (!word)
        co_return failf("which caller? `tarn channel {0} {1} <caller_id>` — `tarn channel callers {1}` lists them", verb,
                        id);
    const std::vector<Json> rows = channel_callers(*record);
    std::string caller_id;
    // An exact `caller_id` is looked for first, so it wins over another row whose subject happens
    // to be the same text.
    for (const Json& row : rows)
        if (json_str(row, "caller_id") == *word) caller_id = std::string(*word);
    if (caller_id.empty()) {
        std::vector<std::string> matches;
        for (const Json& row : rows)
            if (json_str(row, "subject") == *word) matches.push_back(json_str(row, "caller_id").value_or(""));
        if (matches.empty()) co_return failf("no caller `{0}` on {1} — `tarn channel callers {1}` lists them", *word, id);
        // One subject can appear on several rows, one for each workspace it joined from. With two
        // matches the command refuses, since picking the first could block the wrong one.
        if (matches.size() > 1)
            co_return failf("`{}` matches {} callers on {} (same subject, different workspaces); name the caller_id "
                            "instead",
                            *word, matches.size(), id);
        caller_id = matches.front();
    }
    const uint64_t now = now_ms();
    auto saved = save_change(context, id, [&](ChannelRecord& r) -> Result<bool> {
        bool hit = false;
        if (r.contains("callers") && r["callers"].is_array())
            for (Json& row : r["callers"]) {
                // Matched by id in the record being changed, not by position in `rows`, because
                // the roster may have shifted since it was read. Entries that are not objects are
                // skipped.
                if (!row.is_object() || json_str(row, "caller_id") != caller_id) continue;
                row["blocked"] = block;
                // The two stamps have separate keys and neither clears the other, so a row blocked
                // and later unblocked keeps both times; `blocked` alone gives the current state.
                row[block ? "blocked_at" : "unblocked_at"] = now;
                hit = true;
            }
        // Reached when the row disappeared between the lookup and the change; refusing here avoids
        // reporting a block that was never written.
        if (!hit) return failf("no caller `{}` on {}", caller_id, id);
        return true;
    });
    if (!saved) co_return std::unexpected(saved.error());
    if (block)
        co_return chancli_print(fmt::format("blocked {} on {} — their calls stop being admitted now, and re-joining\nwill "
                                        "not re-admit them. Other callers are untouched.\n",
                                        caller_id, id));
    co_return chancli_print(fmt::format("unblocked {} on {} — they must POST /join again before they can call.\nThe "
                                    "channel admits an account; it never issued them a credential to keep.\n",
                                    caller_id, id));
}

// The argument, the sign-in and the workspace are all checked locally before the request goes out.
// The context is unnamed because the target workspace comes from the token, not from the folder.
asio::awaitable<Result<void>> chancli_embed(ChannelContext, ParsedArgs args) {
    auto code = chancli_embed_code(positional(args, 1).value_or(""));
    if (!code) co_return std::unexpected(code.error());
    auto creds = credentials_load();
    if (!creds) co_return fail("not signed in — run `tarn login` first");
    // Trailing slashes are dropped so that appending `/auth/embeds/add` does not produce a double
    // slash.
    std::string server = creds->server;
    while (server.ends_with('/')) server.pop_back();
    auto workspace = jwt_workspace_claim(creds->token);
    if (!workspace) co_return fail("could not tell which workspace this machine is in");
    Json body = Json::object();
    body["code"] = *code;
    body["workspace_id"] = *workspace;
    auto answer = co_await json_request("POST", server + "/auth/embeds/add", creds->token, json_compact(body));
    if (!answer) {
        // `http` is tested before its status is read, since an error may come without one. A 403
        // gets its own text because the remedy is a broader token, not another try.
        if (answer.error().http && answer.error().http->status == 403)
            co_return failf("could not add it: {}\n\n`embeds/add` needs an ADMIN token for this workspace, and this "
                            "machine's credential is narrower. Mint one with:\n  tarn token create --workspace {} "
                            "--permission admin",
                            answer.error().message, *workspace);
        co_return failf("could not add it: {}", answer.error().message);
    }
    if (args_has_flag(args.flags, "json")) co_return chancli_print_json(json_pretty(*answer) + "\n");
    // The embed's fields may sit under `embed` or at the top level of the answer, and both shapes
    // are read through one reference. `already` is read from the top level in either case.
    const Json* member = answer->is_object() ? json_obj(*answer, "embed") : nullptr;
    const Json& embed = member ? *member : *answer;
    if (json_bool(*answer, "already") == true)
        co_return chancli_print(fmt::format("already in this workspace — nothing changed  {}  {}\n",
                                        text_or(embed, "embed_id", "?"), json_str(embed, "label").value_or("")) +
                            "  it is under Shared Channels in the session list\n");
    co_return chancli_print(fmt::format("added to {}  {}  {}\n", *workspace, text_or(embed, "embed_id", "?"),
                                    json_str(embed, "label").value_or("")) +
                        "  it is under Shared Channels in the session list\n");
}

asio::awaitable<Result<void>> chancli_share(ChannelContext context, ParsedArgs args) {
    auto minted = co_await channel_share_command(context, std::string(positional(args, 1).value_or("")), args.flags);
    if (!minted) co_return std::unexpected(minted.error());
    // The JSON form passes on the link object as minted and returns here; only the text form needs
    // the stored server, to put the URL together from it and the link's code.
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["ok"] = true;
        out["link"] = minted->link;
        co_return chancli_print_json(json_pretty(out) + "\n");
    }
    auto creds = credentials_load();
    if (!creds) co_return fail("not signed in — run `tarn login` first");
    std::string server = creds->server;
    while (server.ends_with('/')) server.pop_back();
    const Json* channel = json_obj(minted->body, "channel");
    // A named empty object gives `shared` something to refer to when the body has no `channel`.
    // The defaults below then apply: producer "share", not guarded, and an empty id.
    const Json none = Json::object();
    const Json& shared = channel ? *channel : none;
    std::string out = fmt::format("{}/j/{}\n", server, json_str(minted->link, "code").value_or(""));
    // Only the exact value "own" brings the raw transcript warning; a missing producer is treated
    // as "share".
    if (json_str(shared, "producer").value_or("share") == "own")
        out += "\n  RAW TRANSCRIPT: they see this session's transcript and chat log in full.\n";
    else
        out += "\n  They see the shaped stream for this session and NOTHING else — not the\n  transcript, not the chat "
               "log, nothing else in the workspace.\n";
    // A missing `guarded` counts as not guarded, so the reassuring line is printed only when the
    // answer says so outright.
    if (json_bool(shared, "guarded") == true)
        out += "  guarded: a guardian judges every row before it leaves.\n";
    else
        out += fmt::format("  NOT guarded: nothing judges what the agent puts on that stream.\n  To judge it: tarn "
                           "channel guardian {} --contract \"<what may be said>\"\n",
                           json_str(shared, "id").value_or(""));
    out += "  turn it off:  tarn machine key revoke <link-id>   (`tarn machine key list` names it)\n";
    co_return chancli_print(out);
}

}  // namespace tarn::channel
