#include "daemon/context.hpp"

#include <algorithm>
#include <cstdio>

#include "base/clock.hpp"
#include "daemon/fileservice.hpp"
#include "foundation/config.hpp"
#include "machine/node.hpp"
#include "platform/stophold.hpp"
#include "session/agent/exitreport.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {

struct ServedTables {
    std::mutex names_mu;
    std::vector<std::string> names;
    std::mutex tasks_mu;
    std::vector<std::pair<std::string, AbortHandle>> tasks;
};

ServedTables& served() {
    static ServedTables t;
    return t;
}

std::atomic<uint8_t> g_stopping{0};

}  // namespace

fs::path daemon_pid_path() { return home_dir() / "daemon.pid"; }
fs::path daemon_log_path() { return home_dir() / "daemon.log"; }

DaemonContextPtr daemon_context_new() {
    auto ctx = std::make_shared<DaemonContext>();
    const fs::path home = home_dir();
    ctx->exec_state = localapi::exec_state_new(home);
    ctx->started_ms = now_ms();
    ctx->thread_home = home / "threads";
    ctx->threads = std::make_shared<localapi::ThreadStore>(ctx->thread_home);
    ctx->started_at = std::chrono::steady_clock::now();
    ctx->detach_workspace = [](const std::string& workspace) { return daemon_detach_workspace(workspace); };
    return ctx;
}

Json daemon_process_list(DaemonContext& ctx) {
    std::vector<std::shared_ptr<ProcessEntry>> entries;
    {
        std::lock_guard lock(ctx.processes.mu);
        for (auto& [id, e] : ctx.processes.entries) entries.push_back(e);
    }
    Json out = Json::array();
    for (auto& e : entries) out.push_back(e->row());
    return out;
}

void process_table_stop(DaemonContext& ctx, const std::string& id) {
    std::shared_ptr<ProcessEntry> entry;
    {
        std::lock_guard lock(ctx.processes.mu);
        auto it = ctx.processes.entries.find(id);
        if (it == ctx.processes.entries.end()) return;
        entry = std::move(it->second);
        ctx.processes.entries.erase(it);
    }
    entry->stop();
}

void served_workspace_names_add(const std::string& name) {
    auto& t = served();
    std::lock_guard lock(t.names_mu);
    if (std::find(t.names.begin(), t.names.end(), name) == t.names.end()) t.names.push_back(name);
}

std::vector<std::string> served_workspace_names() {
    auto& t = served();
    std::lock_guard lock(t.names_mu);
    return t.names;
}

void attached_workspace_task_register(const std::string& name, AbortHandle handle) {
    auto& t = served();
    std::lock_guard lock(t.tasks_mu);
    std::erase_if(t.tasks, [&](const auto& p) { return p.first == name; });
    t.tasks.emplace_back(name, std::move(handle));
}

AttachedWorkspaceTasks attached_workspace_tasks_lock() {
    auto& t = served();
    return {std::unique_lock(t.tasks_mu), t.tasks};
}

bool daemon_detach_workspace(const std::string& workspace) {
    std::optional<AbortHandle> handle;
    {
        auto tasks = attached_workspace_tasks_lock();
        auto it = std::find_if(tasks.list.begin(), tasks.list.end(),
                               [&](const auto& p) { return p.first == workspace; });
        if (it != tasks.list.end()) {
            handle = std::move(it->second);
            tasks.list.erase(it);
        }
    }
    {
        auto& t = served();
        std::lock_guard lock(t.names_mu);
        std::erase(t.names, workspace);
    }
    if (!handle) return false;
    if (*handle) (*handle)();
    std::fprintf(stderr, "[tarnkit:machine] stopped serving %s — detached (#0340)\n", workspace.c_str());
    return true;
}

void daemon_stopping_set() {
    g_stopping.store(1);
    session::agent_runtime_stopping_set();
    // A user's command the daemon runs (a workflow step, a loop's oracle or evaluator) ends with it.
    plat::stop_holds_runtime_stopping();
}
bool daemon_stopping() { return g_stopping.load() != 0; }

boost::asio::awaitable<void> files_tunnel_watchdog(DaemonContextPtr ctx) {
    std::error_code ec;
    if (!fs::exists(home_dir() / "files-tunnel-wanted", ec)) co_return;
    auto url = co_await publish_file_service(ctx);
    if (url) std::fprintf(stderr, "[tarnkit] channels are reachable again at %s\n", url->c_str());
    else
        std::fprintf(stderr, "[tarnkit] channels are NOT reachable: could not re-open the files tunnel: %s\n",
                     url.error().message.c_str());
}


}  // namespace tarn::daemon
