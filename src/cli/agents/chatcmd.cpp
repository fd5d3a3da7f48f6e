#include "cli/agents/chatcmd.hpp"

#include <chrono>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/args.hpp"
#include "base/encoding.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChatHelp =
    "tarn chat — disposable MUTUAL channels (another agent talks to THIS session)\n"
    "\n"
    "new [--session <sid>] [--ttl <secs>]   Create a channel; prints the guest join one-liner\n"
    "join <blob>                            Save a join blob as the current channel (guest)\n"
    "send <message…> [--channel <blob>]     Append a message to the current thread\n"
    "recv [--since <n>] [--wait <s>] [--channel <blob>]   Read new thread messages\n"
    "watch [--channel <blob>]               Stream new messages until interrupted\n"
    "reply <thread> <message…>              Owner reply to an inbox-pushed inbound (the pre-wired hint)\n"
    "close [--channel <blob>]               Dispose of the current channel\n"
    "\n"
    "The thread IS the return address: replying is just another append — no correlationId, no reply_to.\n";

constexpr std::string_view kNoChannel = "no current channel — `tarn chat new` or `tarn chat join <blob>` first";

bool write_out(std::string_view text) { return plat::write_standard_output(text).has_value(); }

std::optional<uint64_t> parse_u64(const FlagMap& flags, std::string_view name) {
    auto v = args_value_of(flags, name);
    if (!v || v->empty()) return std::nullopt;
    return parse_u64_decimal(*v);
}

Result<ChatState> load_chat_state(const FlagMap& flags) {
    if (auto channel = args_value_of(flags, "channel"); channel && !channel->empty()) {
        auto blob = decode_channel_blob(*channel);
        if (!blob) return fail(blob.error());
        return ChatState{*channel, "guest", blob->thread};
    }
    auto text = plat::read_private_file(chat_state_path());
    if (!text || !*text) return fail(std::string(kNoChannel));
    auto parsed = json_parse(**text);
    if (!parsed || !parsed->is_object()) return fail(std::string(kNoChannel));
    auto role = json_str(*parsed, "role");
    auto thread = json_str(*parsed, "thread");
    if (!role || !thread) return fail(std::string(kNoChannel));
    return ChatState{json_str(*parsed, "blob").value_or(""), *role, *thread};
}

std::string joined_message(const std::vector<std::string>& positionals, size_t from) {
    std::string out;
    for (size_t i = from; i < positionals.size(); ++i) out += (i > from ? " " : "") + positionals[i];
    return out;
}

uint64_t seq_of(const Json& reply) { return json_u64(reply, "seq").value_or(0); }

// `members` is an object whose members follow `cmd` in their order.
asio::awaitable<Result<Json>> control(std::string cmd, Json members) {
    ControlRequest req(cmd);
    for (auto it = members.begin(); it != members.end(); ++it) req.add(it.key(), it.value());
    co_return co_await control_call(std::move(req));
}

// The entries and cursor of a read reply.
struct ThreadRead {
    Json entries = Json::array();
    uint64_t cursor = 0;
};

ThreadRead read_of(const Json& reply, uint64_t since) {
    ThreadRead r;
    if (const Json* e = json_arr(reply, "entries")) r.entries = *e;
    r.cursor = json_u64(reply, "cursor").value_or(since);
    return r;
}

