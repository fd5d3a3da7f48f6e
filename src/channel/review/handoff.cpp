/*
 * Moves an accepted channel call into a session and leaves its trace behind. For a contained
 * caller, the key picks an entry in the record's `sandbox.sessions`; a live entry is reused,
 * otherwise a workspace is made, a docker session is created in it and its id is written back
 * before the gate opens. Sending the turn is a separate step that needs a session id. The gates
 * are held in memory for the whole process, while session ids are kept in the channel record.
 */
#include "channel/review/handoff.hpp"

#include <cstdio>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"
#include "foundation/config.hpp"
#include "session/activity.hpp"
#include "session/life/create.hpp"
#include "session/send/path.hpp"
#include "session/tables.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr uint64_t kGraceMs = 86'400'000;

// Spawns of one (channel, key) run one at a time.
session::KeyedLocks& spawn_gates() {
    static session::KeyedLocks gates;
    return gates;
}

// Without a manager the activity table decides. With one, the row must exist and not be marked
// archived; a row with no `archived` member counts as live.
bool session_is_live(const session::ManagerHandle& m, const std::string& id) {
    if (trim(id).empty()) return false;
    if (!m) return session::activity_has(id);
    auto row = m->live->get(id);
    if (!row) return false;
    return json_bool(row->metadata, "archived") != true;
}

// The folder two levels above the store (the one holding `.tarnkit`), else the store itself.
fs::path spawn_root(const fs::path& store_dir) {
    // `/p/.tarnkit/channels` gives `/p`; a bare `channels` has no grandparent, so the path comes
    // out empty and the store itself is used.
    const fs::path up = store_dir.parent_path().parent_path();
    return up.empty() ? store_dir : up;
}

// Picks a path and creates nothing. The home folder wins only when the primary one does not exist
// and the home one has something in it; if it cannot be listed, the primary path is answered.
fs::path scratch_folder(const fs::path& store_dir, std::string_view channel_id, std::string_view key) {
    const std::string tail = "channel-" + path_slug(channel_id);
    const fs::path primary = spawn_root(store_dir) / ".tarnkit" / "sandboxes" / tail / path_slug(key);
    std::error_code ec;
    if (fs::exists(primary, ec)) return primary;
    const fs::path earlier = home_dir() / "sandboxes" / tail / path_slug(key);
    if (fs::is_directory(earlier, ec) && fs::directory_iterator(earlier, ec) != fs::directory_iterator()) return earlier;
    return primary;
}

}  // namespace

Json chanserve_inbox_letter(const InboundCall& call, uint64_t timestamp) {
    Json l = Json::object();
    l["messageId"] = call.call_id;
    l["body"] = call.envelope;
    l["timestamp"] = timestamp;
    l["read"] = false;
    l["from"] = call.caller;
    l["verified"] = true;
    l["channel"] = call.channel_id;
    l["channelId"] = call.channel_id;
    l["correlationId"] = call.call_id;
    l["subject"] = fmt::format("channel: {}", json_str(call.record, "label").value_or(""));
    return l;
}

void chanserve_call_record(const ChannelStore& store, const fs::path& root, const InboundCall& call, Json outcome,
                           uint64_t at) {
    // Stamped before the window write so that its entry names the call and caller. An outcome that
    // is not an object is recorded as given, and its thread row gets a null outcome.
    if (outcome.is_object()) {
        outcome["callId"] = call.call_id;
        outcome["from"] = call.caller;
        outcome["callerId"] = call.caller_id;
        outcome["verified"] = true;
    }
    chan_record_call(store, call.channel_id, outcome, at);
    Json extra = Json::object();
    extra["callId"] = call.call_id;
    extra["from_name"] = call.caller;
    extra["callerId"] = call.caller_id;
    extra["body"] = call.message;
    auto o = outcome.is_object() ? outcome.find("outcome") : outcome.end();
    extra["outcome"] = outcome.is_object() && o != outcome.end() ? *o : Json(nullptr);
    extra["files"] = call.files.size();
    (void)chanthread_append(root, call.channel_id, "inbound", "caller", extra, at);
}

std::string chanspawn_key(const ChannelRecord& record, std::string_view caller_key) {
    // Callers of a singleton channel share this one key, hence one gate, one stored session and
    // one workspace, whose folder name is `-singleton` after slugging.
    return chan_scope(record) == "singleton" ? "@singleton" : std::string(caller_key);
}

bool row_within_grace(uint64_t now, const Json& row) {
    const uint64_t expires = json_u64(row, "expires").value_or(0);
    // With `expires` 1,000 the row is in grace up to 86,400,999 and out at 86,401,000; a row
    // without `expires` counts from zero.
    return now < expires + kGraceMs;
}

// Works by UTF-8 character, not byte: the two bytes of `é` give one '-', so `a.é` becomes `a--`.
std::string path_slug(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, so `i` cannot run past
        // the end.
        if (i + len > text.size()) len = 1;
        if (len == 1 && (std::isalnum(c) || c == '_')) out += char(c);
        else out += '-';
        i += len;
    }
    return out;
}

