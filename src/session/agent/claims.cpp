#include "session/agent/claims.hpp"

#include <unistd.h>

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

// `lstart` is printed in the asker's time zone and locale: asked in UTC and the C locale, a daemon
// under a service manager and a user's shell read one text for one process. `local` asks in this
// process's own, as claims written before were recorded.
plat::SpawnOptions ps_options(const char* field, uint32_t pid, bool local = false) {
    plat::SpawnOptions opts;
    opts.argv = {"ps", "-o", field, "-p", std::to_string(pid)};
    if (!local) opts.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    return opts;
}

std::optional<std::string> ps_text(const Result<plat::Captured>& r) {
    if (!r || !r->status.success()) return std::nullopt;
    std::string out = r->out;
    if (!is_valid_utf8(out)) {
        for (auto& c : out)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    auto t = trim(out);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

asio::awaitable<std::optional<std::string>> ps_field(const char* field, uint32_t pid) {
    co_return ps_text(co_await plat::async_run_capture(ps_options(field, pid)));
}

std::optional<uint32_t> u32_member(const Json& j, std::string_view key) {
    auto v = json_u64(j, key);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return uint32_t(*v);
}

}  // namespace

std::filesystem::path agent_claims_dir(const std::filesystem::path& state_dir) { return state_dir / "agent-claims"; }

std::optional<std::filesystem::path> claim_path(const std::filesystem::path& state_dir, std::string_view session_id) {
    if (session_id.empty() || session_id.find('/') != std::string_view::npos ||
        session_id.find('\\') != std::string_view::npos || session_id.find("..") != std::string_view::npos)
        return std::nullopt;
    return agent_claims_dir(state_dir) / (std::string(session_id) + ".json");
}

Json claim_json(const Claim& c) {
    Json j = Json::object();
    j["sid"] = c.sid;
    j["pid"] = c.pid;
    j["started_at"] = c.started_at;
    j["argv0"] = c.argv0;
    j["daemon_pid"] = c.daemon_pid;
    j["directory"] = c.directory;
    j["at_ms"] = c.at_ms;
    return j;
}

std::optional<Claim> claim_parse(std::string_view text) {
    auto j = json_parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    Claim c;
    auto sid = json_str(*j, "sid");
    auto pid = u32_member(*j, "pid");
    auto started = json_str(*j, "started_at");
    auto argv0 = json_str(*j, "argv0");
    auto dpid = u32_member(*j, "daemon_pid");
    auto dir = json_str(*j, "directory");
    auto at = json_u64(*j, "at_ms");
    if (!sid || !pid || !started || !argv0 || !dpid || !dir || !at) return std::nullopt;
    return Claim{*sid, *pid, *started, *argv0, *dpid, *dir, *at};
}

std::optional<Claim> claim_read(const std::filesystem::path& state_dir, const std::string& session_id) {
    auto path = claim_path(state_dir, session_id);
    if (!path) return std::nullopt;
    auto text = credential_file_read(*path);
    if (!text) return std::nullopt;
    auto c = claim_parse(*text);
    if (!c || c->sid != session_id) return std::nullopt;
    return c;
}

void claim_remove(const std::filesystem::path& state_dir, const std::string& session_id) {
    auto path = claim_path(state_dir, session_id);
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        fmt::print(stderr, "[tarnkit:agentclaim] {}: claim file not removed: {}\n", session_id, ec.message());
}

asio::awaitable<std::optional<std::string>> process_start_time(uint32_t pid) { return ps_field("lstart=", pid); }

std::optional<std::string> process_start_time_blocking(uint32_t pid) {
    return ps_text(plat::run_capture(ps_options("lstart=", pid)));
}

asio::awaitable<std::optional<std::string>> process_start_time_as_recorded(uint32_t pid, std::string recorded) {
    auto started = co_await process_start_time(pid);
    if (started && *started != recorded) {
        auto local = ps_text(co_await plat::async_run_capture(ps_options("lstart=", pid, true)));
        if (local == recorded) co_return local;
    }
    co_return started;
}

std::optional<std::string> process_start_time_as_recorded_blocking(uint32_t pid, const std::string& recorded) {
    auto started = process_start_time_blocking(pid);
    if (started && *started != recorded) {
        auto local = ps_text(plat::run_capture(ps_options("lstart=", pid, true)));
        if (local == recorded) return local;
    }
    return started;
}

std::optional<std::string> process_exe_name(int64_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;
    std::string name = target.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (name.empty()) return std::nullopt;
    return name;
}

asio::awaitable<uint32_t> parent_pid(uint32_t pid) {
    auto out = co_await ps_field("ppid=", pid);
    if (!out) co_return 0;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(out->data(), out->data() + out->size(), v);
    if (ec != std::errc{} || p != out->data() + out->size()) co_return 0;
    co_return v;
}

asio::awaitable<void> agent_claim_write(ManagerHandle m, std::string session_id, std::string directory,
                                        std::optional<uint32_t> pid) {
    Json patch = Json::object();
    patch["agentExitedAt"] = nullptr;
    patch["lastActivityAt"] = now_ms();
    co_await session_doc_write_state(m, session_id, std::move(patch), "pump.doc");
    if (!pid) {
        fmt::print(stderr,
                   "[tarnkit:agentclaim] {}: this backend reported no pid, so the agent is UNCLAIMED — a later daemon "
                   "cannot tell it is running and may start a second one on the same transcript (#0104)\n",
                   session_id);
        co_return;
    }
    agent_pid_set(m->tables, session_id, *pid);
    auto started = co_await process_start_time(*pid);
    if (!started) {
        fmt::print(stderr,
                   "[tarnkit:agentclaim] {}: pid {} started but the system would not report when — UNCLAIMED, "
                   "because a claim without a start time cannot be told apart from a recycled pid and this daemon "
                   "will not signal a process it cannot identify\n",
                   session_id, *pid);
        co_return;
    }
    Claim c{session_id, *pid,     *started, process_exe_name(*pid).value_or(""), uint32_t(::getpid()),
            directory,  now_ms()};
    auto path = claim_path(m->state_dir, session_id);
    if (!path) {
        fmt::print(stderr,
                   "[tarnkit:agentclaim] {}: NOT recorded — the session id cannot be a filename, so a later daemon "
                   "will not know pid {} is running and may start a second agent on the same transcript\n",
                   session_id, *pid);
        co_return;
    }
    auto written = plat::create_private_dir_all(path->parent_path());
    if (written) written = plat::write_private_file_atomic(*path, json_pretty(claim_json(c)));
    if (!written)
        fmt::print(stderr,
                   "[tarnkit:agentclaim] {}: NOT recorded ({}) — a later daemon will not know pid {} is running and "
                   "may start a second agent on the same transcript\n",
                   session_id, written.error().message, *pid);
}

}  // namespace tarn::session
