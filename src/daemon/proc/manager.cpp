#include "daemon/proc/manager.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "daemon/expose.hpp"
#include "daemon/proc/bridgepool.hpp"
#include "base/yaml.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/env/file.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "mesh/link/call.hpp"
#include "mesh/link/link.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "session/agent/env.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr auto kBridgeReconnect = std::chrono::seconds(2);
constexpr auto kBridgeRequestTimeout = std::chrono::seconds(30);
// A stopped runner kills its child within the kill grace; this bounds the wait for it.
constexpr auto kRunnerEndWait = std::chrono::seconds(5);

std::string json_text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json_compact(v); }

asio::awaitable<bool> notice_or_timeout(plat::StopNotice notice, std::chrono::milliseconds d) {
    auto r = co_await (notice.wait() || sleep_for(d));
    co_return r.index() == 0;
}

// Waits for `notice` at most `d` (on a strand: the two branches of `||` must not run on two
// threads at once); true when the notice came.
asio::awaitable<bool> notice_within(plat::StopNotice notice, std::chrono::milliseconds d) {
    co_return co_await on_a_strand(notice_or_timeout(std::move(notice), d));
}

// ---- the runner ----

// A longer line is kept in pieces of this size, so a child that never writes a line end still
// has its pipe drained and the ring stays bounded in bytes as well as lines.
constexpr size_t kOutputLineMax = 64 * 1024;

asio::awaitable<void> output_reader(asio::posix::stream_descriptor stream, std::shared_ptr<OutputRing> ring) {
    asio::streambuf buf(kOutputLineMax);
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(stream, buf, '\n', asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::not_found) {
            ring->push(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
            buf.consume(buf.size());
            continue;
        }
        if (ec) break;
        std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + std::ptrdiff_t(n) - 1);
        buf.consume(n);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ring->push(std::move(line));
    }
    // A last line without its line end, or one longer than the buffer.
    if (buf.size() > 0) {
        std::string rest(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        ring->push(std::move(rest));
    }
}

plat::SpawnOptions spawn_options_of(const Json& definition) {
    plat::SpawnOptions o;
    o.argv.push_back(json_str(definition, "command").value_or(""));
    if (const Json* args = json_arr(definition, "args"))
        for (const Json& a : *args) o.argv.push_back(json_text_of(a));
    std::optional<std::string> path = env_var("PATH");
    if (const Json* env = json_obj(definition, "env")) {
        for (const auto& [k, v] : env->items()) {
            if (k == "PATH") path = json_text_of(v);
            else o.env[k] = json_text_of(v);
        }
        if (env->contains("PATH")) o.env["PATH"] = *path;
    }
    if (auto shimmed = plat::path_with_shim(path)) o.env["PATH"] = *shimmed;
    env_withhold_stored_secrets(o.env);
    if (auto wd = json_str(definition, "workdir"); wd && !wd->empty()) o.cwd = *wd;
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    o.new_process_group = true;
    return o;
}

// Waits the back-off or until a stop; true when a stop came.
asio::awaitable<bool> process_backoff_wait(ProcessStop& stop, std::chrono::milliseconds d) {
    if (stop.requested()) co_return true;
    auto r = co_await (stop.wake.wait() || sleep_for(d));
    co_return r.index() == 0 || stop.requested();
}

// ---- the table ----

struct BridgeHandle {
    plat::StopNotice stop;
};

class ManagedProcess final : public machine::ProcessEntry {
public:
    std::string id;
    std::string mode;
    Json spec;
    RestartPolicy policy = RestartPolicy::always;
    std::shared_ptr<ProcessStatus> status = std::make_shared<ProcessStatus>();
    std::shared_ptr<OutputRing> ring = std::make_shared<OutputRing>();
    std::shared_ptr<ProcessStop> stop_signal = std::make_shared<ProcessStop>();
    plat::StopNotice finished;  // the runner has ended

    mutable std::mutex mu;  // guards the three below
    std::string endpoint;
    std::optional<std::string> tunnel;
    std::shared_ptr<BridgeHandle> bridge;

