#include "channel/meshsvc.hpp"

#include <cstdio>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/admission/front.hpp"
#include "channel/calls/handler.hpp"
#include "channel/admission/identify.hpp"
#include "channel/web/rowview.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"
#include "channel/store.hpp"
#include "session/livetable.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingChannel =
    "missing \"channel\" — say which channel you are calling, e.g. POST {\"channel\": \"c_…\", \"method\": \"POST\", "
    "\"path\": \"send\"}. A channel is reached at its own site, not by an RPC method: GET /skill.md tells a caller "
    "everything else.";
constexpr std::string_view kNotServing =
    "this machine is not serving that channel — it may be closed, it may never have existed, or it may be held by "
    "another machine in the workspace. `channelHosted` finds the one that holds it.";
constexpr std::string_view kUnbound =
    "this channel admits only callers bound to a Tarnkit account. Send your own token as `key`; the channel's GET "
    "/skill.md says how to get one and bind it.";
constexpr std::string_view kNoPlaneAsk =
    "this machine's daemon runs without the session plane, so it cannot carry a message to a channel";
constexpr std::string_view kSvcJsonType = "application/json; charset=utf-8";

// Built outside the coroutines: g++ 12 miscompiles braced lists of literals inside them.
Json one_member(std::string_view key, Json value) {
    Json out = Json::object();
    out[std::string(key)] = std::move(value);
    return out;
}

Json bulk_answer(const std::string& tunnel, const std::string& path) {
    return Json{{"hosted", true}, {"bulk", Json{{"tunnel", tunnel}, {"path", path}}}};
}

ChannelServiceAnswer svc_result(Json j) { return ChannelServiceAnswer{true, std::move(j), ""}; }
ChannelServiceAnswer svc_error(std::string_view code, std::string_view message) {
    return svc_result(chan_service_error(code, message));
}
ChannelServiceAnswer mesh_failure(std::string text) { return ChannelServiceAnswer{false, nullptr, std::move(text)}; }

std::string trimmed(const Json& args, std::string_view key) {
    return std::string(trim(json_str(args, key).value_or("")));
}

bool plane_up(const ChannelServiceContext& ctx) { return ctx.services && ctx.services->live && ctx.manager; }

Json list_hosted(const session::LiveSessions& live) {
    Json out = Json::array();
    std::set<std::string> folders, ids;
    for (const std::string& sid : session::session_registry_ids(live)) {
        auto row = session::session_registry_get(live, sid);
        if (!row || row->directory.empty() || !folders.insert(row->directory).second) continue;
        for (const ChannelRecord& r : chan_list_records(chan_store_at(row->directory).dir)) {
            if (auto e = r.find("enabled"); e != r.end() && e->is_boolean() && !e->get<bool>()) continue;
            const std::string id = json_str(r, "id").value_or("");
            if (!id.empty() && !ids.insert(id).second) continue;
            Json v = chan_public_view(r);
            v["session"] = chan_pinned_session(r).value_or(sid);
            out.push_back(std::move(v));
        }
    }
    return out;
}

// The channel's folder, the session holding it and the caller, or the error value that ends the call.
struct Resolved {
    LocatedChannel at;
    Identification who;
};
asio::awaitable<std::variant<Resolved, Json>> chan_service_resolve(const Json& args, const ChannelServiceContext& ctx) {
    const std::string channel = trimmed(args, "channel");
    if (channel.empty()) co_return chan_service_error("DENIED", kMissingChannel);
    auto resolve = [&] { return chan_resolve_owned(*ctx.services->live, channel, std::nullopt, ctx.machine_id); };
    const OwnedChannel owned = co_await run_blocking(resolve);
    if (owned.refusal) {
        auto body = json_parse(owned.refusal->body).value_or(Json::object());
        co_return chan_service_error(json_str(body, "error").value_or("OFFLINE"),
                                     json_str(body, "message").value_or(std::string(kNotServing)));
    }
    if (!owned.located) co_return chan_service_error("OFFLINE", kNotServing);
    std::optional<std::string> key;
    if (std::string k = trimmed(args, "key"); !k.empty()) key = k;
    Identification who =
        co_await chanserve_identify(chan_store_at(owned.located->folder), channel, owned.located->session_id, key,
                                    *ctx.services);
    if (who.kind == Identification::Kind::none) co_return chan_service_error("DENIED", kUnbound);
    if (who.kind == Identification::Kind::refused)
        co_return chan_service_error(who.refusal.status == 429 ? "RATE" : "DENIED", who.refusal.message);
    co_return Resolved{*owned.located, std::move(who)};
}

