/*
 * Reads and edits channel records for the operations around them: descriptions, call counts,
 * limits, guardian settings, share requests and policy summaries. The setters change the JSON
 * record passed in and write nothing to disk, so storing it is up to the caller. The guardian
 * contract has to be set before its service, because the service setter does nothing on a record
 * without a guardian object. share_request finds a channel, settles what a link may reach and
 * returns the request body together with the record.
 */
#include "channel/verbs/ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "channel/review/guardian.hpp"
#include "channel/roster.hpp"
#include "channel/calls/window.hpp"
#include "foundation/http/error.hpp"
#include "foundation/ids/project.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

// Null means the key is absent or j is not an object; a member that holds JSON null still gives a
// pointer. Callers that treat null as "not given" must test for it themselves.
const Json* member_of(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Turns an absent member into an explicit null, so the views built below keep the same keys
// whatever the record holds.
Json copied(const Json& j, std::string_view key) {
    const Json* m = member_of(j, key);
    return m ? *m : Json(nullptr);
}

// Creates the member if needed and replaces one that is not an object, losing its old value. The
// reference points into j, so edits through it change the record.
Json& object_member(Json& j, std::string_view key) {
    Json& m = j[std::string(key)];
    if (!m.is_object()) m = Json::object();
    return m;
}

// Zero is treated as "not given", so a limit cannot be set to 0 through this path.
std::optional<uint64_t> nonzero_u64(const Json& j, std::string_view key) {
    auto v = json_u64(j, key);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

// A service that cannot be worked out becomes an "error" member instead of failing the whole
// description. For the token, only its presence is reported.
Json guardian_endpoint(const ChannelRecord& record) {
    auto svc = guardian_service_of(record);
    if (!svc) return Json{{"error", svc.error().message}};
    Json e = Json::object();
    e["url"] = svc->url;
    e["timeout_ms"] = svc->timeout_ms;
    e["pinned"] = svc->pinned;
    e["auth"] = svc->token.has_value();
    return e;
}

}  // namespace

std::string chan_public_host(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
        {"wss://", "https://"}, {"ws://", "http://"}, {"https://", "https://"}, {"http://", "http://"}};
    for (const auto& [prefix, scheme] : kSchemes) {
        if (!url.starts_with(prefix)) continue;
        std::string_view rest = url.substr(prefix.size());
        const std::string_view host = rest.substr(0, rest.find('/'));
        if (is_local_host(host) || host.starts_with("tarnkit.")) return fmt::format("{}{}", scheme, host);
        return fmt::format("{}tarnkit.{}", scheme, host);
    }
    return std::string(url);
}

// Stops at 0 because the subtraction is unsigned: a clock value under one hour would otherwise
// wrap to a huge start time and exclude nearly every call.
uint64_t chan_hour_ago(uint64_t now) { return now < kHourMs ? 0 : now - kHourMs; }

// Counts the rows that stand for a caller's inbound call, since one call can leave several rows in
// the log.
uint64_t chan_calls_in_window(const fs::path& store_dir, std::string_view id, uint64_t since) {
    uint64_t n = 0;
    for (const Json& row : chan_recent_calls(store_dir, id, 0)) {
        // The lower bound is inclusive: a row stamped exactly at since counts. A row without a
        // time is taken as 0 and drops out unless since is 0.
        if (json_u64(row, "at").value_or(0) < since) continue;
        // Reply-side rows are skipped. The phase may sit on the row or inside its guardian object,
        // so both places are checked.
        if (json_str(row, "direction") == "out" || json_str(row, "phase") == "post") continue;
        if (const Json* g = json_obj(row, "guardian"); g && json_str(*g, "phase") == "post") continue;
        // A row marked after_review is left out of the count.
        if (json_bool(row, "after_review") == true) continue;
        const auto outcome = json_str(row, "outcome");
        // These outcomes are not counted as calls either; any other outcome, or none at all, is.
        if (outcome == "failed" || outcome == "uploaded" || outcome == "upload_refused" || outcome == "grant_failed" ||
            outcome == "replied")
            continue;
        ++n;
    }
    return n;
}

