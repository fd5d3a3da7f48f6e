/*
 * Reads and edits the caller and embed-request rows of a channel record held as JSON in memory,
 * and turns token checks into identities or refusals. A caller row starts either as an invitation,
 * with an invite_hash and no subject, or as a direct admission in note_caller, which also binds an
 * invited row by writing its subject and dropping the hash. Lookups hand back copies of rows, so
 * the editing functions reach into the record again through array_member or array_for_append.
 * chan_validate_roster checks that a row is bound or invited but not both, the rule these edits
 * keep.
 */
#include "channel/roster.hpp"

#include <set>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "session/livetable.hpp"

namespace tarn::channel {

namespace {

std::string text_member(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

// The rows are copies, so changing one leaves the record as it was; an absent or mistyped member
// gives an empty list.
std::vector<Json> rows_of(const Json& r, std::string_view key) {
    const Json* a = json_arr(r, key);
    return a ? std::vector<Json>(a->begin(), a->end()) : std::vector<Json>{};
}

// The member `key` as an array to append to: made when absent; nothing when it is something else
// (or the record is not an object), so a malformed record is never reshaped here.
Json* array_for_append(Json& r, const char* key) {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    // The pointer reaches into the record itself, so it has to be used before the record is
    // changed in any other way.
    if (it == r.end()) return &(r[key] = Json::array());
    return it->is_array() ? &*it : nullptr;
}

// Unlike array_for_append this adds nothing when the member is absent, so a search for a row to
// edit leaves the record's shape alone.
Json* array_member(Json& r, const char* key) {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it != r.end() && it->is_array() ? &*it : nullptr;
}

// A row counts as unbound when its subject is missing, not a text or empty.
bool unbound(const Json& row) { return text_member(row, "subject").empty(); }

// Six random bytes give twelve hex digits, so an id is sixteen characters long with its prefix.
std::string new_caller_id() { return "cal_" + hex_lower(random_bytes(6)); }

}  // namespace

std::vector<Json> channel_callers(const Json& r) { return rows_of(r, "callers"); }

std::optional<Json> chan_find_caller(const Json& r, std::string_view subject, std::string_view home_workspace) {
    // A missing member is an empty optional, which equals no text at all, so an invited row
    // without a subject is not found even by an empty one.
    for (const Json& row : rows_of(r, "callers"))
        if (json_str(row, "subject") == subject && json_str(row, "home_workspace") == home_workspace) return row;
    return std::nullopt;
}

// Trimming lets a code pasted with blanks around it match the stored hash. Letter case is not
// folded, so an upper-case copy of a code hashes differently.
std::string invite_hash_of(std::string_view code) { return "sha256:" + sha256_lower_hex(trim(code)); }

std::optional<Json> chan_find_invited_caller(const Json& r, std::string_view code) {
    // An empty text has a hash too, so a blank code is turned away before it is compared with any
    // row.
    if (trim(code).empty()) return std::nullopt;
    const std::string hash = invite_hash_of(code);
    // A matching hash is not enough: the row must still be unbound, so a row that already has a
    // subject cannot be claimed through a code.
    for (const Json& row : rows_of(r, "callers"))
        if (json_str(row, "invite_hash") == hash && unbound(row)) return row;
    return std::nullopt;
}

// Leaving out the subject is what makes the new row unbound and open to chan_find_invited_caller.
// The code is 32 hex digits from 16 random bytes, and the returned Invite is the one place it
// appears in clear, as the row gets its hash.
Invite chan_invite_caller(Json& r, std::string_view label, uint64_t now) {
    Invite inv{new_caller_id(), hex_lower(random_bytes(16))};
    Json row = Json::object();
    row["caller_id"] = inv.caller_id;
    row["label"] = std::string(trim(label));
    row["invite_hash"] = invite_hash_of(inv.code);
    row["invited_at"] = now;
    row["blocked"] = false;
    if (Json* callers = array_for_append(r, "callers")) callers->push_back(std::move(row));
    return inv;
}

// Overwriting the hash makes the earlier code stop matching, while the row keeps its id, label and
// blocked flag. A blocked invitation therefore stays blocked under its new code.
std::optional<std::string> chan_reinvite_caller(Json& r, std::string_view caller_id, uint64_t now) {
    const std::string code = hex_lower(random_bytes(16));
    Json* callers = array_member(r, "callers");
    if (!callers) return std::nullopt;
    for (Json& row : *callers) {
        if (json_str(row, "caller_id") != caller_id || !unbound(row)) continue;
        row["invite_hash"] = invite_hash_of(code);
        row["invited_at"] = now;
        return code;
    }
    return std::nullopt;
}

// The order of the steps decides the outcome. An account that already has a row is answered from
// it before a code or the join policy is looked at, so a blocked caller cannot return through a
// fresh invite, and a known caller who presents a code does not use it up.
Noted note_caller(Json& r, std::string_view subject, std::string_view home_workspace, const AdmissionMode& mode,
                  uint64_t now) {
    // Every row carrying the id is changed, so a roster that somehow holds the id twice stays in step.
    auto for_each_row = [&](const std::string& id, auto&& fn) {
        // Goes back into the record by id, because the rows found below are copies and a change
        // made to them would be lost.
        if (Json* callers = array_member(r, "callers"))
            for (Json& row : *callers)
                if (row.is_object() && json_str(row, "caller_id") == id) fn(row);
    };
    if (auto known = chan_find_caller(r, subject, home_workspace)) {
        const std::string id = text_member(*known, "caller_id");
        // Comparing with true makes a row without the flag count as not blocked. A blocked
        // caller's last_seen_at is left as it was.
        if (json_bool(*known, "blocked") == true) return {Noted::Kind::blocked, id};
        for_each_row(id, [&](Json& row) { row["last_seen_at"] = now; });
        return {Noted::Kind::known, id, false};
    }
    // A code that matches no open invitation is not refused here but falls through to the join
    // policy: under "anyone" the caller gets a new row, under "admitted" the answer is
    // not_on_roster.
    if (mode.kind == AdmissionMode::Kind::invite)
        if (auto invited = chan_find_invited_caller(r, mode.code)) {
            const std::string id = text_member(*invited, "caller_id");
            // An invitation can be blocked before it is used; the refusal leaves the hash in
            // place, so the code is not spent.
            if (json_bool(*invited, "blocked") == true) return {Noted::Kind::blocked, id};
            // Subject and hash change together, since a row holding both is reported by
            // chan_validate_roster and a row holding neither is too.
            for_each_row(id, [&](Json& row) {
                row["subject"] = std::string(subject);
                row["home_workspace"] = std::string(home_workspace);
                row["admitted_at"] = now;
                row["last_seen_at"] = now;
                row.erase("invite_hash");  // the code is spent
            });
            return {Noted::Kind::known, id, true};
        }
    // A caller with a token of the channel's own workspace is added even under "admitted". For
    // example, an unknown caller of kind token is refused here with the record unchanged, while
    // the same caller of kind own_workspace gets a row below.
    if (chan_admitted_only(r) && mode.kind != AdmissionMode::Kind::own_workspace) return {Noted::Kind::not_on_roster};
    const std::string id = new_caller_id();
    Json row = Json::object();
    row["caller_id"] = id;
    row["subject"] = std::string(subject);
    row["home_workspace"] = std::string(home_workspace);
    row["admitted_at"] = now;
    row["last_seen_at"] = now;
    row["blocked"] = false;
    if (Json* callers = array_for_append(r, "callers")) callers->push_back(std::move(row));
    return {Noted::Kind::known, id, true};
}

std::string chan_join_policy(const Json& r) {
    auto p = json_str(r, "join_policy");
    // An unrecognised word such as "closed" or "Anyone" reads as "admitted", so a mistyped policy
    // narrows who may join and does not open the channel.
    return !p || *p == "anyone" ? "anyone" : "admitted";
}

bool chan_admitted_only(const Json& r) { return chan_join_policy(r) == "admitted"; }

// The word is trimmed but compared exactly, so " admitted " is stored as "admitted" and "Admitted"
// is an error that leaves the record unchanged.
Result<void> chan_set_join_policy(Json& r, std::string_view word) {
    const std::string_view w = trim(word);
    if (w != "anyone" && w != "admitted")
        return failf("join policy must be \"anyone\" (anyone holding a Tarnkit account may bind at <url>/join) or "
                     "\"admitted\" (only people you invited first), not \"{}\"",
                     w);
    if (r.is_object()) r["join_policy"] = std::string(w);
    return {};
}

Json chan_callers_view(const Json& r) {
    Json out = Json::array();
    // Each row is taken by value, so the edits below shape the view and not the record.
    for (Json row : rows_of(r, "callers")) {
        // This has to be read before the erase below, which removes the member it depends on.
        const bool invited = !text_member(row, "invite_hash").empty();
        if (row.is_object()) {
            row.erase("invite_hash");
            row["invited"] = invited;
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<Json> chan_embed_requests(const Json& r) { return rows_of(r, "embed_requests"); }

// The request's state plays no part in the match, so an asker who was denied earlier gets that row
// back.
std::optional<Json> chan_find_embed_request_by_asker(const Json& r, std::string_view subject,
                                                     std::string_view workspace) {
    for (const Json& row : rows_of(r, "embed_requests"))
        if (json_str(row, "subject") == subject && json_str(row, "workspace") == workspace) return row;
    return std::nullopt;
}

// The match is exact, so "Approved" or a number counts as pending, and an unknown state never
// yields a join_url in chan_join_request_state.
std::string review_decision_word(const Json& state) {
    if (state.is_string() && (state == "approved" || state == "denied")) return state.get<std::string>();
    return "pending";
}

// An earlier decision is no obstacle: deciding again overwrites the state, time, decider and link.
// False means that no row had the id or that the record has no embed_requests array.
bool chan_decide_embed_request(Json& r, std::string_view request_id, EmbedDecision decision,
                               const std::optional<EmbedLink>& link, uint64_t now,
                               const std::optional<std::string>& decider, std::string_view via) {
    Json* rows = array_member(r, "embed_requests");
    if (!rows) return false;
    bool any = false;
    for (Json& row : *rows) {
        if (json_str(row, "request_id") != request_id) continue;
        any = true;
        if (!row.is_object()) continue;
        row["state"] = decision == EmbedDecision::approved ? "approved" : "denied";
        row["decided_at"] = now;
        const std::string who = decider ? std::string(trim(*decider)) : std::string();
        // Erasing the member keeps the name of an earlier decider from standing beside a later
        // decision made without one.
        if (who.empty()) row.erase("decided_by");
        else row["decided_by"] = who;
        row["decided_via"] = std::string(via);
        if (link) {
            row["link_id"] = link->link_id;
            row["join_code"] = link->join_code;
        } else {
            // Without a link, what an earlier approval stored is taken away, so a request approved
            // first and denied later does not keep its join code.
            row.erase("link_id");
            row.erase("join_code");
        }
    }
    return any;
}

Json chan_join_request_state(const Json& row, std::string_view base) {
    // Looking up a member with a default works on objects alone, so any other row is passed on as
    // null, which reads as pending.
    const std::string state = review_decision_word(row.is_object() ? row.value("state", Json(nullptr)) : Json());
    Json out = Json::object();
    out["request_id"] = text_member(row, "request_id");
    out["state"] = state;
    out["workspace"] = text_member(row, "workspace");
    const std::string code = text_member(row, "join_code");
    // Both conditions are needed for a URL. With base "x//" and code "ab12" the result is
    // "x/j/ab12", as all trailing slashes are removed before the path is added.
    if (state == "approved" && !code.empty()) {
        while (base.ends_with('/')) base.remove_suffix(1);
        out["join_url"] = fmt::format("{}/j/{}", base, code);
    }
    return out;
}

// Problems are collected and not thrown, so one pass can report several for the same row.
void chan_validate_roster(const Json& r, std::vector<std::string>& problems) {
    if (auto it = r.find("callers"); it != r.end()) {
        if (!it->is_array()) {
            problems.push_back("callers must be an array");
        } else {
            std::set<std::string> seen;
            for (const Json& row : *it) {
                const std::string id = text_member(row, "caller_id");
                // A row that is not an object has no id either, so it stops here and the checks
                // below see objects with an id.
                if (id.empty()) {
                    problems.push_back("every caller record needs a caller_id");
                    continue;
                }
                // The insert fails for an id met before, so three rows with one id add two
                // problems. A repeated row still goes through the remaining checks.
                if (!seen.insert(id).second) problems.push_back(fmt::format("duplicate caller_id \"{}\"", id));
                // The presence of the member is what counts, so even a null key is reported.
                if (row.contains("key_hash") || row.contains("key"))
                    problems.push_back(fmt::format(
                        "caller \"{}\" carries a key — a channel stores no caller secret: callers present the Tarnkit "
                        "token their own account minted and the daemon attests it per call (#0366)",
                        id));
                // Exactly one of the two must hold: a subject alone is a bound caller, a hash
                // alone an open invitation.
                const bool bound = !text_member(row, "subject").empty();
                const bool invited = !text_member(row, "invite_hash").empty();
                if (!bound && !invited)
                    problems.push_back(fmt::format("caller \"{}\" must carry the attested subject, or an invite_hash if "
                                                   "they are somebody invited who has not bound yet",
                                                   id));
                if (bound && invited)
                    problems.push_back(fmt::format("caller \"{}\" is bound AND still carries an invite_hash — claiming "
                                                   "spends the handle, so this row would let a second account be "
                                                   "recorded as them",
                                                   id));
            }
        }
    }
    if (auto it = r.find("embed_requests"); it != r.end()) {
        if (!it->is_array()) {
            problems.push_back("embed_requests must be an array");
            // Returning is enough because embed_requests is the last member checked; a check added
            // after this block would be skipped here.
            return;
        }
        std::set<std::string> seen;
        for (const Json& row : *it) {
            const std::string id = text_member(row, "request_id");
            // The skip also keeps rows that are not objects away from the row.value call below,
            // which needs an object.
            if (id.empty()) {
                problems.push_back("every embed request needs a request_id");
                continue;
            }
            if (!seen.insert(id).second) problems.push_back(fmt::format("duplicate embed request_id \"{}\"", id));
            if (text_member(row, "subject").empty())
                problems.push_back(fmt::format("embed request \"{}\" must carry the attested subject", id));
            if (text_member(row, "workspace").empty())
                problems.push_back(fmt::format("embed request \"{}\" must name the workspace it is asking for", id));
            // A missing or unknown state counts as pending too, so such a row may not carry a
            // join_code or link_id either.
            const bool pending = review_decision_word(row.value("state", Json(nullptr))) == "pending";
            if (pending && (row.contains("join_code") || row.contains("link_id")))
                problems.push_back(fmt::format("embed request \"{}\" is pending but carries a grant — a request is "
                                               "not a grant: a link exists only after the owner's own mint (#0941)",
                                               id));
        }
    }
}

// Each source is used only if something is left after its trailing slashes are removed, so a
// variable set to "/" falls through to the stored credential.
std::optional<std::string> chan_identity_server() {
    auto stripped = [](std::string_view s) {
        while (s.ends_with('/')) s.remove_suffix(1);
        return std::string(s);
    };
    if (const char* env = std::getenv("TARNKIT_SERVER"))
        if (std::string s = stripped(trim(env)); !s.empty()) return s;
    if (auto creds = credentials_load())
        if (std::string s = stripped(creds->server); !s.empty()) return s;
    return std::nullopt;
}

// The id "ab" gives "tarnkit-channel-ab", the name that chan_token_verdict puts into the hint of
// its refusals.
std::string chan_service_name(std::string_view channel_id) { return fmt::format("tarnkit-channel-{}", channel_id); }

std::string chan_join_hint(std::string_view service_name) {
    return fmt::format(
        "Open this channel's /join page in a BROWSER and sign in: that runs the device flow, which mints a credential "
        "confined to {0} and nothing else. (`tarn token create --service {0}` cannot do it from a shell — that mint "
        "needs a browser sign-in, and the credential a CLI holds is never one.)",
        service_name);
}

std::optional<std::string> chan_own_workspace(const session::LiveSessions& live, const std::string& session_id,
                                              const std::vector<std::string>& served_workspaces) {
    // The session's own workspace wins even when it is not among the served ones.
    if (auto row = live.get(session_id); row && row->workspace && !trim(*row->workspace).empty())
        return *row->workspace;
    // With two or more served workspaces there is no telling which one is meant, so the answer is
    // none; chan_token_verdict given none refuses every workspace-wide token.
    if (served_workspaces.size() == 1) return served_workspaces.front();
    return std::nullopt;
}

// A token the mesh did not accept gives 401, and a valid token with the wrong reach gives 403.
// Each refusal ends with the same hint on how to get a fitting credential.
std::variant<ChannelIdentity, TokenRefusal> chan_token_verdict(const TokenCheck& check, std::string_view channel_id,
                                                               const std::optional<std::string>& own_workspace) {
    const std::string hint = chan_join_hint(chan_service_name(channel_id));
    switch (check.kind) {
    case TokenCheck::Kind::confined:
        return ChannelIdentity{check.identity, false};
    case TokenCheck::Kind::workspace_wide:
        // A workspace-wide token passes only for the channel's own workspace. The blank check
        // keeps an empty workspace on both sides from counting as a match.
        if (own_workspace && !trim(*own_workspace).empty() && *own_workspace == check.workspace)
            return ChannelIdentity{check.identity, true};
        return TokenRefusal{403, "token_unconfined",
                            fmt::format("that token reaches every service in its workspace, so it is not safe to hand "
                                        "to a channel. {}",
                                        hint)};
    case TokenCheck::Kind::rejected:
        return TokenRefusal{401, "token_rejected",
                            fmt::format("the mesh did not accept that token: it is expired, revoked, or was never "
                                        "issued. {}",
                                        hint)};
    // Leaves the switch for the shared refusal at the end, which also answers a kind that no case
    // names.
    case TokenCheck::Kind::scoped_elsewhere:
        break;
    }
    return TokenRefusal{403, "token_not_scoped",
                        fmt::format("that token is valid but is not scoped to this channel. {}", hint)};
}

}  // namespace tarn::channel
