#include "localapi/threads/routes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "session/send/message.hpp"
#include "tunnel/io.hpp"

namespace tarn::localapi {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kMsgRecvPoll = 500ms;
constexpr uintmax_t kMsgRecvInlineBytes = 64 * 1024;

Response msg_not_found() { return local_api_error_reply(404, "not found"); }

// What the agent reads of a message: a text as it is, an object's `message` text, else its JSON.
std::string msg_message_text(const Json& message) {
    if (message.is_string()) return message.get<std::string>();
    if (message.is_object())
        if (auto it = message.find("message"); it != message.end() && it->is_string()) return it->get<std::string>();
    return json_compact(message);
}

uint64_t msg_query_u64(const std::map<std::string, std::string>& q, const char* name) {
    auto it = q.find(name);
    if (it == q.end()) return 0;
    return parse_u64_decimal(it->second).value_or(0);
}

asio::awaitable<Response> msg_send(const Request& req, const ThreadRoutes& routes, const std::string& thread,
                                   const std::string& participant) {
    if (req.body().size() > kThreadMessageMax) co_return local_api_error_reply(413, "message too large");
    Json value = thread_message_value(req.body());
    const uint64_t ts = now_ms();
    ThreadStore& store = *routes.store;
    auto line = co_await run_blocking([&] { return thread_append(store, thread, participant, value, ts); });
    if (!line) co_return local_api_error_reply(500, line.error().message);
    const auto meta = co_await run_blocking([&] { return thread_meta_load(store.base, thread); });
    if (meta && meta->owner_participant != participant && routes.deliver) {
        // Whether the letter arrives or not, the message is on the thread: the answer is the same.
        Json letter = thread_letter(participant, thread, value, ts);
        (void)co_await routes.deliver(meta->owner_session, std::move(letter));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["seq"] = line->seq;
    co_return local_api_json_reply(out);
}

asio::awaitable<Response> msg_recv(const ThreadRoutes& routes, const std::string& thread,
                                   const std::string& participant, std::string_view query) {
    const auto q = query_params(query);
    const uint64_t since = msg_query_u64(q, "since");
    const uint64_t wait = std::min(msg_query_u64(q, "wait"), kThreadWaitMaxSecs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    const std::filesystem::path& base = routes.store->base;
    ThreadStore& store = *routes.store;
    bool first = true;
    for (;;) {
        // While waiting, the log is read again only once the store has numbered a line past the
        // cursor (a look at its cache, no file work).
        if (!first) {
            // On the pool: an append holds the store's lock over its file work.
            const auto last = co_await run_blocking([&] { return thread_last_numbered(store, thread); });
            if (last && *last <= since && std::chrono::steady_clock::now() < deadline) {
                co_await sleep_for(kMsgRecvPoll);
                continue;
            }
        }
        first = false;
        // A small log (or none) is read where the request runs: reads take no lock, and such a
        // read costs less than the hand-over to the blocking pool and back. A large one goes there.
        std::error_code size_ec;
        const auto size = std::filesystem::file_size(thread_dir(base, thread) / "log.jsonl", size_ec);
        ThreadRead read;
        if (!size_ec && size > kMsgRecvInlineBytes)
            read = co_await run_blocking([&] { return thread_read_since(base, thread, since, participant, now_ms()); });
        else
            read = thread_read_since(base, thread, since, participant, now_ms());
        if (read.entries.empty() && wait > 0 && std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(kMsgRecvPoll);
            continue;
        }
        Json out = Json::object();
        out["entries"] = Json(std::move(read.entries));
        out["cursor"] = read.cursor;
        co_return local_api_json_reply(out);
    }
}

asio::awaitable<Response> msg_close(const ThreadRoutes& routes, const std::string& thread,
                                    const std::string& participant) {
    ThreadStore& store = *routes.store;
    struct Owner {
        std::optional<ThreadMeta> meta;
        bool recorded = false;  // an owner record is on disk, readable or not
    };
    const Owner owner = co_await run_blocking([&] {
        std::error_code ec;
        const bool recorded = std::filesystem::exists(
            std::filesystem::symlink_status(thread_dir(store.base, thread) / "meta.json", ec));
        return Owner{thread_meta_load(store.base, thread), recorded};
    });
    // A record that cannot be read closes nothing: read as "no owner" it would let any holder
    // delete the thread.
    if (!owner.meta && owner.recorded)
        co_return local_api_error_reply(500, "the thread's owner record cannot be read");
    if (owner.meta && owner.meta->owner_participant != participant)
        co_return local_api_error_reply(403, "only the thread owner can close it");
    co_await run_blocking([&] { thread_close(store, thread); });
    Json out = Json::object();
    out["ok"] = true;
    out["closed"] = thread;
    co_return local_api_json_reply(out);
}

}  // namespace

Json thread_message_value(std::string_view body) {
    auto parsed = json_parse(body);
    if (!parsed) return Json(utf8_lossy(body));
    if (parsed->is_object())
        if (auto it = parsed->find("message"); it != parsed->end()) return *it;
    return std::move(*parsed);
}

std::string thread_letter_text(std::string_view participant, std::string_view thread, const Json& message) {
    using session::html_attribute;
    using session::html_escape;
    // P and T can be caller-chosen: as attributes, no control character or quote survives in them.
    return fmt::format(
        "<inbound-message from=\"{}\" channel=\"mutual-chat\" thread=\"{}\" awaiting-reply=\"true\">\n{}\n\n"
        "[Reply on this thread with: tarn chat reply {} \"your message\"]\n</inbound-message>",
        html_attribute(participant), html_attribute(thread), html_escape(msg_message_text(message)),
        html_attribute(thread));
}

Json thread_letter(std::string_view participant, std::string_view thread, const Json& message, uint64_t ts_ms) {
    Json l = Json::object();
    l["messageId"] = "call_" + hex_lower(random_bytes(5));
    l["body"] = thread_letter_text(participant, thread, message);
    l["timestamp"] = ts_ms;
    l["read"] = false;
    l["from"] = std::string(participant);
    l["verified"] = false;
    l["channel"] = "mutual-chat";
    l["subject"] = "mutual channel";
    l["threadId"] = std::string(thread);
    return l;
}

asio::awaitable<Response> msg_route(const Request& req, const ThreadRoutes& routes, const std::string& thread,
                                    const std::string& participant, std::string_view rest, std::string_view query) {
    // Only the id as threads are opened with names a thread: another spelling of its folder would
    // number and read it apart from the real one.
    if (!thread_id_canonical(thread)) co_return msg_not_found();
    const http::verb m = req.method();
    if (rest == "send" && m == http::verb::post) co_return co_await msg_send(req, routes, thread, participant);
    if (rest == "recv" && m == http::verb::get) co_return co_await msg_recv(routes, thread, participant, query);
    if (rest == "close" && (m == http::verb::post || m == http::verb::delete_))
        co_return co_await msg_close(routes, thread, participant);
    co_return msg_not_found();
}

FamilyHandler msg_family(std::shared_ptr<const ThreadRoutes> routes) {
    return [routes](const Request& req, const RouteCtx& ctx) -> asio::awaitable<Response> {
        return msg_route(req, *routes, ctx.payload.scope.thread, ctx.payload.scope.participant, ctx.rest, ctx.query);
    };
}

}  // namespace tarn::localapi