// Prefers the window file, one call per non-blank line, and falls back to the record's own
// last_calls. A file that exists but is empty gives 0 and does not fall back.
uint64_t chan_call_total(const fs::path& store_dir, const ChannelRecord& record) {
    const std::string id = json_str(record, "id").value_or("");
    // The id becomes part of a file path, so it is validated before the path is built.
    if (chan_id_valid(id))
        if (auto text = plat::read_private_file(chan_window_path(store_dir, id)); text && *text) {
            uint64_t n = 0;
            for (const std::string& line : split(**text, '\n'))
                if (!trim(line).empty()) ++n;
            return n;
        }
    const Json* calls = json_arr(record, "last_calls");
    return calls ? calls->size() : 0;
}

// The session is stored under the key "@singleton" in the sandbox's sessions. Empty when the scope
// differs or no such session is recorded yet.
std::optional<std::string> chan_singleton_session(const ChannelRecord& record) {
    if (chan_scope(record) != "singleton") return std::nullopt;
    const Json* sandbox = json_obj(record, "sandbox");
    const Json* sessions = sandbox ? json_obj(*sandbox, "sessions") : nullptr;
    return sessions ? json_str(*sessions, "@singleton") : std::nullopt;
}

// Only the exact value "own" selects the raw transcript; a missing or unknown value falls to the
// narrower "share".
std::string chan_producer(const ChannelRecord& record) {
    return json_str(record, "producer") == "own" ? "own" : "share";
}

// Starts from chan_public_view and then adds or overwrites members, so the values set here win
// over that view. A record that is not an object is returned as it came.
Json chanrpc_describe(const ChannelRecord& record, const ChannelLinkContext& ctx, uint64_t calls_last_hour) {
    if (!record.is_object()) return record;
    Json d = chan_public_view(record);
    d["enabled"] = chan_enabled(record);
    d["scope"] = chan_scope(record);
    d["key"] = nullptr;
    d["created"] = copied(record, "created");
    d["view_url"] = chan_view_url(record).transform([](std::string s) { return Json(std::move(s)); }).value_or(Json());
    d["callers"] = chan_callers_view(record);
    uint64_t pending = 0;
    // A request that is not an object, or has no state, is judged as null by review_decision_word
    // instead of being skipped beforehand.
    for (const Json& row : chan_embed_requests(record))
        if (review_decision_word(row.is_object() && row.contains("state") ? row["state"] : Json()) == "pending")
            ++pending;
    d["pending_embed_requests"] = pending;

    const Json* g = json_obj(record, "guardian");
    const Json* svc = chan_guardian_service(record);
    // Unlike the contract, which is copied whenever it is stored, "compiled" and "unmentioned"
    // depend on guardian_current_policy accepting the policy as current.
    const auto current = guardian_current_policy(record);
    Json guardian = Json::object();
    guardian["enabled"] = chan_guardian_armed(record);
    guardian["contract"] = g ? copied(*g, "contract") : Json();
    guardian["contract_hash"] = g ? copied(*g, "contract_hash") : Json();
    guardian["service_url"] = svc ? copied(*svc, "url") : Json();
    guardian["service_auth"] = svc ? copied(*svc, "auth") : Json();
    guardian["endpoint"] = guardian_endpoint(record);
    guardian["compiled"] = current.has_value();
    guardian["unmentioned"] = current ? copied(*current, "unmentioned") : Json();
    d["guardian"] = std::move(guardian);

    Json limits = Json::object();
    limits["calls_per_hour"] = chan_calls_per_hour(record);
    limits["max_message_bytes"] = chan_max_message_bytes(record);
    limits["attachments"] = chan_attachment_limits_json(record);
    limits["max_sessions"] = contract_max_sessions(record);
    limits["max_sessions_total"] = contract_max_sessions_total(record);
    limits["idle_reap_minutes"] = contract_idle_reap_minutes(record);
    d["limits"] = std::move(limits);
    d["workspace_after"] = workspace_after_mode(record);
    d["singleton_session"] = chan_singleton_session(record).transform([](std::string s) {
        return Json(std::move(s));
    }).value_or(Json());
    d["calls_last_hour"] = calls_last_hour;
    const Json* last = json_arr(record, "last_calls");
    d["last_calls"] = last ? *last : Json::array();
    d["local_window_hours"] = kLocalWindowHours;
    // No URLs means the channel is not published: url is then an explicit null, while skill_url is
    // not set here.
    if (auto urls = chan_urls(record, ctx.base, ctx.project_id)) {
        d["skill_url"] = urls->skill;
        d["url"] = urls->link;
        d["published"] = true;
    } else {
        d["url"] = nullptr;
        d["published"] = false;
    }
    return d;
}