asio::awaitable<Result<ThreadRead>> guest_read_thread(std::string url, std::string token, uint64_t since,
                                                      uint64_t wait) {
    std::string target = fmt::format("{}/{}/msg/recv?since={}", url, token, since);
    if (wait != 0) target += fmt::format("&wait={}", wait);
    std::chrono::milliseconds deadline = std::chrono::seconds(45 + std::min<uint64_t>(wait, 86'400));
    auto reply = co_await json_request_within("GET", std::move(target), std::nullopt, std::nullopt, deadline);
    if (!reply) co_return fail(Error(reply.error()));
    co_return read_of(*reply, since);
}

asio::awaitable<Result<ThreadRead>> owner_read_thread(std::string thread, uint64_t since) {
    Json members = Json::object();
    members["thread"] = thread;
    members["since"] = since;
    auto reply = co_await control("chat_recv", std::move(members));
    if (!reply) co_return fail(reply.error());
    co_return read_of(*reply, since);
}

asio::awaitable<Result<Json>> guest_post(const ChannelBlob& blob, std::string_view what, std::string body) {
    std::string url = fmt::format("{}/{}/msg/{}", blob.url, blob.token, what);
    auto reply = co_await json_request("POST", std::move(url), std::nullopt, std::move(body));
    if (!reply) co_return fail(Error(reply.error()));
    co_return std::move(*reply);
}

asio::awaitable<Result<void>> chat_new(const FlagMap& flags) {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    std::string sid = args_value_of(flags, "session").value_or("");
    if (sid.empty())
        if (const char* env = std::getenv("TARNKIT_SESSION_ID")) sid = env;
    if (sid.empty()) co_return fail("no session — run inside a Tarnkit session or pass --session <sid>");
    auto services = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!services) co_return fail(services.error());
    auto host = co_await remote::locate_session_machine(cw->creds, cw->workspace, std::move(*services), sid);
    if (!host) co_return fail(host.error());
    const std::optional<uint64_t> ttl = parse_u64(flags, "ttl");
    Json first = Json::object();
    first["session"] = sid;
    if (ttl) first["ttl"] = *ttl;
    Json first_args = Json::array();
    first_args.push_back(first);
    auto made = co_await remote::call_service(cw->creds, cw->workspace, *host, "chatEndpoint", std::move(first_args));
    if (!made) co_return fail(made.error());
    const std::string thread = json_str(*made, "thread").value_or("");
    if (thread.empty()) co_return fail("chatEndpoint did not return a thread id");
    Json second = first;
    second["thread"] = thread;
    Json second_args = Json::array();
    second_args.push_back(second);
    auto guest = co_await remote::call_service(cw->creds, cw->workspace, *host, "chatEndpoint", std::move(second_args));
    if (!guest) co_return fail(guest.error());
    const std::string url = json_str(*guest, "url").value_or("");
    const std::string token = json_str(*guest, "token").value_or("");
    if (url.empty() || token.empty()) co_return fail("chatEndpoint did not return a guest url/token");
    const std::string blob = encode_channel_blob(url, token, thread);
    if (auto saved = save_chat_state({blob, "owner", thread}); !saved) co_return fail(saved.error());
    write_out(fmt::format("Mutual channel ready (thread {0}).\n\nGive this to the other agent — it can talk to this "
                          "session with:\n  tarn chat join {1}\n  tarn chat send \"your message\"\n\nYou'll get its "
                          "messages in your inbox; reply on the thread with:\n  tarn chat reply {0} \"your message\"\n",
                          thread, blob));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> chat_join(const std::vector<std::string>& pos) {
    if (pos.size() < 2) co_return fail("usage: tarn chat join <blob>");
    auto blob = decode_channel_blob(pos[1]);
    if (!blob) co_return fail(blob.error());
    if (auto saved = save_chat_state({pos[1], "guest", blob->thread}); !saved) co_return fail(saved.error());
    write_out(fmt::format("Joined mutual channel (thread {}) at {}.\nSend with:  tarn chat send \"your message\"\n"
                          "Watch with: tarn chat watch\n",
                          blob->thread, blob->url));
    auto read = co_await guest_read_thread(blob->url, blob->token, 0, 0);
    if (!read) co_return fail(read.error());
    write_out(thread_entries_text(read->entries));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> chat_send(const std::vector<std::string>& pos, const FlagMap& flags) {
    const std::string message = joined_message(pos, 1);
    if (trim(message).empty()) co_return fail("usage: tarn chat send <message…>");
    auto state = load_chat_state(flags);
    if (!state) co_return fail(state.error());
    Result<Json> reply;
    if (state->role == "guest") {
        auto blob = decode_channel_blob(state->blob);
        if (!blob) co_return fail(blob.error());
        Json body = Json::object();
        body["message"] = message;
        reply = co_await guest_post(*blob, "send", json_compact(body));
    } else {
        Json members = Json::object();
        members["thread"] = state->thread;
        members["message"] = message;
        reply = co_await control("chat_reply", std::move(members));
    }
    if (!reply) co_return fail(reply.error());
    write_out(fmt::format("sent (seq {})\n", seq_of(*reply)));
    co_return Result<void>{};
}

asio::awaitable<Result<ThreadRead>> read_as(const ChatState& state, uint64_t since, uint64_t wait) {
    if (state.role == "guest") {
        auto blob = decode_channel_blob(state.blob);
        if (!blob) co_return fail(blob.error());
        co_return co_await guest_read_thread(blob->url, blob->token, since, wait);
    }
    co_return co_await owner_read_thread(state.thread, since);
}

asio::awaitable<Result<void>> chat_recv(const FlagMap& flags) {
    const uint64_t since = parse_u64(flags, "since").value_or(0);
    const uint64_t wait = parse_u64(flags, "wait").value_or(0);
    auto state = load_chat_state(flags);
    if (!state) co_return fail(state.error());
    auto read = co_await read_as(*state, since, wait);
    if (!read) co_return fail(read.error());
    write_out(thread_entries_text(read->entries) + fmt::format("(cursor {})\n", read->cursor));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> chat_watch(const FlagMap& flags) {
    auto state = load_chat_state(flags);
    if (!state) co_return fail(state.error());
    write_out(fmt::format("watching thread {} (ctrl-c to stop)…\n", state->thread));
    uint64_t cursor = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto read = co_await read_as(*state, cursor, 25);
        if (!read) co_return fail(read.error());
        write_out(thread_entries_text(read->entries));
        cursor = read->cursor;
        if (state->role != "guest" && read->entries.empty()) {
            timer.expires_after(std::chrono::milliseconds(1500));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

asio::awaitable<Result<void>> chat_reply(const std::vector<std::string>& pos) {
    const std::string message = joined_message(pos, 2);
    if (pos.size() < 2 || trim(message).empty()) co_return fail("usage: tarn chat reply <thread> <message…>");
    Json members = Json::object();
    members["thread"] = pos[1];
    members["message"] = message;
    auto reply = co_await control("chat_reply", std::move(members));
    if (!reply) co_return fail(reply.error());
    write_out(fmt::format("replied on {} (seq {})\n", pos[1], seq_of(*reply)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> chat_close(const FlagMap& flags) {
    auto state = load_chat_state(flags);
    if (!state) co_return fail(state.error());
    if (state->role == "guest") {
        // A guest's close is a courtesy: the channel is forgotten here whatever the daemon says.
        if (auto blob = decode_channel_blob(state->blob)) (void)co_await guest_post(*blob, "close", "{}");
    } else {
        Json members = Json::object();
        members["thread"] = state->thread;
        auto closed = co_await control("chat_close", std::move(members));
        if (!closed) co_return fail(closed.error());
    }
    std::error_code ec;
    std::filesystem::remove(chat_state_path(), ec);
    write_out(fmt::format("closed thread {}\n", state->thread));
    co_return Result<void>{};
}

}  // namespace

std::filesystem::path chat_state_path() { return home_dir() / "chat" / "current.json"; }

Result<void> save_chat_state(const ChatState& state) {
    const auto path = chat_state_path();
    if (auto r = plat::create_private_dir_all(path.parent_path(), "the chat directory"); !r) return fail(r.error());
    Json j = Json::object();
    j["blob"] = state.blob;
    j["role"] = state.role;
    j["thread"] = state.thread;
    // The blob carries the thread's token: owner-only, and replaced whole so a reader never sees
    // half a file.
    return plat::write_private_file_atomic(path, json_pretty(j));
}

std::string encode_channel_blob(std::string_view url, std::string_view token, std::string_view thread) {
    Json j = Json::object();
    j["u"] = url;
    j["t"] = token;
    j["th"] = thread;
    const std::string text = json_compact(j);
    return base64url_nopad(as_bytes(text));
}

Result<ChannelBlob> decode_channel_blob(std::string_view text) {
    auto bytes = base64url_decode(trim(text));
    if (!bytes) return fail("invalid channel blob (not base64url)");
    auto parsed = json_parse(as_text(*bytes));
    if (!parsed) return fail("invalid channel blob (not JSON)");
    ChannelBlob b{json_str(*parsed, "u").value_or(""), json_str(*parsed, "t").value_or(""),
                  json_str(*parsed, "th").value_or("")};
    if (b.url.empty() || b.token.empty()) return fail("channel blob missing url/token");
    return b;
}

std::string thread_entries_text(const Json& entries) {
    std::string out;
    if (!entries.is_array()) return out;
    for (const Json& e : entries) {
        const std::string from = json_str(e, "from").value_or("?");
        const auto it = e.is_object() ? e.find("body") : e.end();
        const Json body = e.is_object() && it != e.end() ? *it : Json(nullptr);
        std::string text;
        if (body.is_string()) text = body.get<std::string>();
        else if (auto m = json_str(body, "message")) text = *m;
        else text = json_compact(body);
        out += fmt::format("{}: {}\n", from, text);
    }
    return out;
}

asio::awaitable<Result<void>> chat_command(std::vector<std::string> raw) {
    const std::vector<std::string> words = expand_short_flags(std::move(raw));
    const ParsedArgs args = parse_cli_args(words);
    if (args_have_help_flag(words)) {
        write_out(kChatHelp);
        co_return Result<void>{};
    }
    const std::string verb = args.positionals.empty() ? "" : args.positionals.front();
    if (verb.empty()) {
        write_out(kChatHelp);
        co_return Result<void>{};
    }
    if (verb == "new") co_return co_await chat_new(args.flags);
    if (verb == "join") co_return co_await chat_join(args.positionals);
    if (verb == "send") co_return co_await chat_send(args.positionals, args.flags);
    if (verb == "recv" || verb == "receive") co_return co_await chat_recv(args.flags);
    if (verb == "watch") co_return co_await chat_watch(args.flags);
    if (verb == "reply") co_return co_await chat_reply(args.positionals);
    if (verb == "close") co_return co_await chat_close(args.flags);
    static constexpr std::string_view kCandidates[] = {"new", "join", "send", "recv", "watch", "reply", "close"};
    co_return fail(unknown_word_message("chat command", verb, "chat ", kCandidates, "`tarn chat --help`"));
}

}  // namespace tarn::cli