asio::awaitable<ChannelServiceAnswer> ask(const Json& args, const ChannelServiceContext& ctx) {
    if (!plane_up(ctx)) co_return svc_error("OFFLINE", kNoPlaneAsk);
    auto resolved = co_await chan_service_resolve(args, ctx);
    if (auto* refusal = std::get_if<Json>(&resolved)) co_return svc_result(std::move(*refusal));

    Json payload;
    auto p = args.find("payload");
    if (p == args.end() || p->is_null())
        co_return svc_error("DENIED",
                        "`ask` needs a payload: {\"payload\": {\"message\": \"…\"}} (a bare string is accepted as the "
                        "message)");
    if (p->is_object()) payload = *p;
    else if (p->is_string()) payload = one_member("message", *p);
    else
        co_return svc_error("DENIED", fmt::format("`payload` must be an object or a string, not {}",
                                              p->is_boolean() ? "a boolean" : p->is_number() ? "a number" : "an array"));
    if (const Json* att = json_arr(payload, "attachments"); att && !att->empty())
        co_return svc_error("DENIED",
                        "attachment bytes cannot cross the mesh, so this face accepts text only. Declare files at the "
                        "channel's own HTTP site (`POST /send` then `PUT /upload`); `GET /skill.md` says how.");

    const std::string channel = trimmed(args, "channel");
    ChannelRequest req;
    req.method = "POST";
    req.path = "send";
    req.body = json_compact(payload);
    ChannelCallContext cc;
    cc.machine_id = ctx.machine_id;
    cc.file_tunnel_base = chan_file_tunnel_base(ctx.file_tunnel_url);
    if (std::string k = trimmed(args, "key"); !k.empty()) cc.credential = k;
    const HandlerOutcome out = co_await chanserve_handle(std::move(req), *ctx.services, ctx.manager, channel, cc);
    if (out.kind == HandlerOutcome::Kind::forward) {
        std::fprintf(stderr,
                     "[channelsvc] POST send on channel %s answered with the byte lane (%s); the message was NOT "
                     "delivered. This is a routing bug in chanserve::serve, not a caller error.\n",
                     channel.c_str(), out.tunnel.c_str());
        co_return svc_error("OFFLINE",
                        "this channel answered a text message with its file lane; nothing was delivered. The machine's "
                        "log names the route.");
    }
    if (out.kind == HandlerOutcome::Kind::not_found) co_return svc_error("OFFLINE", kNotServing);
    const Json body = json_parse(out.reply.body).value_or(Json::object());
    if (out.reply.status == 202 && trim(json_str(body, "status").value_or("")) != "held_for_review") {
        const std::string call_id(trim(json_str(body, "call_id").value_or("")));
        if (call_id.empty())
            co_return svc_error("OFFLINE",
                            "this channel accepted the message but returned no call id, so there is no handle for its "
                            "answer. Nothing can be reported as delivered.");
        co_return svc_result(one_member("callId", call_id));
    }
    std::string text(trim(json_str(body, "message").value_or("")));
    if (text.empty()) text = trim(json_str(body, "error").value_or(""));
    if (text.empty()) text = fmt::format("the channel refused this message with status {}", out.reply.status);
    const unsigned s = out.reply.status;
    co_return svc_error(s == 202 ? "HELD" : s == 429 ? "RATE" : s == 503 ? "OFFLINE" : "DENIED", text);
}

