#include "daemon/serve/mounts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "daemon/control/commands.hpp"
#include "daemon/expose.hpp"
#include "daemon/proc/records.hpp"
#include "daemon/serve/http.hpp"
#include "daemon/serve/managed.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "machine/node.hpp"
#include "platform/files.hpp"
#include "tunnel/io.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string local_url(const ServeMount& m) {
    std::string url = fmt::format("http://127.0.0.1:{}/", m.port);
    if (m.link_token) url += *m.link_token + "/";
    return url;
}

void retire_tasks(const ServeTable::Entry& e) {
    if (e.server) e.server->abort();
    if (e.tunnel_client) e.tunnel_client->abort();
    if (e.managed) asio::co_spawn(runtime().io(), e.managed->retire(), asio::detached);
}

// Retires the tasks and waits until a managed program is stopped and its port free, so a mount
// added anew under the name can start its own.
asio::awaitable<void> retire_and_wait(ServeTable::Entry& e) {
    auto managed = std::move(e.managed);
    retire_tasks(e);
    if (managed) co_await managed->retire();
}

// Revokes a retired mount's tunnel; a failure leaves its public URL live, which the user is told.
asio::awaitable<void> revoke_or_warn(std::string name, tunnel::MountTunnel t) {
    if (auto r = co_await tunnel::mount_tunnel_revoke(t.tunnel_id); !r)
        std::fprintf(stderr,
                     "serve: '%s' removed locally but its public URL is STILL LIVE (%s) \u2014 revoke it with `tarn "
                     "tunnel revoke %s`\n",
                     name.c_str(), r.error().message.c_str(), t.tunnel_id.c_str());
}

tunnel::GateConfig gate_of(const ServeMount& m) {
    tunnel::GateConfig g;
    g.access = m.access;
    g.workspace = m.workspace.value_or("");
    g.owner = m.owner_email;
    return g;
}

// Starts the server and, with a tunnel, the tunnel client of a mount bound to `listener`.
ServeTable::Entry start_mount(ServeMount m, std::shared_ptr<asio::ip::tcp::acceptor> listener) {
    ServeTable::Entry e;
    if (m.process) {
        // A program mount whose definition no longer reads serves nothing: publishing its folder
        // as files instead could expose the program's own source.
        auto program = managed_program_parse(*m.process, std::nullopt);
        if (!program) {
            log_line(fmt::format("[tarnkit:serve] mount '{}' not started: {}", m.name, program.error().message));
            e.mount = std::move(m);
            return e;
        }
        e.managed = std::make_shared<ManagedServer>(std::move(*program), process_records_dir());
        e.server = managed_server_start(std::move(listener), e.managed, m.link_token, gate_of(m));
    } else {
        e.server = static_server_spawn(std::move(listener), StaticMount{m.directory, m.link_token, gate_of(m)});
    }
    if (m.tunnel) {
        std::function<void(tunnel::TunnelConfig&)> park = [id = m.tunnel->tunnel_id](tunnel::TunnelConfig& c) {
            tunnel_park_config(c, id);
        };
        e.tunnel_client = tunnel::mount_tunnel_start(*m.tunnel, m.port, m.link_token, park);
    }
    e.mount = std::move(m);
    return e;
}

struct Provisioned {
    std::optional<tunnel::MountTunnel> tunnel;
    std::string error;
};

asio::awaitable<Provisioned> provision(std::string name, std::string access, bool gated,
                                       std::optional<std::string> workspace) {
    auto creds = co_await credentials_fresh();
    if (!creds) co_return Provisioned{std::nullopt, "not logged in \u2014 run `tarn login` to publish a mount"};
    const bool unlisted = access != "public";
    Json body = Json::object();
    body["name"] = name;
    body["unlisted"] = unlisted;
    body["access"] = access;
    body["gated"] = gated;
    body["workspace"] = json_or_null(workspace);
    const std::string server = tunnel::server_url_base(creds->server);
    auto reply = co_await json_request("POST", server + "/auth/tunnels", creds->token, json_compact(body));
    if (!reply)
        co_return Provisioned{std::nullopt,
                              fmt::format("serve: could not provision a public URL ({})", reply.error().message)};
    const Json* issued = json_obj(*reply, "tunnel");
    auto host = issued ? json_str(*issued, "host") : std::nullopt;
    if (!host) co_return Provisioned{std::nullopt, "serve: tunnel response missing tunnel.host"};
    auto id = issued ? json_str(*issued, "tunnel_id") : std::nullopt;
    if (!id) co_return Provisioned{std::nullopt, "serve: tunnel response missing tunnel.tunnel_id"};
    auto token = json_str(*reply, "token");
    if (!token) co_return Provisioned{std::nullopt, "serve: tunnel response missing token"};
    if (unlisted && !tunnel::is_tunnel_id(*id))
        co_return Provisioned{
            std::nullopt,
            fmt::format("serve: server issued a NAMED tunnel label '{}' for an unlisted request \u2014 it would "
                        "publish this mount at a guessable URL. Refusing; upgrade the server or use --public if that "
                        "is what you meant.",
                        *id)};
    const bool secure = server.starts_with("https://");
    tunnel::MountTunnel t;
    t.tunnel_id = *id;
    t.connect_url = fmt::format("{}://{}/connect", secure ? "wss" : "ws", *host);
    t.public_url = fmt::format("{}://{}", secure ? "https" : "http", *host);
    t.token = *token;
    co_return Provisioned{std::move(t), {}};
}

}  // namespace

