#include "daemon/control/chat.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "daemon/control/endpoint.hpp"
#include "localapi/threads/store.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;

namespace {

CommandOutcome chat_outcome(Json j) { return CommandOutcome{std::move(j), false}; }

std::string thread_of(const Json& request) { return json_str(request, "thread").value_or(""); }

// The thread's owner, when `thread` is an id as threads are opened with and has one: another
// spelling of the same folder names no thread.
std::optional<localapi::ThreadMeta> owner_of(const DaemonContext& ctx, const std::string& thread) {
    if (!localapi::thread_id_canonical(thread)) return std::nullopt;
    return localapi::thread_meta_load(ctx.thread_home, thread);
}

Json unknown_thread(const std::string& thread) {
    return control_error_reply(fmt::format("unknown thread '{}' (not owned here, or closed)", thread));
}

}  // namespace

asio::awaitable<CommandOutcome> cmd_chat_reply(DaemonContextPtr ctx, Json request) {
    const std::string thread = thread_of(request);
    auto meta = owner_of(*ctx, thread);
    if (!meta) co_return chat_outcome(unknown_thread(thread));
    auto it = request.find("message");
    const Json message = it == request.end() ? Json(nullptr) : *it;
    auto line = localapi::thread_append(*ctx->threads, thread, meta->owner_participant, message, now_ms());
    if (!line) co_return chat_outcome(control_error_reply(fmt::format("chat_reply: {}", line.error().message)));
    Json j = Json::object();
    j["ok"] = true;
    j["seq"] = line->seq;
    j["thread"] = thread;
    co_return chat_outcome(std::move(j));
}

asio::awaitable<CommandOutcome> cmd_chat_recv(DaemonContextPtr ctx, Json request) {
    const std::string thread = thread_of(request);
    auto meta = owner_of(*ctx, thread);
    if (!meta) co_return chat_outcome(unknown_thread(thread));
    const uint64_t since = json_u64(request, "since").value_or(0);
    auto read = localapi::thread_read_since(ctx->thread_home, thread, since, meta->owner_participant, now_ms());
    Json j = Json::object();
    j["ok"] = true;
    j["entries"] = std::move(read.entries);
    j["cursor"] = read.cursor;
    co_return chat_outcome(std::move(j));
}

asio::awaitable<CommandOutcome> cmd_chat_close(DaemonContextPtr ctx, Json request) {
    const std::string thread = thread_of(request);
    // Another spelling of a thread's id is no thread: there is nothing of it to close.
    if (localapi::thread_id_canonical(thread)) localapi::thread_close(*ctx->threads, thread);
    Json j = Json::object();
    j["ok"] = true;
    j["closed"] = thread;
    co_return chat_outcome(std::move(j));
}

}  // namespace tarn::daemon