    Json row() const override {
        Json j = Json::object();
        j["id"] = id;
        j["running"] = status->running.load(std::memory_order_relaxed);
        j["pid"] = status->pid.load(std::memory_order_relaxed);
        j["restarts"] = status->restarts.load(std::memory_order_relaxed);
        const int64_t last = status->last_exit.load(std::memory_order_relaxed);
        j["last_exit"] = last >= 0 ? Json(last) : Json(nullptr);
        j["restart_policy"] = restart_policy_name(policy);
        j["mode"] = mode;
        std::lock_guard lock(mu);
        j["endpoint"] = endpoint;
        const Json* command = spec.is_object() && spec.contains("command") ? &spec["command"] : nullptr;
        j["command"] = command ? *command : Json(nullptr);
        return j;
    }

    // Asks the runner to stop its child and ends the bridge; does not wait.
    void stop() override {
        stop_signal->request();
        std::shared_ptr<BridgeHandle> b;
        {
            std::lock_guard lock(mu);
            b = std::move(bridge);
        }
        if (b) b->stop.notify();
    }
};
using ManagedPtr = std::shared_ptr<ManagedProcess>;

ManagedPtr table_find(DaemonContext& ctx, const std::string& id) {
    std::lock_guard lock(ctx.processes.mu);
    auto it = ctx.processes.entries.find(id);
    if (it == ctx.processes.entries.end()) return nullptr;
    return std::dynamic_pointer_cast<ManagedProcess>(it->second);
}

std::optional<std::string> process_tunnel_of(DaemonContext& ctx, const std::string& id) {
    auto p = table_find(ctx, id);
    if (!p) return std::nullopt;
    std::lock_guard lock(p->mu);
    return p->tunnel;
}

// Takes the record out and stops it; waits until its child has ended, so that a new child of the
// same spec never meets the old one on its port. True when there was a record.
asio::awaitable<bool> process_kill_and_remove(DaemonContextPtr ctx, std::string id) {
    std::shared_ptr<machine::ProcessEntry> entry;
    {
        std::lock_guard lock(ctx->processes.mu);
        auto it = ctx->processes.entries.find(id);
        if (it == ctx->processes.entries.end()) co_return false;
        entry = std::move(it->second);
        ctx->processes.entries.erase(it);
    }
    entry->stop();
    if (auto p = std::dynamic_pointer_cast<ManagedProcess>(entry))
        (void)co_await notice_within(p->finished, kRunnerEndWait);
    co_return true;
}

// ---- the bridge ----

asio::awaitable<void> service_bridge_call(mesh::MeshClientPtr link, mesh::MeshIncomingCall call, uint16_t port) {
    std::string cid = call.cid;
    auto r = co_await process_bridge_request(port, std::move(call));
    if (r) (void)co_await mesh::mesh_reply(link, std::move(cid), true, std::move(*r), std::nullopt);
    else (void)co_await mesh::mesh_reply(link, std::move(cid), false, Json::object(), r.error().message);
}

Json service_descriptor(const ServiceExpose& svc) {
    Json config = Json::object();
    config["deployed"] = true;
    config["process_managed"] = true;
    Json schema = Json::array();
    for (const auto& m : svc.methods) {
        Json row = Json::object();
        row["name"] = m;
        schema.push_back(std::move(row));
    }
    Json j = Json::object();
    j["id"] = svc.id;
    j["name"] = svc.name;
    j["config"] = std::move(config);
    j["schema"] = std::move(schema);
    return j;
}