Json http_shape(unsigned status, std::string_view code, std::string_view message) {
    Json out = Json::object();
    out["hosted"] = true;
    out["status"] = status;
    out["content_type"] = kSvcJsonType;
    out["body"] = json_compact(Json{{"error", code}, {"message", message}});
    return out;
}

asio::awaitable<ChannelServiceAnswer> channel_http(const Json& args, const ChannelServiceContext& ctx) {
    const std::string channel = trimmed(args, "channel");
    if (channel.empty()) co_return svc_result(http_shape(400, "missing_channel", kMissingChannel));
    if (!plane_up(ctx))
        co_return svc_result(http_shape(503, "channels_unavailable",
                                    "this machine's daemon runs without the session plane, so it cannot serve a "
                                    "channel"));
    auto hosted = [&] { return chan_locate(*ctx.services->live, channel).has_value(); };
    if (!co_await run_blocking(hosted)) co_return svc_result(one_member("hosted", false));

    ChannelRequest req;
    req.method = json_str(args, "method").value_or("GET");
    req.path = json_str(args, "path").value_or("");
    if (const Json* q = json_obj(args, "query"))
        for (auto it = q->begin(); it != q->end(); ++it)
            req.query[it.key()] = it->is_string() ? it->get<std::string>() : json_compact(*it);
    req.body = json_str(args, "body").value_or("");
    std::string base = json_str(args, "base_url").value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.public_base = base;
    ChannelCallContext cc;
    cc.machine_id = ctx.machine_id;
    cc.file_tunnel_base = chan_file_tunnel_base(ctx.file_tunnel_url);
    if (std::string k = trimmed(args, "key"); !k.empty()) cc.credential = k;
    const std::string kind = json_str(args, "target_kind").value_or("");
    const std::string target = json_str(args, "target_id").value_or("");
    if (!kind.empty() && !target.empty()) cc.owner = OwnerRef{kind, target};

    const HandlerOutcome out = co_await chanserve_handle(std::move(req), *ctx.services, ctx.manager, channel, cc);
    if (out.kind == HandlerOutcome::Kind::not_found) co_return svc_result(one_member("hosted", false));
    if (out.kind == HandlerOutcome::Kind::forward)
        co_return svc_result(bulk_answer(out.tunnel, out.path));
    Json headers = Json::array();
    for (const auto& [name, value] : out.reply.headers) headers.push_back(Json::array({name, value}));
    Json answer = Json::object();
    answer["hosted"] = true;
    answer["status"] = out.reply.status;
    answer["content_type"] = out.reply.content_type;
    answer["body"] = out.reply.body;
    answer["headers"] = std::move(headers);
    co_return svc_result(std::move(answer));
}

// The released rows of the session holding the channel that answer the caller's own calls: a row
// counts only when it names a call whose window row names this caller, as `/replies` reports a call
// only to its caller. Rows of other callers' calls, and rows of no call, are never shown, nor counted.
std::vector<Json> callers_released_rows(const LocatedChannel& at, std::string_view channel,
                                        const std::string& caller_id, uint64_t since) {
    std::vector<Json> rows = released_rows_after(at.folder, at.session_id, since);
    const ChannelStore store = chan_store_at(at.folder);
    const auto record = chan_find(store, channel);
    std::set<std::string> calls;
    if (record && !caller_id.empty())
        for (const Json& w : chan_recent_calls(store.dir, json_str(*record, "id").value_or(""), 0))
            if (json_str(w, "callerId") == caller_id)
                if (auto call = json_str(w, "callId"); call && !call->empty()) calls.insert(*call);
    std::erase_if(rows, [&](const Json& row) {
        auto call = json_str(row, "callId");
        return !call || !calls.contains(*call);
    });
    return rows;
}

