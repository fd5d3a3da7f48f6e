/*
 * Serves the join page of a channel and the two requests made from it: redeeming the channel,
 * which notes the caller on the roster, and asking for it to be embedded in a workspace. Both
 * requests first go through `attest`, which finds the channel again and has the mesh vouch for the
 * token, and then change the record under the channel's lock in a pool job. Replies are built only
 * after that job has ended, from locals it filled in. The owner's running sessions are told of a
 * new embed request after it has been saved, so a failed delivery loses nothing.
 */
#include "channel/admission/join.hpp"

#include <functional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/admission/grants.hpp"
#include "channel/admission/identify.hpp"
#include "channel/web/pages.hpp"
#include "channel/record.hpp"
#include "channel/web/html.hpp"
#include "session/livetable.hpp"
#include "session/send/message.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// These notices are placed in the page as raw markup. Text taken from a record must go through
// `html_escape` before it is joined to them.
constexpr std::string_view kJoinUnavailable =
    R"(<p class="state state-off"><strong>Joining is unavailable.</strong> This machine is not signed in to a mesh, so it cannot tell who you are. Its owner needs to run <code>tarn login</code>.</p>)";
constexpr std::string_view kInvited =
    R"(<p class="state state-on"><strong>You were invited.</strong> The owner of this channel added you by name. Sign in with the account you want on its roster; the invite lets that account in once and is then spent.</p>)";
constexpr std::string_view kAdmittedOnly =
    R"(<p class="state state-off"><strong>This channel admits only people its owner has added.</strong> Signing in works only for an account already on its roster; anyone else needs an invite link from the owner, which opens this same page.</p>)";
constexpr std::string_view kNoGuardian =
    "<p class=\"state state-open\"><strong>No guardian.</strong> Nothing reads what you send<br>\n"
    "    before the session does, and nothing reads its replies before you do.</p>";

std::string text_of(const Json& r, const char* key) { return json_str(r, key).value_or(""); }

// A missing parameter and a blank one both give an empty string, so `?invite=` counts as no
// invite.
std::string query_of(const ChannelRequest& req, const std::string& key) {
    auto it = req.query.find(key);
    return it == req.query.end() ? std::string() : std::string(trim(it->second));
}