asio::awaitable<void> service_bridge_run(ServiceExpose svc, std::string server, std::shared_ptr<BridgeHandle> handle) {
    auto ex = co_await asio::this_coro::executor;
    while (!server.empty() && server.back() == '/') server.pop_back();
    const std::string url = fmt::format("{}/{}/ws", server, svc.workspace);
    while (!handle->stop.notified()) {
        auto ended = std::make_shared<mesh::LinkEnded>();
        auto queue = std::make_shared<mesh::InboundQueue>(ex, 64);
        std::optional<std::string> error;
        auto connected = co_await mesh::mesh_connect(kBridgeRequestTimeout, url, ended, svc.token, queue);
        if (!connected) {
            error = connected.error().message;
        } else {
            mesh::MeshClientPtr link = std::move(*connected);
            if (handle->stop.notified()) {
                mesh::mesh_teardown(link, "the process is no longer managed");
                co_return;
            }
            auto registered = co_await mesh::mesh_register(link, service_descriptor(svc));
            if (!registered) {
                error = registered.error().message;
            } else {
                log_line(fmt::format("[process:{}] registered as mesh service in {} ({} method(s)) \u2192 127.0.0.1:{}",
                                     svc.id, svc.workspace, svc.methods.size(), svc.port));
                // On the link's strand, beside its reader and writer: a call is read, posted to the
                // program, answered and written back by one thread, with no worker woken between steps.
                auto on_link = mesh::mesh_link_executor(*link);
                mesh::InboundServe serve = [on_link, port = svc.port](mesh::MeshClientPtr l, mesh::MeshIncomingCall call) {
                    asio::co_spawn(on_link, service_bridge_call(std::move(l), std::move(call), port), asio::detached);
                };
                asio::co_spawn(on_link, mesh::mesh_serve_calls(queue, link, std::move(serve)), asio::detached);
                auto which = co_await (ended->wait() || handle->stop.wait());
                queue->close();
                if (which.index() == 1) {
                    mesh::mesh_teardown(link, "the process is no longer managed");
                    co_return;
                }
            }
            if (!mesh::mesh_link_closed(*link)) mesh::mesh_teardown(link, "the service link ended");
        }
        if (error) log_line(fmt::format("[process:{}] service link ended: {}; reconnecting", svc.id, *error));
        else log_line(fmt::format("[process:{}] service link closed; reconnecting", svc.id));
        auto slept = co_await (handle->stop.wait() || sleep_for(kBridgeReconnect));
        if (slept.index() == 0) co_return;
    }
}

Json reply_of(const std::string& id, const std::string& mode, const std::string& endpoint) {
    Json j = Json::object();
    j["ok"] = true;
    j["id"] = id;
    j["mode"] = mode;
    j["endpoint"] = endpoint;
    return j;
}

Json ok_id(const std::string& id) {
    Json j = Json::object();
    j["ok"] = true;
    j["id"] = id;
    return j;
}

std::string spec_session(const Json& spec) { return json_str(spec, "sessionId").value_or(""); }

}  // namespace

// ---- the ring, status and stop ----