// `subscribe`: where the caller's part of the released stream of the session holding the channel
// ends; `rows`: the caller's row views after `since`, only the newest `limit` of them when a limit
// is given.
asio::awaitable<ChannelServiceAnswer> released_follow(const std::string& method, const Json& args,
                                                      const ChannelServiceContext& ctx) {
    if (!ctx.services || !ctx.services->live) co_return svc_error("OFFLINE", kNotServing);
    auto resolved = co_await chan_service_resolve(args, ctx);
    if (auto* refusal = std::get_if<Json>(&resolved)) co_return svc_result(std::move(*refusal));
    const Resolved& r = std::get<Resolved>(resolved);
    const std::string channel = trimmed(args, "channel");
    const uint64_t since = method == "subscribe" ? 0 : json_u64(args, "since").value_or(0);
    auto mine = [&] { return callers_released_rows(r.at, channel, r.who.caller_id, since); };
    std::vector<Json> rows = co_await run_blocking(mine);
    if (method == "subscribe")
        co_return svc_result(one_member("cursor", rows.empty() ? 0 : json_u64(rows.back(), "seq").value_or(0)));
    const std::optional<uint64_t> limit = json_u64(args, "limit");
    Json views = Json::array();
    for (const Json& row : rows) views.push_back(row_envelope(row));
    if (limit && views.size() > *limit) views.erase(views.begin(), views.end() - static_cast<long>(*limit));
    co_return svc_result(one_member("rows", std::move(views)));
}

}  // namespace

Json chan_service_args(const Json& args, const std::optional<Json>& kwargs) {
    if (kwargs && kwargs->is_object()) return *kwargs;
    if (args.is_array() && !args.empty() && args[0].is_object()) return args[0];
    return Json::object();
}

Json chan_service_error(std::string_view code, std::string_view message) {
    return Json{{"error", Json{{"code", code}, {"message", message}}}};
}

std::string chan_file_tunnel_base(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const std::string_view label = url.substr(0, url.find_first_of(".:/"));
    return label.starts_with("tl-") && label.size() >= 4 ? std::string(label) : std::string();
}

asio::awaitable<ChannelServiceAnswer> chan_service_call(std::string method, Json args, ChannelServiceContext ctx) {
    if (method == "now") co_return svc_result(one_member("now", now_ms()));
    if (method == "list") {
        if (!ctx.services || !ctx.services->live) co_return svc_result(Json::array());
        auto listing = [&] { return list_hosted(*ctx.services->live); };
        co_return svc_result(co_await run_blocking(listing));
    }
    if (method == "channelHosted") {
        const std::string channel = trimmed(args, "channel");
        if (channel.empty() || !ctx.services || !ctx.services->live) co_return svc_result(one_member("hosted", false));
        auto hosted = [&] { return chan_locate(*ctx.services->live, channel).has_value(); };
        co_return svc_result(one_member("hosted", co_await run_blocking(hosted)));
    }
    if (method == "channelHttp") co_return co_await channel_http(args, ctx);
    if (method == "ask") co_return co_await ask(args, ctx);
    if (method == "rows" || method == "subscribe") co_return co_await released_follow(method, args, ctx);
    if (method == "send" || method == "receive" || method == "describe")
        co_return mesh_failure(fmt::format(
            "channels '{}' is retired (#0400). It belonged to the v1 channel plane, where a channel minted a `ck_…` "
            "and possession of that string admitted the holder. A channel now issues NO credential: the caller binds "
            "their own Tarnkit account and presents a token confined to the channel, which this daemon attests with "
            "the mesh on every call. Reach a channel at its own HTTP site — `GET /skill.md` for what `describe` "
            "answered, `POST /send`, `GET /replies` — which is served by `channelHttp` below.",
            method));
    co_return mesh_failure(fmt::format("unknown channels method '{}'", method));
}

}  // namespace tarn::channel