Json mount_row_json(const ServeMount& m) {
    Json j = Json::object();
    j["name"] = m.name;
    j["directory"] = m.directory;
    j["sessionId"] = json_or_null(m.session_id);
    j["ownerEmail"] = json_or_null(m.owner_email);
    j["access"] = m.access;
    j["workspace"] = json_or_null(m.workspace);
    j["linkToken"] = json_or_null(m.link_token);
    j["url"] = m.tunnel ? m.tunnel->public_url + "/" : local_url(m);
    j["localUrl"] = local_url(m);
    j["public"] = m.tunnel.has_value();
    j["tunnel"] = m.tunnel ? tunnel::mount_tunnel_json(*m.tunnel) : Json(nullptr);
    j["port"] = m.port;
    j["addedAt"] = m.added_at;
    j["kind"] = m.process ? "process" : "static";
    j["process"] = m.process ? *m.process : Json(nullptr);
    return j;
}

Json mount_row_redacted(const ServeMount& m) { return mount_json_redacted(mount_row_json(m)); }

Json mount_json_redacted(Json j) {
    if (!j.is_object()) return j;
    for (const char* k : {"linkToken", "directory", "url", "localUrl", "tunnel"}) j.erase(k);
    if (j.contains("process") && j["process"].is_object()) {
        Json& p = j["process"];
        // The working folder is the mount's directory; a command line can carry inline secrets.
        p.erase("workdir");
        for (const char* k : {"command", "run", "cmd"})
            if (p.contains(k)) p[k] = "***";
        if (p.contains("env") && p["env"].is_object())
            for (auto& [k, v] : p["env"].items()) v = "***";
    }
    return j;
}

std::optional<ServeMount> mount_from_json(const Json& j) {
    auto name = json_str(j, "name");
    auto dir = json_str(j, "directory");
    if (!name || !dir) return std::nullopt;
    ServeMount m;
    m.name = *name;
    m.directory = *dir;
    m.session_id = json_str(j, "sessionId");
    m.owner_email = json_str(j, "ownerEmail");
    m.access = json_str(j, "access").value_or("link");
    m.workspace = json_str(j, "workspace");
    m.link_token = json_str(j, "linkToken");
    m.port = uint16_t(json_u64(j, "port").value_or(0));
    m.added_at = json_u64(j, "addedAt").value_or(0);
    if (const Json* p = json_obj(j, "process")) m.process = *p;
    if (const Json* t = json_obj(j, "tunnel")) m.tunnel = tunnel::mount_tunnel_parse(*t);
    return m;
}

std::string new_link_token() {
    Bytes b = random_bytes(11);
    return hex_lower(b);
}

ServeTable::~ServeTable() {
    for (auto& [name, e] : entries_) retire_tasks(e);
}

fs::path ServeTable::file() const { return file_.empty() ? home_dir() / "serve-mounts.json" : file_; }

std::optional<ServeTable::Entry> ServeTable::insert(Entry e) {
    std::lock_guard lock(mu_);
    ++generation_;
    std::optional<Entry> old;
    if (auto it = entries_.find(e.mount.name); it != entries_.end()) old = std::move(it->second);
    std::string name = e.mount.name;
    entries_.insert_or_assign(std::move(name), std::move(e));
    return old;
}

