#include "account/lending/lend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "account/machine/machinenames.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "daemon/life/rundaemon.hpp"
#include "foundation/host/bininstall.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/startup.hpp"
#include "machine/descriptor.hpp"
#include "mesh/mesh.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Leaving must not hang the end of the run on a workspace that does not answer.
constexpr std::chrono::seconds kLendLeaveTimeout{15};

// The directory this run made, known by its identity so that the end removes that one and no
// other thing put at its name later.
struct LendHome {
    fs::path path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The temporary directory sits in a place every user can write, at a name anyone can predict: it
// must be made here, by this one mkdir, or it might be another user's directory or a link that the
// credential would be written through.
Result<LendHome> lend_home_make(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST)
            return failf("{} already exists — refusing a state directory this run did not create",
                         terminal_safe(path.string()));
        return failf("could not create {}: {}", terminal_safe(path.string()), std::strerror(err));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failf("could not open {}: {}", terminal_safe(path.string()), std::strerror(errno));
    struct stat st {};
    // The umask may have narrowed the mode only; owner-only is set whatever it was.
    const bool ok = ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return failf("could not make {} owner-only: {}", terminal_safe(path.string()), std::strerror(err));
    return LendHome{path, st.st_dev, st.st_ino};
}

// Removes the directory only while its name still leads to the very directory made, never
// following a link, inside or at the name. Says what stopped it, if anything did; a name that
// leads elsewhere now is not this run's to remove.
Result<void> lend_home_remove(const LendHome& home) {
    struct stat st {};
    if (::lstat(home.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != home.dev ||
        st.st_ino != home.ino)
        return {};
    std::error_code ec;
    fs::remove_all(home.path, ec);
    if (ec) return failf("could not remove {}: {}", terminal_safe(home.path.string()), ec.message());
    return {};
}

// The lent machine runs for another workspace: nothing of the caller's own `.env` (its token, its
// workspace, its server), nor the caller's own token and workspace set in its environment, and not
// the key itself may reach what it runs.
void lend_env_forget_caller() {
    for (const std::string& name : env_imported_names()) ::unsetenv(name.c_str());
    for (const char* name : {"TARN_KEY", "VEXIL_TOKEN", "VEXIL_WORKSPACE"}) ::unsetenv(name);
}

std::string lend_server_base(const FlagMap& flags) {
    std::string server = args_value_of(flags, "server").value_or("");
    if (server.empty()) server = env_nonblank("VEXIL_MESH_SERVER_URL").value_or(std::string(kDefaultServerUrl));
    while (server.ends_with('/')) server.pop_back();
    return server;
}

asio::awaitable<void> lend_leave(std::string server, std::string token, std::string machine_id) {
    const std::string url = lend_mesh_url(server);
    auto ended = std::make_shared<mesh::LinkEnded>();
    std::optional<std::string> bearer = token;
    std::optional<std::string> no_client_id;
    mesh::InboundQueuePtr no_inbound;
    auto link = co_await mesh::mesh_connect_with(kLendLeaveTimeout, url, ended, bearer, no_client_id, no_inbound);
    if (!link) {
        plat::print_err(fmt::format("  (could not reach the workspace to remove this machine: {})\n",
                                    terminal_safe(link.error().message)));
        co_return;
    }
    std::string service_id = machine::machine_service_id(machine_id);
    auto gone = co_await mesh::mesh_unregister(*link, service_id);
    if (!gone)
        plat::print_err(fmt::format("  (could not remove this machine from the workspace: {})\n",
                                    terminal_safe(gone.error().message)));
    mesh::mesh_teardown(*link, "left the workspace");
}

}  // namespace

fs::path lend_home_path(int pid) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / fmt::format("tarn-contrib-{}", pid);
}

std::string lend_mesh_url(std::string_view server) {
    std::string url(server);
    if (url.starts_with("http")) url.replace(0, 4, "ws");
    return url + "/ws";
}

asio::awaitable<Result<void>> lend_with_key(std::string key, bool daemon, bool no_agents, FlagMap flags) {
    if (daemon) co_return fail("a contributed machine runs in the foreground (its home is temporary) — drop --daemon");
    const std::string server = lend_server_base(flags);

    auto made = lend_home_make(lend_home_path(static_cast<int>(::getpid())));
    if (!made) co_return fail(made.error());
    const LendHome home = *made;
    ::setenv("TARN_HOME", home.path.c_str(), 1);
    lend_env_forget_caller();

    const std::string host = computer_hostname();
    std::string node = args_value_of(flags, "name").value_or("");
    if (node.empty()) node = host;
    const std::string machine_id = machine_id_for(short_host_name_of(host));

    Json body = Json::object();
    body["code"] = key;
    body["machine_id"] = machine_id;
    body["node_name"] = node;
    body["hostname"] = host;
    body["platform"] = "linux";
    body["agents"] = !no_agents;
    std::string url = server + "/auth/links/redeem";
    std::optional<std::string> no_token;
    std::optional<std::string> text = json_compact(body);
    auto reply = co_await json_request("POST", url, no_token, text);
    if (!reply) co_return failf("this key was refused: {}", reply.error().message);
    auto token = json_str(*reply, "access_token");
    if (!token) co_return fail("the server accepted the key but returned no credential");
    const std::string ws = json_str(*reply, "workspace_id").value_or("");

    const std::string wanted = args_value_of(flags, "workspace").value_or("");
    if (!wanted.empty() && wanted != ws) {
        (void)lend_home_remove(home);
        co_return failf("this key is for {0}, not {1} — nothing was started.\n  drop --workspace, or ask for a key to {1}",
                        terminal_safe(ws), terminal_safe(wanted));
    }

    Credentials creds{server, *token, json_str(*reply, "refresh_token"), std::nullopt, json_str(*reply, "device_id")};
    if (auto secs = json_u64(*reply, "expires_in"))
        creds.access_exp = unix_now_secs() + static_cast<int64_t>(*secs);
    if (auto saved = credentials_save(creds); !saved) co_return saved;

    plat::print_out(fmt::format(
        "lending this computer to {} as \"{}\"\n"
        "  it can run {} here, and nothing else — this credential cannot read that workspace\n"
        "  Ctrl-C (or closing this window) ends it and removes every trace\n\n",
        terminal_safe(ws), terminal_safe(node), no_agents ? "commands" : "commands and agent sessions"));

    // The daemon turns an interrupt into an orderly stop, so its result already counts it as success.
    Result<void> served = co_await daemon::daemon_run();

    co_await lend_leave(server, *token, machine_id);
    // Tasks of the serve may still start a child (a container listing, a shell) whose PATH set-up
    // would install the session binary into the home again as it is removed.
    session_path_installs_end();
    // They may also still finish a request, which records its credential's health in the home and
    // would make the home again. So the home goes once the runtime has stopped and nothing is left
    // to write into it.
    runtime().at_end([home, ws] {
        if (auto removed = lend_home_remove(home); !removed)
            plat::print_err(fmt::format("\nleft {}, but {} — remove it by hand\n", terminal_safe(ws),
                                        removed.error().message));
        else
            plat::print_out(fmt::format("\nleft {} — nothing is left on this computer\n", terminal_safe(ws)));
    });
    co_return served;
}

}  // namespace tarn::account