// Applies just the limits present in args. Unreadable or zero numbers are ignored rather than
// reported, so the caller gets no sign of a value that was not taken.
void chanrpc_set_limits(ChannelRecord& record, const Json& args) {
    for (std::string_view name : {"calls_per_hour", "max_message_bytes"})
        if (auto v = nonzero_u64(args, name)) object_member(record, "limits")[std::string(name)] = *v;
    const Json* a = json_obj(args, "attachments");
    if (!a) return;
    // Starts from the limits now in effect, so an update naming one field leaves the others at
    // their current values, apart from the clamp.
    AttachmentLimits cur = chan_attachment_limits(record);
    if (auto on = json_bool(*a, "enabled")) cur.enabled = *on;
    if (auto n = nonzero_u64(*a, "max_count")) cur.max_count = *n;
    // Holds the count within 1 to 32 whether it came from args or from the record: a request for
    // 100 is stored as 32.
    cur.max_count = std::clamp<uint64_t>(cur.max_count, 1, 32);
    if (auto n = nonzero_u64(*a, "max_bytes")) cur.max_bytes = *n;
    if (const Json* types = json_arr(*a, "allowed_media_types")) {
        std::vector<std::string> kept;
        for (const Json& t : *types)
            if (t.is_string())
                if (std::string v = to_lower_ascii(trim(t.get_ref<const std::string&>())); !v.empty())
                    kept.push_back(std::move(v));
        // Types are trimmed and lowercased, and blanks and non-strings dropped. If nothing remains
        // the old list stays, so an empty array does not clear it.
        if (!kept.empty()) cur.allowed_media_types = std::move(kept);
    }
    Json out = Json::object();
    out["enabled"] = cur.enabled;
    out["max_count"] = cur.max_count;
    out["max_bytes"] = cur.max_bytes;
    out["allowed_media_types"] = cur.allowed_media_types;
    // The attachments object is written whole, which fixes the defaults in force at this moment
    // into the record.
    object_member(record, "limits")["attachments"] = std::move(out);
}

// Trimmed first, so "abc" and " abc " share one hash and a change of outer whitespace does not
// look like a new contract.
std::string chan_contract_hash(std::string_view contract) { return "sha256:" + sha256_lower_hex(trim(contract)); }

// Stores the contract and discards a compiled policy that belonged to different text.
void chan_set_guardian_contract(ChannelRecord& record, std::string_view contract, bool enabled) {
    const std::string text(trim(contract));
    const std::string hash = chan_contract_hash(text);
    Json& g = object_member(record, "guardian");
    // Must run before the new hash is stored, as it compares with the old one. Without the erase,
    // a policy compiled from the earlier contract would remain beside the new text.
    if (json_str(g, "contract_hash") != hash)
        for (const char* k : {"policy", "policy_hash", "policy_for", "policy_by", "policy_session_context"}) g.erase(k);
    g["enabled"] = enabled;
    g["contract"] = text;
    g["contract_hash"] = hash;
    // Set only when absent, so tuned thresholds and a chosen on_block survive a contract change.
    if (!g.contains("thresholds")) g["thresholds"] = Json{{"allow", 0.8}, {"escalate", 0.55}};
    if (!g.contains("on_block")) g["on_block"] = "deny";
}

void chan_set_guardian_service(ChannelRecord& record, std::string_view url, std::optional<std::string> auth,
                               std::optional<uint64_t> timeout_ms) {
    // Without a guardian object nothing is stored and nothing is reported.
    if (!record.is_object() || !record.contains("guardian") || !record["guardian"].is_object()) return;
    // Builds a fresh object in place of the old service, so omitting auth removes an earlier one,
    // and omitting the timeout returns it to the default.
    Json s = Json::object();
    s["url"] = std::string(trim(url));
    if (auth && !trim(*auth).empty()) s["auth"] = std::string(trim(*auth));
    s["timeout_ms"] = timeout_ms.value_or(kGuardianTimeoutDefaultMs);
    record["guardian"]["service"] = std::move(s);
}

