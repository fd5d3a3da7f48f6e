#include "loop/control.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "loop/files.hpp"
#include "loop/tick.hpp"
#include "platform/files.hpp"
#include "session/agent/start.hpp"
#include "session/chatlog/notices.hpp"
#include "session/life/holds.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"
#include "session/send/path.hpp"

namespace tarn::loop {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed_member(const Json& j, std::string_view key) {
    auto v = json_str(j, key);
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void spawn(asio::awaitable<void> task) { asio::co_spawn(runtime().io(), std::move(task), asio::detached); }

asio::awaitable<void> notice_task(session::ManagerHandle m, std::string sid, std::string text, std::string level) {
    co_await session::session_notice(std::move(m), std::move(sid), std::move(text), std::move(level));
}

// Sessions already shown the unwritable-state notice in this daemon run.
std::mutex g_warned_mu;
std::set<std::string> g_warned;

asio::awaitable<void> loop_control_failure_report(session::ManagerHandle m, std::string sid, std::string action,
                                                  std::string error) {
    auto dir = session::session_directory(*m->live, sid);
    if (!dir) {
        log_line(fmt::format("[tarnkit:session] {}: {} failed ({}) and the session has no directory to name", sid,
                             action, error));
        co_return;
    }
    {
        std::lock_guard lock(g_warned_mu);
        if (!g_warned.insert(sid).second) co_return;
    }
    log_line(fmt::format("[tarnkit:session] {}: {} failed in {}: {}", sid, action, *dir, error));
    const char* user = std::getenv("USERNAME");
    if (!user || !*user) user = std::getenv("USER");
    const std::string account = user && *user ? user : "this account";
    co_await session::session_notice(
        m, sid,
        fmt::format("⚠ This session's `.tarnkit/` state could not be written in `{}` on machine '{}': {} failed because "
                    "the account this session runs as ({}) cannot write there ({}).\n\n**Your messages are safe — "
                    "nothing in this conversation was lost.** The transcript is stored outside `.tarnkit/` and is "
                    "complete. What does NOT work until this is fixed is this session's issues, workflows, loop state "
                    "and channels, which all live in `.tarnkit/`; while it is broken, a loop that never starts or a "
                    "backlog that looks empty means the state could not be written, not that there is none.\n\nStart "
                    "a session in a directory that account owns (its home is always safe), or have this directory's "
                    "owner grant it write access.",
                    *dir, m->host, action, account, error),
        "error");
}

void loop_control_failed(const session::ManagerHandle& m, const std::string& sid, std::string action,
                         std::string error) {
    spawn(loop_control_failure_report(m, sid, std::move(action), std::move(error)));
}

void usage_window_forget(session::SessionManager& m, const std::string& sid) { m.tables.usage_windows.remove(sid); }

asio::awaitable<void> goal_feed_task(session::ManagerHandle m, std::string sid, std::string dir, std::string command,
                                     std::string label) {
    co_await loop_command_feed(std::move(m), std::move(sid), std::move(dir), std::move(command), std::move(label));
}

// The user's stop mark is lifted by a new loop only.
asio::awaitable<void> session_unstop(session::ManagerHandle m, std::string sid) {
    m->tables.user_stops.remove(sid);
    session::mail_stopped_clear(session::session_mail_dir(*m, sid));
    co_return;
}

}  // namespace

std::optional<uint64_t> loop_budget_from_json(const Json& loop) {
    if (const Json* b = json_obj(loop, "budget"))
        if (auto v = json_u64(*b, "max_tokens_per_hour"); v && *v != 0) return v;
    if (auto v = json_u64(loop, "max_tokens_per_hour"); v && *v != 0) return v;
    return std::nullopt;
}

LoopConfig loop_config_from_json(const Json& loop) {
    LoopConfig c;
    c.task = trimmed_member(loop, "task");
    c.until = trimmed_member(loop, "until");
    if (!c.until) c.until = trimmed_member(loop, "criteria");
    c.oracle = trimmed_member(loop, "oracle");
    if (auto n = json_u64(loop, "max_iterations"); n && *n != 0) c.max_iterations = *n;
    c.budget = loop_budget_from_json(loop);
    c.steer = json_bool(loop, "steer").value_or(false);
    c.human = json_bool(loop, "human").value_or(false);
    return c;
}

Result<void> loop_files_arm(const fs::path& directory, const std::string& sid, const LoopConfig& c, uint64_t now) {
    // The id names one folder under `.tarnkit`; nothing that could climb out of it is written.
    if (sid.empty() || sid == "." || sid == ".." || sid.find('/') != std::string::npos ||
        sid.find('\0') != std::string::npos)
        return failf("'{}' cannot name a loop folder", sid);
    const fs::path dir = session::session_loop_dir(directory, sid);
    if (auto made = plat::create_missing_dirs(dir); !made) return fail(made.error());
    Json config = Json::object();
    config["task"] = json_or_null(c.task);
    config["until"] = json_or_null(c.until);
    config["oracle"] = json_or_null(c.oracle);
    config["max_iterations"] = c.max_iterations;
    config["budget"] = c.budget ? Json{{"max_tokens_per_hour", *c.budget}} : Json();
    config["evaluator"] = false;
    config["steer"] = c.steer;
    config["human"] = c.human;
    config["loop_file"] = "LOOP.md";
    config["engine"] = "goal";
    if (auto w = session::json_write_pretty(dir / "loop.config.json", config); !w) return w;
    const std::string body = c.task ? *c.task : c.until.value_or("");
    const std::string md = body.empty() ? std::string("# Loop Task\n\n(gate the session's current work)\n")
                                        : fmt::format("# Loop Task\n\n{}\n", body);
    if (auto w = plat::write_private_file_atomic(dir / "LOOP.md", md); !w) return w;
    Json state = Json::object();
    state["active"] = true;
    state["phase"] = "running";
    state["iteration"] = 0;
    state["epoch"] = now;
    state["max_iterations"] = c.max_iterations;
    state["started_at"] = now;
    state["engine"] = "goal";
    return loop_state_write(directory, sid, state);
}

std::string loop_start_notice(const LoopConfig& c) {
    std::vector<std::string> parts;
    if (c.task) parts.push_back(utf8_clip(*c.task, 121));
    if (c.until) parts.push_back("until " + *c.until);
    parts.push_back(fmt::format("max {} turns", c.max_iterations));
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
    return "⟳ Loop started — " + joined;
}

std::optional<std::string> loop_goal_command(const Json& loop, const std::optional<Json>& stored) {
    if (loop.is_null()) return std::nullopt;
    const LoopConfig c = loop_config_from_json(loop);
    if (c.task || c.until) return loop_goal_prompt(c.task, c.until, c.oracle, c.max_iterations);
    if (!stored || !stored->is_object()) return std::nullopt;
    uint64_t max = json_u64(loop, "max_iterations").value_or(json_u64(*stored, "max_iterations").value_or(20));
    auto task = json_str(*stored, "task"), until = json_str(*stored, "until");
    if (!task && !until) return std::nullopt;
    return loop_goal_prompt(task, until, json_str(*stored, "oracle"), max);
}

Result<bool> loop_config_set_flags(const fs::path& directory, const std::string& sid, std::optional<bool> steer,
                                   std::optional<bool> human) {
    const fs::path path = loop_config_path(directory, sid);
    auto text = plat::read_private_file(path);
    if (!text || !*text) return false;
    auto config = json_parse(**text);
    if (!config || !config->is_object()) return false;
    if (steer) (*config)["steer"] = *steer;
    if (human) (*config)["human"] = *human;
    if (auto w = session::json_write_pretty(path, *config); !w) return fail(w.error());
    return true;
}

std::string loop_start_no_agent_text(std::string_view reason) {
    return fmt::format(
        "The loop could not be started: no agent was available to take it ({}). Nothing is running — start it again "
        "once the session can spawn its agent.",
        reason);
}

asio::awaitable<bool> loop_command_feed(session::ManagerHandle m, std::string sid, std::string directory,
                                        std::string command, std::string label) {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        log_line(fmt::format("[tarnkit:loop] {}: directory {} is gone — loop not fed", sid, directory));
        co_await session::session_notice(m, sid, session::session_workdir_check(directory, m->host), "error");
        co_return false;
    }
    auto feeder = co_await session::agent_ensure(m, sid, directory);
    if (!feeder) {
        log_line(fmt::format("[tarnkit:loop] goal-feed {}: {}", sid, feeder.error().message));
        co_await session::session_notice(m, sid, loop_start_no_agent_text(feeder.error().message), "error");
        co_return false;
    }
    co_return co_await session::goal_command_deliver(m, sid, std::move(*feeder), std::move(command), std::move(label));
}