std::optional<ServeTable::Entry> ServeTable::take(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    ++generation_;
    Entry e = std::move(it->second);
    entries_.erase(it);
    return e;
}

std::vector<ServeMount> ServeTable::mounts() const {
    std::lock_guard lock(mu_);
    std::vector<ServeMount> out;
    for (const auto& [name, e] : entries_) out.push_back(e.mount);
    return out;
}

std::vector<std::shared_ptr<ManagedServer>> ServeTable::managed() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<ManagedServer>> out;
    for (const auto& [name, e] : entries_)
        if (e.managed) out.push_back(e.managed);
    return out;
}

std::shared_ptr<ManagedServer> ServeTable::managed_of(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.managed;
}

void ServeTable::persist() {
    Json rows = Json::array();
    uint64_t gen = 0;
    {
        std::lock_guard lock(mu_);
        gen = generation_;
        for (const auto& [name, e] : entries_) rows.push_back(mount_row_json(e.mount));
    }
    Json doc = Json::object();
    doc["mounts"] = std::move(rows);
    std::string text;
    try {
        text = json_pretty(doc);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "serve: persist encode failed: %s\n", ex.what());
        return;
    }
    const fs::path path = file();
    std::lock_guard lock(write_mu_);
    // Another persist already wrote a later state of the table.
    if (gen < written_) return;
    Result<void> r = plat::create_private_dir_all(path.parent_path(), "the state directory");
    // A crash mid-write must leave the previous list, never a torn one: its tunnels stay provisioned.
    if (r) r = plat::write_private_file_atomic(path, text);
    if (!r) {
        std::fprintf(stderr, "serve: persist write failed: %s\n", r.error().message.c_str());
        return;
    }
    written_ = gen;
}

ServeTable& daemon_serve_table() {
    static ServeTable* table = new ServeTable();  // lives as long as the process: its tasks may outlive main
    return *table;
}

asio::awaitable<Result<Json>> serve_add(ServeTable& table, Json request) {
    const std::string name(trim(json_str(request, "name").value_or("")));
    if (name.empty()) co_return fail("serve: mount name is required");
    const std::string directory = json_str(request, "directory").value_or(".");
    const std::string access = json_str(request, "access").value_or("link");

    char buf[PATH_MAX];
    if (::realpath(directory.c_str(), buf) == nullptr) co_return failf("serve: directory not found: {}", directory);
    const std::string canonical = buf;
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        co_return failf("serve: not a directory: {}", directory);

    ServeMount m;
    m.name = name;
    m.directory = canonical;
    m.session_id = json_str(request, "session");
    m.owner_email = json_str(request, "owner_email");
    m.access = access;
    if (access != "public") m.link_token = new_link_token();
    if (request.is_object() && request.contains("process")) {
        auto program = managed_program_parse(request["process"], canonical);
        if (!program) co_return failf("serve: {}", program.error().message);
        m.process = managed_program_to_json(*program);
    }

    (void)co_await mount_remove_and_revoke(table, name);

    auto listener = loopback_listener(0);
    if (!listener) co_return fail(listener.error());
    m.port = (*listener)->local_endpoint().port();

    if (auto creds = credentials_load()) m.workspace = machine::resolve_workspace(creds->token);
    if (access == "workspace" && !m.workspace)
        std::fprintf(stderr,
                     "serve: '%s' was published as --access workspace, but this daemon has no resolvable workspace "
                     "(not logged in, or a token with no workspace claim). The mount will REFUSE every visitor until "
                     "it is re-published while signed in.\n",
                     name.c_str());

    const bool gated = mount_access_gated(tunnel::parse_mount_access(access, m.owner_email));
    Provisioned p = co_await provision(name, access, gated, m.workspace);
    if (!p.error.empty())
        std::fprintf(stderr, "serve: '%s' is LOCAL-ONLY \u2014 could not provision a public URL: %s\n", name.c_str(),
                     p.error.c_str());
    m.tunnel = std::move(p.tunnel);
    m.added_at = uint64_t(std::max<int64_t>(0, unix_now_secs()));

    Json row = mount_row_json(m);
    if (auto old = table.insert(start_mount(std::move(m), std::move(*listener)))) {
        // Another add of this name finished in between: the later one stays, the other goes whole.
        co_await retire_and_wait(*old);
        if (old->mount.tunnel) co_await revoke_or_warn(old->mount.name, *old->mount.tunnel);
    }
    table.persist();
    Json out = Json::object();
    out["ok"] = true;
    out["mount"] = std::move(row);
    co_return out;
}