void OutputRing::push(std::string line) {
    std::lock_guard lock(mu_);
    if (lines_.size() >= kOutputRingLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> OutputRing::tail(uint64_t n) const {
    std::lock_guard lock(mu_);
    const size_t from = n >= lines_.size() ? 0 : lines_.size() - size_t(n);
    return {lines_.begin() + std::ptrdiff_t(from), lines_.end()};
}

void ProcessStop::request() {
    flag.exchange(true);
    wake.notify();
}

std::chrono::milliseconds process_backoff_next(std::chrono::milliseconds d) {
    return std::min(d * 2, std::chrono::milliseconds(5000));
}

asio::awaitable<void> process_runner(Json definition, RestartPolicy policy, std::shared_ptr<ProcessStop> stop,
                                     std::shared_ptr<ProcessStatus> status, std::shared_ptr<OutputRing> ring,
                                     RunnerOptions options) {
    const std::string id = json_str(definition, "id").value_or("?");
    auto backoff = options.first_backoff;
    auto ex = co_await asio::this_coro::executor;
    while (!stop->requested()) {
        plat::SpawnOptions o = spawn_options_of(definition);
        // Nothing runs in the process's group before its record names it: a daemon killed in
        // between would leave a process that no later start knows to end.
        o.start_gated = true;
        auto child = plat::spawn(o);
        if (child) {
            child_record_write(options.records_dir, id, child->pid);
            if (auto released = plat::start_release(*child); !released) {
                (void)co_await plat::async_wait(*child);
                child_record_remove(options.records_dir, id);
                child = fail(released.error());
            }
        }
        if (!child) {
            ring->push(fmt::format("[supervisor] spawn failed: {}", child.error().message));
            if (policy == RestartPolicy::never || stop->requested()) break;
            if (co_await process_backoff_wait(*stop, backoff)) break;
            backoff = process_backoff_next(backoff);
            continue;
        }
        status->pid.store(uint32_t(child->pid), std::memory_order_relaxed);
        status->running.store(true, std::memory_order_relaxed);
        ring->push(fmt::format("[supervisor] started '{}' (pid {})", id, child->pid));
        asio::co_spawn(runtime().io(), output_reader(plat::pipe_stream(ex, std::move(child->out)), ring),
                       asio::detached);
        asio::co_spawn(runtime().io(), output_reader(plat::pipe_stream(ex, std::move(child->err)), ring),
                       asio::detached);

        auto outcome = co_await (plat::async_wait(*child) || stop->wake.wait());
        if (outcome.index() == 1) {
            (void)co_await plat::async_kill(*child, kKillGrace);
            child_record_remove(options.records_dir, id);
            status->running.store(false, std::memory_order_relaxed);
            ring->push(fmt::format("[supervisor] '{}' stopped", id));
            break;
        }
        child_record_remove(options.records_dir, id);
        status->running.store(false, std::memory_order_relaxed);
        auto& waited = std::get<0>(outcome);
        int code = -1;
        if (!waited) ring->push(fmt::format("[supervisor] wait error: {}", waited.error().message));
        else code = waited->code;
        status->last_exit.store(code, std::memory_order_relaxed);
        ring->push(code >= 0 ? fmt::format("[supervisor] '{}' exited ({})", id, code)
                             : fmt::format("[supervisor] '{}' exited (signal)", id));
        if (stop->requested() || policy == RestartPolicy::never || (policy == RestartPolicy::on_failure && code == 0))
            break;
        status->restarts.fetch_add(1, std::memory_order_relaxed);
        if (co_await process_backoff_wait(*stop, backoff)) break;
        backoff = process_backoff_next(backoff);
    }
    status->running.store(false, std::memory_order_relaxed);
}

fs::path processes_dir() { return home_dir() / "processes"; }

std::vector<Json> load_process_specs(const fs::path& dir) {
    std::vector<Json> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        if (p.extension() != ".yaml") continue;
        auto text = plat::read_private_file(p);
        std::optional<Json> spec;
        if (text && *text) {
            auto docs = yaml_documents_parse(**text);
            if (docs && docs->size() == 1 && json_str(docs->front(), "id")) spec = std::move(docs->front());
        }
        if (!spec) {
            std::fprintf(stderr, "[process] skipping unreadable spec %s\n", p.string().c_str());
            continue;
        }
        out.push_back(std::move(*spec));
    }
    return out;
}

Result<void> process_spec_persist(const fs::path& dir, const std::string& id, const Json& spec) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()).context(dir.string()));
    if (auto narrowed = plat::set_private_acl(dir, true); !narrowed) return fail(narrowed.error());
    auto text = yaml_emit(spec);
    if (!text) return failf("serialize spec: {}", text.error().message);
    return plat::write_private_file_atomic(dir / (id + ".yaml"), *text);
}

Result<void> process_spec_remove_file(const fs::path& dir, const std::string& id) {
    std::error_code ec;
    fs::remove(dir / (id + ".yaml"), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error(ec.message()).context((dir / (id + ".yaml")).string()));
    return {};
}

std::optional<std::string> mesh_server_from_login() {
    auto creds = credentials_load();
    if (!creds) return std::nullopt;
    return http_to_ws_url(creds->server);
}

std::string bridge_target_url(uint16_t port, std::string_view method) {
    return fmt::format("http://127.0.0.1:{}/{}", port, url_encode_component(method));
}

std::string bridge_request_body(const mesh::MeshIncomingCall& call) {
    // Written straight from the call's values: the object {"args","kwargs"} in compact form,
    // without first building it as a value of its own.
    std::string body = "{\"args\":";
    body += call.args.is_array() ? json_compact_fast(call.args) : "[]";
    body += ",\"kwargs\":";
    body += call.kwargs && call.kwargs->is_object() ? json_compact_fast(*call.kwargs) : "{}";
    body += '}';
    return body;
}

asio::awaitable<Result<Json>> process_bridge_request(uint16_t port, mesh::MeshIncomingCall call) {
    // A call frame without a service id invokes a callback of ours; the bridge offers none.
    if (!call.service_id) co_return fail("process bridge: callback invocation not supported");
    if (!call.method || call.method->empty()) co_return fail("process bridge: missing method");
    const uint64_t secs = std::min<uint64_t>(request_timeout_secs(), uint64_t(INT32_MAX));
    auto r = co_await bridge_post(port, "/" + url_encode_component(*call.method), bridge_request_body(call),
                                  std::chrono::seconds(secs));
    if (!r) co_return failf("local service error: {}", r.error().message);
    Json answer = json_parse_fast(r->body).value_or(Json(nullptr));
    if (r->status < 200 || r->status > 299)
        co_return failf("local service error: {}", HttpError{uint16_t(r->status), http_error_message(answer)}.display());
    co_return answer;
}