asio::awaitable<std::optional<std::string>> chanserve_drive_turn(session::ManagerHandle manager,
                                                                 std::string session_id, std::string text,
                                                                 std::string from) {
    if (!manager) co_return "no session manager registered to drive a turn";
    Json params = Json::object();
    params["content"] = std::move(text);
    session::MessageSender sender;
    sender.from = from;
    sender.name = std::move(from);
    sender.kind = session::SenderKind::channel;
    auto sent = co_await session::session_send(std::move(manager), std::move(session_id), std::move(params),
                                               session::SendCaller{std::move(sender)}, true);
    if (!sent) co_return sent.error().message;
    // A send without an error is not yet delivery: success needs `delivered` to be true, and
    // otherwise a non-blank `reason` is passed on.
    if (json_bool(*sent, "delivered") == true) co_return std::nullopt;
    if (auto reason = json_str(*sent, "reason"); reason && !trim(*reason).empty()) co_return *reason;
    co_return "the daemon did not say why";
}

Json chanspawn_sandbox_spec(const ChannelRecord& record) {
    const Json* own = json_obj(record, "sandbox");
    const Json sandbox = own ? *own : Json::object();
    Json container = Json::object();
    container["method"] = "docker";
    if (auto image = json_str(sandbox, "image")) container["image"] = *image;
    // Members outside this list, such as the `sessions` map, do not reach the container.
    for (std::string_view k : {"mounts", "cpus", "memory", "pidsLimit", "allowPrivateUpstream"})
        if (auto it = sandbox.find(k); it != sandbox.end()) container[std::string(k)] = *it;
    // A missing or blank word means `proxy`; the comparison is exact, so `host` and even `Proxy`
    // end as `none`.
    const std::string net(trim(json_str(sandbox, "network").value_or("")));
    // Only the proxied network or none is offered to a channel's sandbox; any other word gets none.
    container["network"] = net.empty() || net == "proxy" ? "proxy" : "none";
    return container;
}

asio::awaitable<Result<SpawnedSession>> chanspawn_session(SpawnRequest req) {
    session::ManagerHandle m = req.manager;
    // The NUL keeps pairs apart: (`ab`, `c`) and (`a`, `bc`) would otherwise share a lock name.
    // `gate` lives until the coroutine ends, so the write of the new id is awaited before a
    // waiting spawn proceeds.
    auto gate = co_await spawn_gates().lock(req.channel_id + std::string(1, '\0') + req.key);
    const ChannelStore store = req.store;
    const std::string id = req.channel_id;
    auto load = [&] { return chan_load_by_id(store, id); };
    // Loaded after the gate is taken, so a session stored by the spawn just before is found. The
    // request's fallback record serves only when the load yields none.
    const std::optional<ChannelRecord> loaded = co_await run_blocking(load);
    const ChannelRecord record = loaded.value_or(req.fallback);
    auto choose = [&] { return scratch_folder(store.dir, id, req.key); };
    const fs::path scratch = co_await run_blocking(choose);

    std::string stored;
    if (const Json* sb = json_obj(record, "sandbox"))
        if (const Json* sessions = json_obj(*sb, "sessions")) stored = json_str(*sessions, req.key).value_or("");
    // Reuse ends here, before any folder is made or record written.
    if (session_is_live(m, stored)) co_return SpawnedSession{stored, !session::activity_has(stored)};

    std::error_code ec;
    auto make = [&] {
        // The return value is false for a folder that already exists, so success is read from
        // `ec`.
        fs::create_directories(scratch, ec);
        return !ec;
    };
    const bool made = co_await run_blocking(make);
    if (!made) {
        std::fprintf(stderr, "[chanserve] could not create the sandbox scratch dir %s: %s\n", scratch.c_str(),
                     ec.message().c_str());
        co_return fail(fmt::format("this channel runs its callers in a sandbox, whose workspace could not be created: {}",
                                   ec.message()));
    }
    Result<Json> created = fail("no session manager registered for channel spawn");
    if (m) {
        Json options = Json::object();
        options["directory"] = scratch.string();
        options["agent"] = "claude";
        options["sandbox"] = chanspawn_sandbox_spec(record);
        created = co_await session::session_create(m, std::move(options));
    }
    if (!created) {
        std::fprintf(stderr, "[chanserve] contained delivery for %s could not spawn: %s\n", id.c_str(),
                     created.error().message.c_str());
        co_return fail(fmt::format("this channel runs its callers in a sandbox, which could not be started: {}",
                                   created.error().message));
    }
    auto sid = json_str(*created, "sessionId");
    if (!sid) co_return fail("this channel runs its callers in a sandbox and the session could not be created");
    const std::string key = req.key;
    const std::string new_id = *sid;
    // Owns copies of what it needs because it runs on the pool. The update's result is dropped, so
    // a failed write does not fail the call.
    std::function<void()> remember = [store, id, key, new_id] {
        (void)chan_update(store, id, [&](ChannelRecord& r) -> Result<bool> {
            // A member of the wrong type is replaced by an empty object, since indexing a string
            // or number by key would throw; other keys' entries stay.
            if (!r.contains("sandbox") || !r["sandbox"].is_object()) r["sandbox"] = Json::object();
            Json& sb = r["sandbox"];
            if (!sb.contains("sessions") || !sb["sessions"].is_object()) sb["sessions"] = Json::object();
            sb["sessions"][key] = new_id;
            return true;
        });
    };
    co_await chan_on_pool(store, id, std::move(remember));
    co_return SpawnedSession{new_id, true};
}

}  // namespace tarn::channel
