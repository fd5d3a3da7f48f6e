#include "session/loophook/state.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/dirwatch.hpp"
#include "platform/filestamp.hpp"
#include "platform/files.hpp"
#include "session/activity.hpp"
#include "session/agent/feed.hpp"
#include "session/loophook/text.hpp"
#include "session/send/feeding.hpp"
#include "session/send/message.hpp"
#include "session/statewriter.hpp"
#include "session/turn/events.hpp"

namespace tarn::session {

namespace {

// A session id names one folder under `.tarnkit`; anything that could climb out of it is no session.
bool plain_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}


}  // namespace

std::filesystem::path session_loop_dir(const std::filesystem::path& directory, std::string_view session_id) {
    return directory / ".tarnkit" / std::string(session_id) / "loop";
}

namespace {

// A JSON file of the session's loop folder; none when it is missing, unreadable or not JSON.
std::optional<Json> loop_file_read(const std::filesystem::path& directory, std::string_view session_id,
                                   std::string_view name) {
    if (!plain_component(session_id)) return std::nullopt;
    auto text = plat::read_private_file(session_loop_dir(directory, session_id) / std::string(name));
    if (!text || !*text) return std::nullopt;
    auto parsed = json_parse(**text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<Json> loop_state_read(const std::filesystem::path& directory, std::string_view session_id) {
    return loop_file_read(directory, session_id, "loop-state.json");
}

Result<void> json_write_pretty(const std::filesystem::path& path, const Json& value) {
    if (path.has_parent_path())
        if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    auto written = plat::write_private_file_atomic(path, json_pretty(value));
    // The kernel reports the change too, but to one thread of the process at a time: a reader on
    // another thread must see this write as soon as it returns.
    plat::dir_changes_note();
    return written;
}

std::optional<Result<bool>> loop_state_change(const std::filesystem::path& directory, std::string_view session_id,
                                              const std::function<bool(Json&)>& change) {
    if (!plain_component(session_id)) return std::nullopt;
    const auto path = session_loop_dir(directory, session_id) / "loop-state.json";
    // No loop folder is no loop: the lock file is made only beside an existing state.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    bool found = false, wrote = false;
    auto updated = plat::shared_file_update(path, [&](const std::optional<std::string>& current)
                                                      -> std::optional<std::string> {
        if (!current) return std::nullopt;
        auto parsed = json_parse(*current);
        if (!parsed) return std::nullopt;
        found = true;
        if (!parsed->is_object() || !change(*parsed)) return std::nullopt;
        wrote = true;
        return json_pretty(*parsed);
    });
    if (!updated) return Result<bool>(fail(updated.error()));
    if (!found) return std::nullopt;
    return Result<bool>(wrote);
}

bool loop_rekick_sent_clear(const std::filesystem::path& directory, std::string_view session_id,
                            const std::string& text) {
    auto cleared = loop_state_change(directory, session_id, [&](Json& s) {
        if (json_str(s, "pending_rekick") != text) return false;
        s.erase("pending_rekick");
        s.erase("next_rekick_at");
        return true;
    });
    return cleared && *cleared && **cleared;
}

bool loop_goal_active(const std::filesystem::path& directory, std::string_view session_id) {
    auto state = loop_state_read(directory, session_id);
    if (!state) return false;
    return json_bool(*state, "active") == true && json_str(*state, "engine") == "goal";
}

namespace {

// What is read from loop.config.json on every ask: the budget and the goal.
struct ConfigKept {
    std::optional<uint64_t> budget;
    std::optional<std::string> goal;
};

ConfigKept config_kept_of(const std::optional<Json>& config) {
    ConfigKept kept;
    if (!config) return kept;
    if (const Json* budget = json_obj(*config, "budget"))
        if (auto b = json_u64(*budget, "max_tokens_per_hour"); b && *b != 0) kept.budget = b;
    if (auto task = loop_config_text(*config, "task")) kept.goal = std::string(trim(*task));
    else if (auto until = loop_config_text(*config, "until")) kept.goal = std::string(trim(*until));
    return kept;
}

// The budget is asked for on every assistant line and the goal at every message a person sends,
// so what the file says is kept and read again only after a change.
// Where the loop folder can be watched, the kernel's change reports say when (no system call a line:
// those are dear on a virtual machine); the count of reports is read before the watch is renewed
// and the file read, so a change that lands meanwhile moves the count past what was kept.
// Elsewhere the file's stamp says it, at one stat a line, and watching is tried again only once the
// count has moved. The stamp is taken before the read, so a change that lands during the read shows
// as a new stamp next time. File times tick coarsely: a file changed within a tick of the read could
// be changed again with the same stamp, so such a memo is not trusted until the file has aged past
// the tick.
struct ConfigMemo {
    uint64_t changes = 0;  // the change count when it was kept
    bool watched = false;  // trusted while the count stands; else the stamp decides
    std::optional<plat::FileStamp> stamp;
    int64_t read_at_ns = 0;
    ConfigKept kept;
};
constexpr int64_t kStampTickNs = 50'000'000;

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
constexpr size_t kConfigMemoMax = 256;
std::mutex g_config_mu;
// Keyed by the directory and the session id with a NUL between (neither holds one).
std::unordered_map<std::string, ConfigMemo> g_config_memo;

void config_memo_put(const std::string& key, ConfigMemo memo) {
    std::lock_guard lk(g_config_mu);
    if (g_config_memo.size() >= kConfigMemoMax) g_config_memo.clear();
    g_config_memo.insert_or_assign(key, std::move(memo));
}

// The memo's key, built in a buffer the thread keeps: this runs for every line.
const std::string& config_memo_key(const std::string& dir, std::string_view session_id) {
    thread_local std::string key;
    key.assign(dir).push_back('\0');
    key.append(session_id);
    return key;
}

ConfigKept config_read(const std::filesystem::path& directory, std::string_view session_id) {
    const std::string& dir = directory.native();
    const uint64_t changes = plat::dir_changes();
    const std::string& key = config_memo_key(dir, session_id);
    std::optional<ConfigMemo> kept;
    {
        std::lock_guard lk(g_config_mu);
        if (auto it = g_config_memo.find(key); it != g_config_memo.end()) {
            if (it->second.watched && it->second.changes == changes) return it->second.kept;
            kept = it->second;
        }
    }

    std::string below = ".tarnkit/";
    below.append(session_id).append("/loop");
    const bool refused_since = kept && !kept->watched && kept->changes == changes;
    if (!refused_since && !dir.empty())
        if (auto watched = plat::dir_watch_down(dir, below)) {
            auto read = config_kept_of(loop_file_read(directory, session_id, "loop.config.json"));
            config_memo_put(key, ConfigMemo{*watched, true, std::nullopt, 0, read});
            return read;
        }

    // The same path as session_loop_dir gives, put together as one text: this may run for every line.
    std::string path;
    path.reserve(dir.size() + below.size() + 20);
    path.append(dir);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(below).append("/loop.config.json");
    auto stamp = plat::file_stamp(path.c_str());
    if (!stamp) {
        config_memo_put(key, ConfigMemo{changes, false, std::nullopt, 0, {}});
        return {};
    }
    if (kept && !kept->watched && kept->stamp == stamp && stamp->ctime_ns + kStampTickNs < kept->read_at_ns) {
        if (!refused_since) config_memo_put(key, ConfigMemo{changes, false, stamp, kept->read_at_ns, kept->kept});
        return kept->kept;
    }
    const int64_t read_at = wall_ns();
    auto read = config_kept_of(loop_file_read(directory, session_id, "loop.config.json"));
    config_memo_put(key, ConfigMemo{changes, false, stamp, read_at, read});
    return read;
}

}  // namespace

std::optional<uint64_t> loop_token_budget(const std::filesystem::path& directory, std::string_view session_id) {
    if (!plain_component(session_id)) return std::nullopt;
    return config_read(directory, session_id).budget;
}

std::optional<std::string> loop_goal_text(const std::filesystem::path& directory, std::string_view session_id) {
    if (!plain_component(session_id)) return std::nullopt;
    return config_read(directory, session_id).goal;
}

std::optional<std::optional<std::string>> loop_goal_text_kept(const std::filesystem::path& directory,
                                                             std::string_view session_id) {
    if (!plain_component(session_id)) return std::optional<std::string>{};
    const uint64_t changes = plat::dir_changes();
    const std::string& key = config_memo_key(directory.native(), session_id);
    std::lock_guard lk(g_config_mu);
    auto it = g_config_memo.find(key);
    if (it == g_config_memo.end() || !it->second.watched || it->second.changes != changes) return std::nullopt;
    return it->second.kept.goal;
}

bool loop_goal_give_up(const std::filesystem::path& directory, std::string_view session_id,
                       std::string_view reason) {
    auto written = loop_state_change(directory, session_id, [&](Json& s) {
        if (json_bool(s, "active") != true || json_str(s, "engine") != "goal") return false;
        s["active"] = false;
        s["phase"] = "gave_up";
        s["gave_up_reason"] = std::string(reason);
        s["ended_at"] = now_ms();
        return true;
    });
    return written && *written && **written;
}

asio::awaitable<bool> goal_command_deliver(ManagerHandle m, std::string session_id, std::shared_ptr<Feeder> feeder,
                                           std::optional<std::string> command, std::string label) {
    if (!command) co_return true;
    auto written = co_await feed_write(std::move(feeder), claude_user_frame(*command));
    if (!written) {
        log_line(fmt::format("[tarnkit:loop] goal command not delivered: {}", written.error().message));
        co_return false;
    }
    co_await steer_note_message(m, session_id, *command, "autopilot");
    activity_set_mid_turn(session_id, true, now_ms());
    Json running = Json::object();
    running["lifecycleState"] = "running";
    co_await session_doc_write_state(m, session_id, last_activity_patch(running, now_ms()), std::move(label));
    co_return true;
}

}  // namespace tarn::session