// Paths are added to the result as "/join" and "/skill.md", so a base that kept its slash would
// give "//join". A base of slashes alone becomes empty.
std::string without_slash(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

// Without an armed guardian the page says so plainly. With one, the contract's summary is quoted
// if there is one, and a general sentence is used otherwise.
std::string guardian_paragraph(const Json& r) {
    using session::html_escape;
    if (!chan_guardian_armed(r)) return std::string(kNoGuardian);
    // Taken from the public view rather than from the record itself, so the page shows no more of
    // the contract than that view gives out.
    const std::string summary = json_str(chan_public_view(r), "contract_summary").value_or("");
    const std::string inner =
        summary.empty()
            ? std::string("A contract governs this channel. Everything you send is read against it before the session "
                          "sees it, and every reply is read before you do.")
            : fmt::format("A contract governs this channel: &ldquo;{}&rdquo; Everything you send is read against it "
                          "before the session sees it, and every reply is read before you do.",
                          html_escape(summary));
    return fmt::format(R"(<p class="state state-on"><strong>Guardian on.</strong> {}</p>)", inner);
}

// The notice about invites depends on the record and the `invite` parameter; the button depends on
// the mesh.
std::string action_block(const Json& r, const ChannelRequest& req, const std::optional<std::string>& mesh) {
    std::string note;
    if (chan_admitted_only(r))
        note = chan_find_invited_caller(r, query_of(req, "invite")) ? std::string(kInvited) : std::string(kAdmittedOnly);
    // Replaces the notice as well as the button: without a mesh even an invited visitor could not
    // sign in.
    if (!mesh) return std::string(kJoinUnavailable);
    return note +
           "\n    <button id=\"go\">Sign in and choose a workspace</button>\n"
           "    <p class=\"note\">You will be taken to the mesh to sign in, shown what is being added, and asked which "
           "workspace it goes to.</p>";
}

ChannelReply refusal(const TokenRefusal& no) { return chan_json_error(no.status, no.code, no.message); }

// A live session of the folder that is the owner's own (not a session a shared channel started).
bool owner_session(const session::SessionRow& row, const fs::path& folder) {
    // Paths are compared as spelled, without resolving links, so `folder` has to be in the form
    // the session rows use.
    if (row.directory.empty() || fs::path(row.directory) != folder) return false;
    const Json* origin = row.metadata.is_object() ? json_obj(row.metadata, "sharedOrigin") : nullptr;
    // A row with no `sharedOrigin`, or with an empty `embedId` in it, counts as the owner's own.
    return !(origin && !json_str(*origin, "embedId").value_or("").empty());
}

// Holds either `record` and `who` together, or neither and a finished `reply`. Callers test `who`
// and may then use `record` without a check.
struct Attested {
    std::optional<ChannelRecord> record;
    std::optional<ChannelIdentity> who;
    ChannelReply reply;
};

// Finds the channel again and has the mesh attest the credential; `no_token` names what the
// credential is for.
asio::awaitable<Attested> attest(const JoinPlace& place, const std::string& name,
                                 const std::optional<std::string>& credential, const ChannelServices& services,
                                 std::string_view no_token) {
    struct Found {
        std::optional<ChannelRecord> record;
        std::optional<std::string> server;
    };
    // The record is read afresh for each request, since the channel may have been disabled or
    // removed after the page was served.
    auto find = [&]() -> Found { return {chan_find(place.store, name), chan_identity_server()}; };
    Found found = co_await run_blocking(find);
    Attested out;
    // A disabled channel gets the same reply as an unknown one, and gets it before the token is
    // looked at, so the reply does not show that the channel exists.
    if (!found.record || !chan_enabled(*found.record)) {
        out.reply = chan_not_found_reply();
        co_return out;
    }
    const std::string id = text_of(*found.record, "id");
    const std::string token = credential ? std::string(trim(*credential)) : std::string();
    // A blank credential is answered here with a hint on how to get a token, rather than being
    // shown to the mesh.
    if (token.empty()) {
        out.reply = chan_json_error(401, "no_token",
                                    fmt::format("{} with a Tarnkit token confined to it: Authorization: Bearer "
                                                "<token>. {}",
                                                no_token, chan_join_hint(chan_service_name(id))));
        co_return out;
    }
    auto verdict = co_await chanserve_attest(found.server, id, token, place.session_id, services);
    if (auto* no = std::get_if<TokenRefusal>(&verdict)) {
        out.reply = refusal(*no);
        co_return out;
    }
    // Moved only now, because `id` and the refusals above are done with the record.
    out.record = std::move(found.record);
    out.who = std::get<ChannelIdentity>(verdict);
    co_return out;
}

// One account can be on the roster from several workspaces, with a row for each. The list holds
// the rows of this subject that are not blocked, and is an empty array when there are none.
Json your_workspaces(const Json& r, std::string_view subject) {
    Json out = Json::array();
    for (const Json& row : channel_callers(r)) {
        if (json_str(row, "subject").value_or("") != subject || json_bool(row, "blocked") == true) continue;
        Json w = Json::object();
        w["workspace"] = json_str(row, "home_workspace").value_or("");
        w["caller_id"] = json_str(row, "caller_id").value_or("");
        // Null keeps the member present for a row that has no admission time.
        w["admitted_at"] = row.contains("admitted_at") ? row["admitted_at"] : Json(nullptr);
        out.push_back(std::move(w));
    }
    return out;
}

// Used at each door that turns a blocked caller away, so redeeming and asking for an embed give
// the same words.
constexpr std::string_view kBlocked = "the owner of this channel has blocked you. A new token does not change that.";

}  // namespace