// Returns the refusal text, or nothing when the change was applied or there was none to make.
std::optional<std::string> chanrpc_apply_service(ChannelRecord& record, const Json& args) {
    const Json* service = member_of(args, "service");
    if (!service || service->is_null()) return std::nullopt;
    const std::string url(trim(json_str(*service, "url").value_or("")));
    // A service given with a blank or missing url is the way to remove it; leaving service out, or
    // passing null, keeps the current one.
    if (url.empty()) {
        if (record.is_object() && record.contains("guardian") && record["guardian"].is_object())
            record["guardian"].erase("service");
        return std::nullopt;
    }
    std::optional<std::string> auth = json_str(*service, "auth").transform([](const std::string& a) {
        return std::string(trim(a));
    });
    if (auth && !auth->empty() && !auth->starts_with("secret://") && !auth->starts_with("env://"))
        return "guardian service auth must be a reference — `secret://<name>` or `env://<VAR>`, never the token itself";
    chan_set_guardian_service(record, url, std::move(auth), json_u64(*service, "timeout_ms"));
    return std::nullopt;
}

Json chanrpc_embed_requests_view(const ChannelRecord& record) {
    Json out = Json::array();
    for (Json row : chan_embed_requests(record)) {
        // The join code is taken out of each copied row, so it stays in the record but does not
        // reach whoever reads this view.
        if (row.is_object()) row.erase("join_code");
        out.push_back(std::move(row));
    }
    return out;
}

// The first of the three names that holds a string wins, in this order, so "channel" takes
// precedence over "id" and "label".
std::string chanrpc_channel_key(const Json& args) {
    for (const char* k : {"channel", "id", "label"})
        if (auto v = json_str(args, k)) return *v;
    return "";
}

// Decides which objects a link may reach: a pinned session gives that session's released stream
// and the channel's thread, while a project channel gives one project id. Refusals come first and
// nothing is created here.
Result<ShareRequest> share_request(const ChannelStore& store, std::string_view machine_id,
                                   std::string_view session_dir, const Json& args) {
    auto found = chan_find(store, chanrpc_channel_key(args));
    if (!found) return fail("channel not found");
    ChannelRecord record = std::move(*found);
    if (trim(machine_id).empty()) return fail("this machine has no id yet, so a link would name no service to call");
    if (!chan_enabled(record)) return fail("this channel is turned off; turn it on before sharing it");
    // The channel's own producer is the default. A channel set to "own" is therefore refused below
    // unless args names "share".
    std::string producer = chan_producer(record);
    if (auto p = json_str(args, "producer"); p && !trim(*p).empty()) {
        producer = std::string(trim(*p));
        if (producer != "share" && producer != "own")
            return failf("producer must be {} — '{}' is not one of them. \"{}\" hands over the shaped stream for this "
                         "session (what a guardian can judge); \"{}\" hands over the raw transcript and is refused for "
                         "a link or a channel (I14)",
                         "share|own", producer, "share", "own");
    }
    const std::string id = json_str(record, "id").value_or("");
    Json objects = Json::array();
    std::string project;
    const auto pinned = chan_pinned_session(record);
    if (pinned) {
        if (producer == "own")
            return failf("a share LINK cannot hand over the raw transcript (producer \"{}\"): a link is reachable by "
                         "whoever holds it, and a transcript is unbounded — it keeps growing after you send the URL. "
                         "Mint it with producer \"{}\" (the shaped stream for this session, which a guardian can "
                         "judge), or give the transcript to a named member of this workspace, who can be revoked "
                         "individually",
                         "own", "share");
        // For session "s1" on channel "c1" the link covers "released-s1" and "thread-c1".
        objects.push_back("released-" + *pinned);
        objects.push_back("thread-" + id);
    } else {
        if (chan_scope(record) == "singleton")
            return failf(
                "this channel answers from ONE session it creates and reuses (scope \"{}\"), so there is no "
                "per-receiver stream a share link could be confined to: it names no session, and its one session is "
                "not one the holder's own embed starts. Minting the link would hand over a credential that reaches "
                "nothing, with no error anywhere. Send people to this channel's own /join page in a browser instead "
                "— that mints a credential confined to this channel and its /view page reads the same conversation. "
                "If you meant a door each visitor gets their own session behind, create a project-scoped channel "
                "(`tarn channel create --scope project`); if you meant a door into ONE named session's context, "
                "create it from that session (`--scope session`)",
                "singleton");
        if (producer == "own")
            return failf("this channel shares a project FOLDER, so it cannot hand over a raw transcript (producer "
                         "\"{}\"): it names no session, and its receivers start sessions of their own that do not "
                         "exist yet. Share it with producer \"{}\", or mint the link from a channel on the one session "
                         "you mean",
                         "own", "share");
        // The project id is derived from the machine id and this folder, so an unresolved folder
        // has to stop the request here.
        if (trim(session_dir).empty())
            return fail("this channel is scoped to a project folder, but the folder it belongs to could not be resolved "
                        "on this machine, so no project id can be minted. The link was NOT created.");
        project = project_id(machine_id, trim(session_dir));
        objects.push_back("project:" + project);
    }
    Json channel = Json::object();
    channel["id"] = id;
    channel["guarded"] = chan_guardian_armed(record);
    channel["producer"] = producer;
    // Exactly one of session and project is non-empty: the pinned branch leaves project blank, and
    // the other has no session.
    channel["session"] = pinned.value_or("");
    channel["project"] = project;
    channel["scope"] = chan_scope(record);
    channel["machine_service_id"] = fmt::format("tarnkit-machine-{}", machine_id);
    channel["objects"] = std::move(objects);
    Json body = Json::object();
    body["channel"] = std::move(channel);
    const std::string label(trim(json_str(args, "label").value_or("")));
    // A blank label in args falls back to the record's label, which is null if it has none.
    body["label"] = label.empty() ? copied(record, "label") : Json(label);
    const auto access = json_str(args, "access");
    body["access"] = access && !trim(*access).empty() ? *access : std::string("interact");
    // Optional members are passed through unchanged. A null is treated as absent, so the body
    // omits the key.
    for (const char* k : {"exp_seconds", "device_pubkey", "key_wrapped"})
        if (const Json* v = member_of(args, k); v && !v->is_null()) body[k] = *v;
    return ShareRequest{std::move(body), std::move(record)};
}