// ---- the operations ----

asio::awaitable<Result<Json>> process_apply(DaemonContextPtr ctx, Json spec, ApplySource source) {
    auto parsed = process_spec_parse(spec);
    if (!parsed) co_return fail(parsed.error());
    const std::string id = parsed->id;
    if (auto old_tunnel = process_tunnel_of(*ctx, id)) (void)co_await daemon_unexpose(ctx, *old_tunnel);
    const bool tunnel_mode = std::holds_alternative<TunnelExpose>(parsed->expose);
    const std::string mode = tunnel_mode ? "tunnel" : "service";
    (void)co_await process_kill_and_remove(ctx, id);

    auto proc = std::make_shared<ManagedProcess>();
    proc->id = id;
    proc->mode = mode;
    proc->spec = spec;
    proc->policy = parsed->restart;
    if (spec.contains("probe") && !spec["probe"].is_null())
        proc->ring->push(fmt::format("[supervisor] WARNING: '{}' declares a 'probe' block; the tarn process plane does "
                                     "not implement probes, so it is IGNORED (#0329)",
                                     json_text_of(spec["id"])));
    RunnerOptions options;
    options.records_dir = process_records_dir();
    auto finished = proc->finished;
    auto runner = [spec, policy = proc->policy, stop = proc->stop_signal, status = proc->status, ring = proc->ring,
                   options, finished]() mutable -> asio::awaitable<void> {
        co_await process_runner(spec, policy, stop, status, ring, options);
        finished.notify();
    };
    asio::co_spawn(asio::make_strand(runtime().io()), std::move(runner), asio::detached);
    std::shared_ptr<machine::ProcessEntry> displaced;
    {
        std::lock_guard lock(ctx->processes.mu);
        displaced = std::exchange(ctx->processes.entries[id], proc);
    }
    // A simultaneous apply of the same id got in first: its child must not run on untracked.
    if (displaced) displaced->stop();
    const bool from_user = source == ApplySource::user;
    if (from_user)
        if (auto stored = process_spec_persist(processes_dir(), id, spec); !stored) co_return fail(stored.error());

    std::string endpoint;
    if (tunnel_mode) {
        const auto& t = std::get<TunnelExpose>(parsed->expose);
        Json req = Json::object();
        req["local"] = fmt::format("127.0.0.1:{}", t.port);
        req["name"] = t.name;
        if (t.tunnel_url) req["tunnel_url"] = *t.tunnel_url;
        if (t.token) req["token"] = *t.token;
        if (t.tunnel_host) req["tunnel_host"] = *t.tunnel_host;
        auto exposed = co_await expose_tunnel(ctx, std::move(req));
        if (!exposed) {
            (void)co_await process_kill_and_remove(ctx, id);
            if (from_user) (void)process_spec_remove_file(processes_dir(), id);
            co_return failf("process '{}': tunnel exposure failed: {}", id, exposed.error().message);
        }
        endpoint = json_str(*exposed, "public_url").value_or("");
        if (auto p = table_find(*ctx, id); p == proc) {
            std::lock_guard lock(p->mu);
            p->tunnel = t.name;
            p->endpoint = endpoint;
        }
    } else {
        const auto& s = std::get<ServiceExpose>(parsed->expose);
        std::optional<std::string> server;
        if (!trim(s.server).empty()) server = s.server;
        else server = mesh_server_from_login();
        if (!server) {
            (void)co_await process_kill_and_remove(ctx, id);
            if (from_user) (void)process_spec_remove_file(processes_dir(), id);
            co_return failf("process '{}': service mode needs a mesh server (set expose.service.server or `login` "
                            "first)",
                            id);
        }
        endpoint = s.workspace + "/" + s.id;
        auto handle = std::make_shared<BridgeHandle>();
        asio::co_spawn(asio::make_strand(runtime().io()), service_bridge_run(s, *server, handle), asio::detached);
        if (auto p = table_find(*ctx, id); p == proc) {
            std::lock_guard lock(p->mu);
            p->bridge = handle;
            p->endpoint = endpoint;
            // A stop that came between the start and here must still end the bridge.
            if (p->stop_signal->requested()) handle->stop.notify();
        }
    }
    co_return reply_of(id, mode, endpoint);
}