asio::awaitable<void> loop_config_apply(session::ManagerHandle m, std::string sid, std::string directory, Json loop) {
    if (loop.is_null()) {
        co_await loop_stop(m, sid, directory, "paused");
        co_return;
    }
    const LoopConfig c = loop_config_from_json(loop);
    const bool has_flag = json_bool(loop, "steer").has_value() || json_bool(loop, "human").has_value();
    const bool has_max = json_u64(loop, "max_iterations").has_value();
    const fs::path dir(directory);

    if (has_flag && !c.task && !c.until && !has_max && !c.budget) {
        auto changed = co_await run_blocking([&] {
            return loop_config_set_flags(dir, sid, json_bool(loop, "steer"), json_bool(loop, "human"));
        });
        if (!changed) loop_control_failed(m, sid, "changing auto pilot", changed.error().message);
        else if (!*changed) loop_control_failed(m, sid, "changing auto pilot", "there is no loop configured in this session");
        co_return;
    }

    if (c.task || c.until) {
        spawn(session_unstop(m, sid));
        auto armed = co_await run_blocking([&] { return loop_files_arm(dir, sid, c, now_ms()); });
        if (!armed) {
            loop_control_failed(m, sid, "starting a loop", armed.error().message);
            co_return;
        }
        usage_window_forget(*m, sid);
        spawn(notice_task(m, sid, loop_start_notice(c), "info"));
        if (auto cmd = loop_goal_command(loop, std::nullopt))
            spawn(goal_feed_task(m, sid, directory, std::move(*cmd), "goal.running"));
        co_return;
    }

    // A limits change; on a stopped loop it is also the way back to running.
    const std::optional<uint64_t> new_max = json_u64(loop, "max_iterations");
    // The config as written, to rebuild the goal from; none when there is no loop.
    auto written = co_await run_blocking([&]() -> Result<std::optional<Json>> {
        if (!session::loop_state_read(dir, sid)) return std::optional<Json>();
        Json config = session::loop_config_read(session::session_loop_dir(dir, sid));
        if (new_max) config["max_iterations"] = *new_max;
        if (c.budget) config["budget"] = Json{{"max_tokens_per_hour", *c.budget}};
        if (auto w = session::json_write_pretty(loop_config_path(dir, sid), config); !w) return fail(w.error());
        const uint64_t now = now_ms();
        auto changed = session::loop_state_change(dir, sid, [&](Json& s) {
            if (new_max) s["max_iterations"] = *new_max;
            if (json_bool(s, "active") != true) {
                s["active"] = true;
                s["phase"] = "running";
                s["epoch"] = now;
                s.erase("gave_up_reason");
                s.erase("ended_at");
            }
            return true;
        });
        if (changed && !*changed) return fail(changed->error());
        return std::optional<Json>(std::move(config));
    });
    if (!written) {
        loop_control_failed(m, sid, "changing the loop's limits", written.error().message);
        co_return;
    }
    usage_window_forget(*m, sid);
    const std::optional<Json>& stored = *written;
    if (auto cmd = loop_goal_command(loop, stored))
        spawn(goal_feed_task(m, sid, directory, std::move(*cmd), "goal.running"));
}

asio::awaitable<void> loop_stop(session::ManagerHandle m, std::string sid, std::string directory, std::string reason) {
    const fs::path dir(directory);
    auto cancelled = co_await run_blocking([&] { return loop_cancel(dir, sid); });
    if (cancelled && !*cancelled) loop_control_failed(m, sid, "stopping the loop", cancelled->error().message);
    auto flags = co_await run_blocking([&] { return loop_config_set_flags(dir, sid, false, std::nullopt); });
    if (!flags) loop_control_failed(m, sid, "switching auto pilot off", flags.error().message);
    usage_window_forget(*m, sid);
    spawn(notice_task(m, sid, "⏹ Loop stopped — " + reason, "info"));
}

}  // namespace tarn::loop