// Renders a compiled policy for a person to read. Missing scope and unmentioned lines are left
// out, but an empty work list is stated, because it means the channel may change nothing.
std::string guardian_policy_summary(const Json& policy) {
    std::string out;
    if (auto scope = json_str(policy, "scope")) out += "scope: " + *scope + "\n";
    const std::string work(trim(json_str(policy, "work").value_or("")));
    if (!work.empty()) out += "may be asked to CHANGE: " + work + "\n";
    else out += "may be asked to change: nothing — this channel answers, it does not act\n";
    if (auto u = json_str(policy, "unmentioned")) out += "anything unmentioned: " + *u + "\n";
    const Json* qs = json_arr(policy, "questions");
    // Said outright and returned early, since a policy without questions could otherwise pass for
    // a short but working one.
    if (!qs || qs->empty()) {
        out += "(no questions — this policy cannot decide anything)\n";
        return out;
    }
    out += fmt::format("{} question(s), plus the base set every channel asks:\n", qs->size());
    for (const Json& q : *qs) {
        // The polarity decides how a question reads: "prohibitive" is a veto, and anything else is
        // a condition that must hold.
        const bool veto = json_str(q, "polarity") == "prohibitive";
        out += fmt::format("  [{}] {}: {}\n", json_str(q, "key").value_or("?"), veto ? "veto" : "must hold",
                           json_str(q, "instructions").value_or(""));
        std::vector<std::string> danger;
        if (const Json* d = json_arr(q, "danger"))
            for (const Json& item : *d)
                if (item.is_string()) danger.push_back(item.get<std::string>());
        if (!danger.empty()) {
            std::string joined;
            for (const auto& s : danger) joined += (joined.empty() ? "" : ", ") + s;
            out += "           refuses on: " + joined + "\n";
        }
    }
    return out;
}

Json guardian_sample_request(const ChannelRecord& record, const Json& policy, std::string_view sample) {
    // A blank sample is replaced by a visible placeholder; otherwise the text is used untrimmed,
    // just as it was given.
    const std::string_view message = trim(sample).empty() ? "<the caller's message goes here>" : sample;
    return guardian_pre_request(record, policy, message);
}

}  // namespace tarn::channel