Result<Json> daemon_process_logs(DaemonContext& ctx, const std::string& id, uint64_t lines) {
    auto p = table_find(ctx, id);
    if (!p) return failf("no process named '{}'", id);
    Json out = ok_id(id);
    out["lines"] = p->ring->tail(lines);
    return out;
}

asio::awaitable<Result<Json>> daemon_process_stop(DaemonContextPtr ctx, std::string id) {
    auto p = table_find(*ctx, id);
    if (!p) co_return failf("no process named '{}'", id);
    std::optional<std::string> tunnel;
    {
        std::lock_guard lock(p->mu);
        tunnel = p->tunnel;
    }
    if (tunnel) (void)co_await daemon_unexpose(ctx, *tunnel);
    p->stop();
    {
        std::lock_guard lock(p->mu);
        p->tunnel.reset();
    }
    // The reply follows the child's end, so that a stopped process lists as not running.
    (void)co_await notice_within(p->finished, kRunnerEndWait);
    co_return ok_id(id);
}

asio::awaitable<Result<Json>> daemon_process_restart(DaemonContextPtr ctx, std::string id) {
    auto p = table_find(*ctx, id);
    if (!p) co_return failf("no process named '{}'", id);
    Json spec = p->spec;
    co_return co_await process_apply(ctx, std::move(spec));
}

asio::awaitable<Result<Json>> daemon_process_delete(DaemonContextPtr ctx, std::string id) {
    const bool existed = table_find(*ctx, id) != nullptr;
    if (auto t = process_tunnel_of(*ctx, id)) (void)co_await daemon_unexpose(ctx, *t);
    (void)co_await process_kill_and_remove(ctx, id);
    if (auto removed = process_spec_remove_file(processes_dir(), id); !removed) co_return fail(removed.error());
    if (!existed) co_return failf("no process named '{}'", id);
    co_return ok_id(id);
}

asio::awaitable<void> reconcile_persisted_processes(DaemonContextPtr ctx) {
    co_await run_blocking([] { process_leftovers_end(process_records_dir()); });
    std::vector<Json> specs = load_process_specs(processes_dir());
    if (specs.empty()) co_return;
    log_line(fmt::format("[daemon] reconciling {} persisted process(es)", specs.size()));
    for (Json& spec : specs) {
        // A stop that came meanwhile has drained the table; what is applied now would outlive it.
        if (daemon_stopping()) break;
        const std::string id = json_str(spec, "id").value_or("?");
        auto applied = co_await process_apply(ctx, std::move(spec), ApplySource::store);
        if (applied) log_line(fmt::format("[daemon] reconciled process '{}'", id));
        else log_line(fmt::format("[daemon] reconcile of process '{}' failed: {}", id, applied.error().message));
    }
}

asio::awaitable<void> process_table_stop_all(DaemonContextPtr ctx) {
    std::map<std::string, std::shared_ptr<machine::ProcessEntry>> entries;
    {
        std::lock_guard lock(ctx->processes.mu);
        entries = std::exchange(ctx->processes.entries, {});
    }
    for (auto& [id, e] : entries) e->stop();
    for (auto& [id, e] : entries)
        if (auto p = std::dynamic_pointer_cast<ManagedProcess>(e)) (void)co_await notice_within(p->finished, kRunnerEndWait);
}

// ---- session rows ----