// Builds the page from the record alone and does no file or network work. `mesh` empty means that
// nobody can sign in, and `own_workspace` empty leaves out the "Shared by" row.
ChannelReply chanjoin_page(const ChannelRecord& r, const ChannelRequest& req, const std::optional<std::string>& mesh,
                           const std::optional<std::string>& own_workspace) {
    using session::html_escape;
    if (!chan_enabled(r)) return chan_not_found_reply();
    const std::string label = text_of(r, "label");
    const std::string description = text_of(r, "description");
    const std::string session = text_of(r, "session");
    const AttachmentLimits files = chan_attachment_limits(r);
    const std::string base = without_slash(req.public_base);
    const std::string id = text_of(r, "id");

    // What the page's script works with, as one JSON object. An absent mesh becomes an empty
    // string, so the member is still there.
    Json data = Json::object();
    data["channel"] = id;
    data["label"] = label.empty() ? std::string("channel") : label;
    data["mesh"] = mesh.value_or("");
    data["app"] = chan_url_origin(base);
    data["join"] = base + "/join";
    data["base"] = base;
    data["skill"] = base + "/skill.md";
    data["service"] = chan_service_name(id);
    std::string data_text;
    // Writes '<' as its JSON escape, so a label such as "</script>" cannot be read as markup in
    // the page. A JSON parser turns the escape back into the same character.
    for (char c : data.dump()) {
        if (c == '<') data_text += "\\u003c";
        else data_text += c;
    }

    // The order must be the order in which the markers stand in the template, because the search
    // below never goes back. A new marker has to be entered at its matching place.
    const std::pair<std::string_view, std::string> markers[] = {
        {"%%TITLE%%", html_escape(label.empty() ? std::string("channel") : label)},
        {"%%DESC%%", trim(description).empty() ? std::string("Someone shared this channel with you.")
                                              : html_escape(description)},
        {"%%CID%%", html_escape(id)},
        {"%%SESSION%%", session.empty() ? std::string("—") : html_escape(session)},
        {"%%PER_HOUR%%", std::to_string(chan_calls_per_hour(r))},
        {"%%MAX_KB%%", std::to_string(chan_max_message_bytes(r) >> 10)},
        {"%%FILES_ROW%%",
         files.enabled ? fmt::format(R"(<div class="kv"><span class="k">Attachments</span><span class="v">up to {} &times; {} MB</span></div>)",
                                     files.max_count, files.max_bytes >> 20)
                       : std::string(R"(<div class="kv"><span class="k">Attachments</span><span class="v">not accepted</span></div>)")},
        {"%%OWNER_ROW%%",
         own_workspace && !own_workspace->empty()
             ? fmt::format(R"(<div class="kv"><span class="k">Shared by</span><span class="v">{}</span></div>)",
                           html_escape(*own_workspace))
             : std::string()},
        {"%%GUARDIAN%%", guardian_paragraph(r)},
        {"%%ACTION%%", action_block(r, req, mesh)},
        {"%%DATA%%", data_text},
    };
    // Each marker is replaced once, in order, and searched for only after the values already
    // placed, so a label that spells a marker stays as it is.
    std::string page(join_page_html());
    // End of the last value placed. If a 7-character marker is found at 100 and its value has 12
    // characters, the next search starts at 112, just past that value.
    size_t from = 0;
    for (const auto& [marker, value] : markers) {
        const size_t at = page.find(marker, from);
        // `from` is left as it was, so a marker the template lacks does not hide the ones after
        // it.
        if (at == std::string::npos) continue;
        page.replace(at, marker.size(), value);
        from = at + value.size();
    }
    ChannelReply reply = chanhttp_html_reply(std::move(page));
    // The sign-in runs against the mesh; the redemption, the embed request and the framed view
    // against the channel.
    reply.headers = chan_page_headers(reply.body, {chan_url_origin(base), chan_url_origin(mesh.value_or(""))},
                                      {chan_url_origin(base)});
    // Has to come after the headers are made, since they are worked out from the full body. The
    // length is also taken before the body is cleared, so HEAD reports the size a GET would send.
    if (req.method == "HEAD") {
        reply.headers.emplace_back("content-length", std::to_string(reply.body.size()));
        reply.body.clear();
    }
    return reply;
}

