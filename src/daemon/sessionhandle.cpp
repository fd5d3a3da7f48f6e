#include "daemon/sessionhandle.hpp"

#include <fmt/format.h>

#include "daemon/fileservice.hpp"
#include "daemon/proc/manager.hpp"
#include "daemon/serve/managed.hpp"
#include "daemon/serve/mounts.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;

namespace {

// Enough recent lines to hold the program's own last words behind the runner's exit lines.
constexpr uint64_t kOutputLines = 20;

Error daemon_gone() { return Error("the daemon is stopping"); }

Result<void> without_reply(const Result<Json>& r) {
    if (!r) return fail(r.error());
    return {};
}

class SessionDaemon final : public session::DaemonHandle {
public:
    explicit SessionDaemon(std::weak_ptr<DaemonContext> ctx) : ctx_(std::move(ctx)) {}

    std::vector<std::string> processes_of_session(const std::string& sid) override {
        auto ctx = ctx_.lock();
        return ctx ? daemon::processes_of_session(*ctx, sid) : std::vector<std::string>{};
    }

    std::vector<std::string> stopped_processes_of_session(const std::string& sid) override {
        std::vector<std::string> ids;
        auto ctx = ctx_.lock();
        if (!ctx) return ids;
        // A row's status reads "stopped" exactly when its stop flag is set.
        for (const Json& row : session_process_rows(*ctx, sid)) {
            const Json* state = json_obj(row, "state");
            const Json* definition = json_obj(row, "spec");
            if (state && definition && json_str(*state, "status") == "stopped")
                if (auto id = json_str(*definition, "id")) ids.push_back(std::move(*id));
        }
        return ids;
    }

    asio::awaitable<Result<void>> daemon_process_stop(std::string id) override {
        auto ctx = ctx_.lock();
        if (!ctx) co_return fail(daemon_gone());
        co_return without_reply(co_await daemon::daemon_process_stop(ctx, std::move(id)));
    }

    asio::awaitable<Result<void>> daemon_process_delete(std::string id) override {
        auto ctx = ctx_.lock();
        if (!ctx) co_return fail(daemon_gone());
        co_return without_reply(co_await daemon::daemon_process_delete(ctx, std::move(id)));
    }

    asio::awaitable<Result<void>> daemon_process_restart(std::string id) override {
        auto ctx = ctx_.lock();
        if (!ctx) co_return fail(daemon_gone());
        co_return without_reply(co_await daemon::daemon_process_restart(ctx, std::move(id)));
    }

    Json daemon_process_list() override {
        auto ctx = ctx_.lock();
        return ctx ? daemon::daemon_process_list(*ctx) : Json::array();
    }

    Result<std::vector<std::string>> process_last_output(const std::string& id) override {
        auto ctx = ctx_.lock();
        if (!ctx) return fail(daemon_gone());
        auto logs = daemon_process_logs(*ctx, id, kOutputLines);
        if (!logs) return fail(logs.error());
        std::vector<std::string> lines;
        if (const Json* got = json_arr(*logs, "lines"))
            for (const Json& l : *got)
                if (l.is_string()) lines.push_back(l.get<std::string>());
        return lines;
    }

    std::vector<session::ServedFolder> served_folders() override {
        std::vector<session::ServedFolder> out;
        if (ctx_.expired()) return out;
        const ServeTable& table = daemon_serve_table();
        for (const ServeMount& m : table.mounts()) {
            session::ServedFolder f{m.name, m.session_id};
            if (auto managed = table.managed_of(m.name)) {
                f.managed = true;
                f.running = managed->running();
            }
            out.push_back(std::move(f));
        }
        return out;
    }

    asio::awaitable<Result<void>> servemanaged_stop(std::string name) override {
        if (auto managed = daemon_serve_table().managed_of(name)) co_await managed->stop();
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> servemanaged_restart(std::string name) override {
        auto managed = daemon_serve_table().managed_of(name);
        if (!managed) co_return failf("serve: no managed process for mount '{}'", name);
        co_return co_await managed->wake();
    }

    asio::awaitable<Result<void>> daemon_serve_remove(std::string name) override {
        if (ctx_.expired()) co_return fail(daemon_gone());
        co_return without_reply(co_await daemon::daemon_serve_remove(std::move(name)));
    }

    bool file_service_running() override {
        auto ctx = ctx_.lock();
        if (!ctx) return false;
        std::lock_guard lock(ctx->file_service.mu);
        return ctx->file_service.service.has_value();
    }

    asio::awaitable<Result<void>> files_tunnel_open() override {
        auto ctx = ctx_.lock();
        if (!ctx) co_return fail(daemon_gone());
        auto url = co_await publish_file_service(std::move(ctx));
        if (!url) co_return fail(url.error());
        co_return Result<void>{};
    }

    void files_tunnel_mark_wanted() override { mark_files_tunnel_wanted(); }

private:
    std::weak_ptr<DaemonContext> ctx_;
};

}  // namespace

void session_daemon_install(const DaemonContextPtr& ctx) { ctx->session_daemon = std::make_shared<SessionDaemon>(ctx); }

}  // namespace tarn::daemon
