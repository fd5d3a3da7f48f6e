/*
 * Answers one channel caller on behalf of a session. The arguments are unwrapped, the channel
 * record is loaded from the session's folder, and a reply without a recipient, text or call id is
 * refused. What remains becomes one release request for the channel layer, whose outcome is mapped
 * to a JSON object led by `ok`. Releases take turns on a lock that is asked for after these
 * checks, so a refused request never waits behind a running release.
 */
#include "sessionrpc/chanreply.hpp"

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "channel/calls/release.hpp"
#include "channel/store.hpp"
#include "session/tables.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One per daemon: the releases of `channelReply` run one at a time.
session::AsyncLock& channel_release_lock() {
    static session::RuntimeLock lock;
    return lock.get();
}

Json refusal(std::string text) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::move(text);
    return out;
}

std::string member(const Json& args, std::string_view key) { return json_str(args, key).value_or(""); }

}  // namespace

asio::awaitable<Json> channel_reply_rpc(session::ManagerHandle m, std::string sid, Json params) {
    Json args = params;
    // `{"params":{"channel":"c1"}}` and `{"channel":"c1"}` lead to the same arguments.
    if (params.is_object())
        if (auto it = params.find("params"); it != params.end()) args = *it;
    const std::string channel_id = member(args, "channel");

    fs::path folder = ".";
    if (auto row = session::session_registry_get(*m->live, sid); row && !row->directory.empty())
        folder = row->directory;
    auto load = [&folder, &channel_id] { return channel::chan_load_by_id(channel::chan_store_at(folder), channel_id); };
    auto record = co_await run_blocking(load);
    if (!record) co_return refusal("channel not found");

    const std::string to = member(args, "to"), body = member(args, "body");
    if (to.empty() || body.empty()) co_return refusal("to and body are required");
    const std::string call = member(args, "correlationId");
    if (call.empty())
        co_return refusal("correlationId is required — it names the call being answered, and without it a guarded "
                          "channel cannot judge the reply against the request");

    channel::ReleaseRequest req;
    req.proposer = sid;
    req.channel = std::move(*record);
    req.folder = folder;
    req.call_id = call;
    req.to = to;
    req.text = body;
    req.now = now_ms();
    // `now` was read before this wait, so it is the time the request was put together, not the
    // time its turn came.
    auto held = co_await channel_release_lock().lock();
    channel::ReleaseOutcome outcome = co_await channel::chanrelease_release(std::move(req));
    held.release();

    Json out = Json::object();
    if (auto* r = std::get_if<channel::ReleaseReleased>(&outcome)) {
        out["ok"] = true;
        out["seq"] = r->seq;
    } else if (auto* h = std::get_if<channel::ReleaseHeld>(&outcome)) {
        out["ok"] = false;
        out["status"] = "held_for_review";
        out["reviewId"] = h->review_id;
        out["error"] = h->message;
    } else if (auto* f = std::get_if<channel::ReleaseRefused>(&outcome)) {
        out["ok"] = false;
        out["status"] = "refused";
        out["error"] = f->message;
    } else {
        // `std::get` throws on any other alternative, so an outcome added to the variant needs its
        // own branch above.
        out = refusal(std::get<channel::ReleaseFailed>(outcome).message);
    }
    co_return out;
}

}  // namespace tarn::sessionrpc