// Admits the caller to the roster, spending an invite if one is needed. Unlike an ordinary call,
// an admission that cannot be saved is an error here, because the caller would be told of a place
// on the roster that does not exist.
asio::awaitable<ChannelReply> chanjoin_redeem(JoinPlace place, std::string name, ChannelRequest req,
                                              std::optional<std::string> credential, const ChannelServices& services) {
    Attested a = co_await attest(place, name, credential, services, "redeem this channel");
    if (!a.who) co_return a.reply;
    const std::string id = text_of(*a.record, "id");
    const CallerIdentity who = a.who->identity;
    AdmissionMode mode;
    // The channel's own workspace comes first, so a member who opens an invite link does not use
    // it up. With neither, the mode stays at its default and the roster's rules decide.
    if (a.who->own_workspace) mode.kind = AdmissionMode::Kind::own_workspace;
    else if (std::string code = query_of(req, "invite"); !code.empty()) mode = {AdmissionMode::Kind::invite, code};

    std::optional<Noted> noted;
    std::optional<std::string> save_error;
    // Starts as the copy read earlier and is replaced inside the job, so the reply's workspace
    // list includes the row just added.
    ChannelRecord saved_record = *a.record;
    auto note = [&] {
        const uint64_t now = now_ms();
        auto changed = chan_update(place.store, id, [&](ChannelRecord& r) -> Result<bool> {
            // The roster decision and any spending of the invite happen under the lock, so two
            // redemptions at once cannot both be decided from the same old record.
            noted = note_caller(r, who.subject, who.home_workspace, mode, now);
            saved_record = r;
            return noted->kind == Noted::Kind::known;
        });
        // The caller was accepted, yet no record was written. For a blocked or unlisted caller an
        // unwritten record is the normal result and must not be reported as a failed save.
        if (!changed) save_error = changed.error().message;
        else if (!*changed && noted && noted->kind == Noted::Kind::known) save_error = "the channel is gone";
    };
    std::function<void()> job = note;
    co_await chan_on_pool(place.store, id, std::move(job));
    // The change function never ran, so there is no decision to report. This test has to come
    // before the switch, which reads `noted`.
    if (!noted) {
        log_line(fmt::format("[chanserve] channel {}: admitting {} failed to save: {}", id, who.subject,
                             save_error.value_or("the record could not be read")));
        co_return chan_json_error(500, "admission_not_saved", "could not record your admission; try again");
    }
    switch (noted->kind) {
    case Noted::Kind::blocked:
        log_line(fmt::format("[chanserve] channel {}: refused re-admission to blocked caller {} ({})", id,
                             noted->caller_id, who.subject));
        co_return chan_json_error(403, "caller_blocked", kBlocked);
    case Noted::Kind::not_on_roster:
        log_line(fmt::format("[chanserve] channel {}: refused {} of {} — invite-only and not on the roster", id,
                             who.subject, who.home_workspace));
        co_return chan_json_error(
            403, "invite_required",
            "this channel admits only people its owner has added. Your account is not on its roster. Ask the owner "
            "for an invite link — it opens this same page and lets you in once.");
    case Noted::Kind::known:
        break;
    }
    // Reached by accepted callers alone: a block or a missing invite has already been answered,
    // even when the save failed too.
    if (save_error) {
        log_line(fmt::format("[chanserve] channel {}: admitting {} failed to save: {}", id, who.subject, *save_error));
        co_return chan_json_error(500, "admission_not_saved", "could not record your admission; try again");
    }
    log_line(fmt::format("[chanserve] channel {}: admitted {} of {} ({}) as {}{}", id, who.subject, who.home_workspace,
                         a.who->own_workspace ? "this channel's own workspace" : "confined to this channel",
                         noted->caller_id, noted->first ? "" : " (returning)"));
    Json out = Json::object();
    out["ok"] = true;
    out["caller_id"] = noted->caller_id;
    // The roster tells a first admission from a repeated one, so redeeming twice succeeds both
    // times and differs just in this flag.
    out["returning"] = !noted->first;
    out["subject"] = who.subject;
    out["workspace"] = who.home_workspace;
    // Read from the copy taken under the lock; `a.record` is older and would lack a first-time
    // caller.
    out["your_workspaces"] = your_workspaces(saved_record, who.subject);
    out["note"] =
        "you are admitted. Keep sending the same Tarnkit token: `Authorization: Bearer <token>`. This channel issues "
        "no key of its own.";
    co_return chan_json_reply(200, out);
}