asio::awaitable<Result<void>> mount_remove_and_revoke(ServeTable& table, std::string name) {
    auto e = table.take(name);
    if (!e) co_return failf("serve: no mount named '{}'", name);
    co_await retire_and_wait(*e);
    if (e->mount.tunnel) co_await revoke_or_warn(name, *e->mount.tunnel);
    table.persist();
    co_return Result<void>{};
}

std::vector<Json> serve_mounts_sorted(const ServeTable& table) {
    std::vector<Json> rows;
    for (const auto& m : table.mounts()) rows.push_back(mount_row_json(m));
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return json_str(a, "name").value_or("") < json_str(b, "name").value_or("");
    });
    return rows;
}

std::optional<Json> mount_health_summary(const ServeTable& table) {
    auto rows = serve_mounts_sorted(table);
    if (rows.empty()) return std::nullopt;
    Json j = Json::object();
    j["healthy"] = true;
    j["mountCount"] = rows.size();
    j["mounts"] = std::move(rows);
    return j;
}

asio::awaitable<void> serve_mounts_restore(ServeTable& table) {
    // The programs of a daemon killed outright may still hold their ports: they end before any
    // mount wakes its own.
    co_await run_blocking([] { process_leftovers_end(process_records_dir()); });
    const fs::path path = table.file();
    auto text = co_await run_blocking([&path] { return plat::read_private_file(path); });
    if (!text || !*text) co_return;
    auto doc = json_parse(**text);
    if (!doc) {
        std::fprintf(stderr, "serve: ignoring corrupt serve-mounts.json: %s\n", doc.error().message.c_str());
        co_return;
    }
    const Json* rows = json_arr(*doc, "mounts");
    if (!rows) co_return;
    for (const Json& row : *rows) {
        auto m = mount_from_json(row);
        if (!m) {
            // Only the name: a saved mount can hold its link token.
            const std::string name = row.is_object() ? json_str(row, "name").value_or("(unnamed)") : "(not an object)";
            std::fprintf(stderr, "serve: skipping invalid persisted mount '%s'\n", name.c_str());
            continue;
        }
        if (m->process) {
            if (auto program = managed_program_parse(*m->process, std::nullopt); !program) {
                std::fprintf(stderr, "serve: could not restore '%s': %s\n", m->name.c_str(),
                             program.error().message.c_str());
                continue;
            }
        }
        auto listener = loopback_listener(m->port);
        if (!listener) listener = loopback_listener(0);
        if (!listener) {
            std::fprintf(stderr, "serve: could not restore '%s': %s\n", m->name.c_str(),
                         listener.error().message.c_str());
            continue;
        }
        m->port = (*listener)->local_endpoint().port();
        if (m->tunnel && mount_access_gated(tunnel::parse_mount_access(m->access, m->owner_email)))
            asio::co_spawn(runtime().io(),
                           tunnel::mount_access_publish(m->tunnel->tunnel_id, m->access, m->workspace, m->name),
                           asio::detached);
        if (auto old = table.insert(start_mount(std::move(*m), std::move(*listener)))) co_await retire_and_wait(*old);
    }
}

asio::awaitable<void> serve_managed_stop_all(const ServeTable& table) {
    for (const auto& m : table.managed()) co_await m->retire();
}

void serve_methods_install(const DaemonContextPtr& ctx) {
    machine::ServeMethods& m = ctx->serve_methods;
    m.list = [] { return Json(serve_mounts_sorted(daemon_serve_table())); };
    m.redact = [](Json row) { return mount_json_redacted(std::move(row)); };
    m.health = [] { return mount_health_summary(daemon_serve_table()).value_or(Json(nullptr)); };
    m.remove = [](std::string name) { return daemon_serve_remove(std::move(name)); };
    m.restore = [] { return serve_mounts_restore(daemon_serve_table()); };
}

asio::awaitable<Result<Json>> daemon_serve_list() {
    Json j = Json::object();
    j["ok"] = true;
    j["mounts"] = serve_mounts_sorted(daemon_serve_table());
    co_return j;
}

asio::awaitable<Result<Json>> daemon_serve_remove(std::string name) {
    if (auto r = co_await mount_remove_and_revoke(daemon_serve_table(), name); !r) co_return fail(r.error());
    Json j = Json::object();
    j["ok"] = true;
    j["name"] = name;
    co_return j;
}

}  // namespace tarn::daemon