Json process_row_json(const Json& spec, const std::string& mode, const std::string& endpoint,
                      const ProcessStatus& status, bool stop_requested) {
    auto member_or = [&spec](const char* key, auto ok, Json fallback) -> Json {
        if (spec.is_object() && spec.contains(key) && ok(spec[key])) return spec[key];
        return fallback;
    };
    const std::string id = json_str(spec, "id").value_or("");
    Json s = Json::object();
    s["id"] = id;
    s["name"] = member_or("name", [](const Json&) { return true; }, id);
    s["command"] = member_or("command", [](const Json& v) { return v.is_string(); }, "");
    s["args"] = member_or("args", [](const Json& v) { return v.is_array(); }, Json::array());
    s["workdir"] = member_or("workdir", [](const Json& v) { return v.is_string(); }, "");
    s["keepAlive"] = member_or("keepAlive", [](const Json& v) { return v.is_boolean(); }, true);
    s["maxRestarts"] = member_or("maxRestarts", [](const Json& v) { return v.is_number(); }, 0);
    s["restartDelay"] = member_or("restartDelay", [](const Json& v) { return v.is_number(); }, 0);
    s["createdAt"] = member_or("createdAt", [](const Json& v) { return v.is_number(); }, 0);
    s["sessionId"] = member_or("sessionId", [](const Json&) { return true; }, nullptr);
    s["ports"] = member_or("ports", [](const Json&) { return true; }, Json::array());
    s["mode"] = mode;
    s["endpoint"] = endpoint;

    const bool running = status.running.load(std::memory_order_relaxed);
    const int64_t last = status.last_exit.load(std::memory_order_relaxed);
    const uint32_t pid = status.pid.load(std::memory_order_relaxed);
    Json st = Json::object();
    st["id"] = id;
    st["status"] = stop_requested ? "stopped" : running ? "running" : last > 0 ? "failed" : "pending";
    st["pid"] = pid ? Json(pid) : Json(nullptr);
    st["restartCount"] = status.restarts.load(std::memory_order_relaxed);
    st["consecutiveProbeFailures"] = 0;
    st["consecutiveFailures"] = 0;
    Json row = Json::object();
    row["spec"] = std::move(s);
    row["state"] = std::move(st);
    return row;
}

std::vector<std::string> processes_of_session(DaemonContext& ctx, const std::string& session_id) {
    std::vector<std::string> ids;
    if (session_id.empty()) return ids;
    std::lock_guard lock(ctx.processes.mu);
    for (const auto& [id, e] : ctx.processes.entries)
        if (auto p = std::dynamic_pointer_cast<ManagedProcess>(e); p && spec_session(p->spec) == session_id)
            ids.push_back(id);
    return ids;
}

namespace {

std::vector<Json> rows_of(DaemonContext& ctx, const std::vector<std::string>& ids) {
    std::vector<Json> rows;
    for (const auto& id : ids) {
        auto p = table_find(ctx, id);
        if (!p) continue;
        std::string endpoint;
        {
            std::lock_guard lock(p->mu);
            endpoint = p->endpoint;
        }
        rows.push_back(process_row_json(p->spec, p->mode, endpoint, *p->status, p->stop_signal->requested()));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["spec"]["id"].get<std::string>() < b["spec"]["id"].get<std::string>();
    });
    return rows;
}

}  // namespace

std::vector<Json> session_process_rows(DaemonContext& ctx, const std::string& session_id) {
    return rows_of(ctx, processes_of_session(ctx, session_id));
}

std::vector<Json> supervised_process_entries(DaemonContext& ctx) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(ctx.processes.mu);
        for (const auto& [id, e] : ctx.processes.entries) ids.push_back(id);
    }
    return rows_of(ctx, ids);
}

void process_methods_install(const DaemonContextPtr& ctx) {
    std::weak_ptr<DaemonContext> weak = ctx;
    auto gone = [] { return Error("the daemon is stopping"); };
    ctx->process_methods.rows = [weak](const std::string& session_id) -> std::vector<Json> {
        auto c = weak.lock();
        if (!c) return {};
        return session_id.empty() ? supervised_process_entries(*c) : session_process_rows(*c, session_id);
    };
    ctx->process_methods.logs = [weak, gone](const std::string& id, uint64_t lines) -> Result<Json> {
        auto c = weak.lock();
        if (!c) return fail(gone());
        return daemon_process_logs(*c, id, lines);
    };
    ctx->process_methods.stop = [weak, gone](std::string id) -> asio::awaitable<Result<Json>> {
        auto c = weak.lock();
        if (!c) co_return fail(gone());
        co_return co_await daemon_process_stop(c, std::move(id));
    };
    ctx->process_methods.restart = [weak, gone](std::string id) -> asio::awaitable<Result<Json>> {
        auto c = weak.lock();
        if (!c) co_return fail(gone());
        co_return co_await daemon_process_restart(c, std::move(id));
    };
}

std::optional<std::string> first_running_process(std::span<const std::string> ids, const Json& rows, size_t& next) {
    while (next < ids.size()) {
        const std::string& id = ids[next++];
        if (!rows.is_array()) continue;
        for (const Json& row : rows)
            if (json_str(row, "id") == id && json_bool(row, "running") == true) return id;
    }
    return std::nullopt;
}

}  // namespace tarn::daemon