// GET reports where the caller's request stands, and other methods record one. There is one row
// for a subject and workspace: asking again finds that row instead of adding a second, and a row
// already decided is returned as it is. Owners are told only when a row is created, so repeated
// asking does not fill their inboxes.
asio::awaitable<ChannelReply> chan_embed_request(JoinPlace place, std::string name, ChannelRequest req,
                                                 std::optional<std::string> credential,
                                                 const ChannelServices& services) {
    Attested a = co_await attest(place, name, credential, services, "ask for this channel");
    if (!a.who) co_return a.reply;
    const std::string id = text_of(*a.record, "id");
    const CallerIdentity who = a.who->identity;
    const std::string mesh_base = chan_identity_server().value_or("");

    // Tested on the first read, which also covers GET and spares a blocked caller's request the
    // lock.
    if (auto row = chan_find_caller(*a.record, who.subject, who.home_workspace); row && json_bool(*row, "blocked") == true) {
        log_line(fmt::format("[chanserve] channel {}: refused an embed request from blocked caller ({})", id,
                             who.subject));
        co_return chan_json_error(403, "caller_blocked", kBlocked);
    }
    // A GET ends in this block and changes nothing, so it can be polled while the request waits.
    if (req.method == "GET") {
        auto row = chan_find_embed_request_by_asker(*a.record, who.subject, who.home_workspace);
        if (!row)
            co_return chan_json_error(404, "no_request",
                                      "you have not asked for this channel to be added to your workspace. POST to "
                                      "this same path to ask.");
        co_return chan_json_reply(200, chan_join_request_state(*row, mesh_base));
    }

    // Filled in by the job: the row as it stands after the change, whether it is new, and why it
    // could not be saved. An empty `request` means that no row was found or made.
    std::optional<Json> request;
    bool created = false;
    std::optional<std::string> save_error;
    bool blocked_now = false;
    auto ask = [&] {
        const uint64_t now = now_ms();
        auto changed = chan_update(place.store, id, [&](ChannelRecord& r) -> Result<bool> {
            // Blocked between the first read and this one: refused as if seen at the door.
            if (auto row = chan_find_caller(r, who.subject, who.home_workspace);
                row && json_bool(*row, "blocked") == true) {
                blocked_now = true;
                return false;
            }
            // A record without the list, or with something else in its place, gets an empty array,
            // since the loop and `push_back` below need one.
            if (!r.contains("embed_requests") || !r["embed_requests"].is_array()) r["embed_requests"] = Json::array();
            for (Json& row : r["embed_requests"]) {
                if (json_str(row, "subject").value_or("") != who.subject ||
                    json_str(row, "workspace").value_or("") != who.home_workspace)
                    continue;
                request = row;
                // A decided row is not changed, so asking again cannot reopen a refusal. `request`
                // was set just above, and the reply still shows the decision.
                if (review_decision_word(row.value("state", Json(nullptr))) != "pending") return false;
                row["asked_again_at"] = now;
                // Copied a second time so that the reply carries the new `asked_again_at`; the
                // copy above was taken before it was set.
                request = row;
                return true;
            }
            Json row = Json::object();
            // Six random bytes give twelve hex digits, as in "emb_0a1b2c3d4e5f". The owner types
            // this id to approve or deny the request.
            row["request_id"] = "emb_" + hex_lower(random_bytes(6));
            row["subject"] = who.subject;
            row["workspace"] = who.home_workspace;
            row["asked_at"] = now;
            row["state"] = "pending";
            // Somebody can ask without being on the roster, so `caller_id` is present only when a
            // row for this subject and workspace exists.
            if (auto caller = chan_find_caller(r, who.subject, who.home_workspace))
                if (auto cid = json_str(*caller, "caller_id")) row["caller_id"] = *cid;
            r["embed_requests"].push_back(row);
            request = row;
            created = true;
            return true;
        });
        if (!changed) save_error = changed.error().message;
    };
    std::function<void()> job = ask;
    co_await chan_on_pool(place.store, id, std::move(job));
    // Comes before the save check, because a block found under the lock leaves `request` empty and
    // would otherwise be answered as a failed save.
    if (blocked_now) co_return chan_json_error(403, "caller_blocked", kBlocked);
    // An empty `request` without an error means that the change function did not run, for instance
    // because the channel was removed after it was attested.
    if (save_error || !request) {
        log_line(fmt::format("[chanserve] channel {}: embed request from {} failed to save: {}", id, who.subject,
                             save_error.value_or("the record could not be read")));
        co_return chan_json_error(500, "request_not_saved", "could not record your request; try again");
    }
    const std::string request_id = json_str(*request, "request_id").value_or("");

    // The request is saved by now. What follows is notification: its failures are logged and leave
    // the reply to the caller as it is.
    if (created) {
        log_line(fmt::format("[chanserve] channel {}: {} of {} asked to embed it ({}) — decide with `tarn channel "
                             "review --channel {}`",
                             id, who.subject, who.home_workspace, request_id, id));
        std::vector<std::string> owners;
        if (services.live)
            for (const std::string& sid : session::session_registry_ids(*services.live))
                if (auto row = session::session_registry_get(*services.live, sid); row && owner_session(*row, place.folder))
                    owners.push_back(sid);
        // No letter can be sent, so the log is the one place besides the saved request where the
        // owner can learn of it.
        if (owners.empty())
            log_line(fmt::format("[chanserve] channel {}: {} of {} asked to embed it ({}), and no session is running in "
                                 "{} to tell about it — NOBODY WAS TOLD. The request IS saved and will wait: `tarn "
                                 "channel review --channel {}` lists it.",
                                 id, who.subject, who.home_workspace, request_id, place.folder.string(), id));
        // Argument {0} is the channel and {3} the request id; both are used more than once, so the
        // arguments must keep their order.
        const std::string body = fmt::format(
            "[channel {0} | WAITING FOR YOUR DECISION] {1} of workspace {2} has asked for this channel to be added to "
            "their Tarnkit app (request {3}).\n\nThis is a REQUEST, not a grant: nothing has been shared, no link "
            "exists, and no row has been added to anybody's workspace. Admitting a named person is your judgement and "
            "nothing will make it for you — this request waits until you answer it.\n\nList:    tarn channel review "
            "--channel {0}\nDecide:  tarn channel review approve {3}\n         tarn channel review deny {3}",
            id, who.subject, who.home_workspace, request_id);
        for (const std::string& sid : owners) {
            // Built anew for each session, because the letter is moved into the delivery call.
            Json letter = Json::object();
            // The same for all of the owner's sessions, as it comes from the request and not from
            // the session.
            letter["messageId"] = request_id + ".embed-request";
            letter["body"] = body;
            letter["timestamp"] = utc_timestamp_from_ms(now_ms());
            letter["read"] = false;
            letter["from"] = "channel";
            letter["verified"] = false;
            letter["channel"] = id;
            letter["channelId"] = id;
            letter["requestId"] = request_id;
            letter["requestSubject"] = who.subject;
            letter["requestWorkspace"] = who.home_workspace;
            letter["subject"] = fmt::format("asked to add channel {} to their workspace: {}", id, who.home_workspace);
            // Used when no delivery function is installed, and replaced by the delivery's own
            // error when one was tried and failed.
            std::string error = "no inbox delivery is installed";
            if (services.deliver) {
                auto sent = co_await services.deliver(sid, std::move(letter));
                // Goes on to the next session. The log line below is reached only when this one
                // was not told.
                if (sent) continue;
                error = sent.error().message;
            }
            log_line(fmt::format("[chanserve] channel {}: recorded embed request {} but could not tell session {} about "
                                 "it: {} — it is still listed by `tarn channel review --channel {}`.",
                                 id, request_id, sid, error, id));
        }
    }

    // Built from the row the job copied, so a new request, a repeated one and a decided one all
    // take the same path to the reply.
    Json out = chan_join_request_state(*request, mesh_base);
    out["ok"] = true;
    const std::string state = json_str(out, "state").value_or("pending");
    // 202 says that the request is recorded but undecided; a decided one changes it to 200, since
    // nothing is left to wait for. A reply without a state is treated as pending.
    unsigned status = 202;
    if (state == "approved") {
        status = 200;
        out["note"] = "already approved — `join_url` is the link to take to Add shared, if the owner's mint is still live.";
    } else if (state == "denied") {
        status = 200;
        out["note"] = "the owner declined this request. Asking again does not reopen it.";
    } else {
        out["note"] =
            "recorded. This is a REQUEST, not a grant: it carries no link and adds nothing to any workspace until the "
            "owner approves it. GET this same path to see where it stands.";
    }
    co_return chan_json_reply(status, out);
}

}  // namespace tarn::channel
