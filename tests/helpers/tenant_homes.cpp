// `tenant-homes <tenants root> <machine id|-> <image> <verb> [args...]`: one operation of the
// container-backed tenant homes, as the host runs it, for the end-to-end checks against a real
// runtime. Verbs: `start <name> <idle secs>`, `stop <name>`, `status <name>`, `destroy <name>`
// (the home as `ensure_home` gives it, removed), `sweep [known...]`, `supervise <name> <host id>
// <state dir>` (one supervision pass over a single active row of that tenant, whose machine id is
// its name). Prints one JSON line: `ok` with `error`, and the status, the swept names or the pass's
// counts (exit 0), or a usage line (exit 2). `listen <socket> <machine id>`, run inside a tenant's
// container, stands in for its daemon: every connection is answered with a status reply under that
// machine id.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "hosting/helper/containerhomes.hpp"
#include "hosting/tenants/file.hpp"
#include "hosting/upgrade.hpp"

namespace {

int listen_forever(const std::string& path, const std::string& machine_id) {
    tarn::Json answer = tarn::Json::object();
    answer["ok"] = true;
    answer["machine_id"] = machine_id;
    answer["mesh_links"] = tarn::Json::array();
    std::string reply = answer.dump();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    const int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 8) != 0) {
        std::perror("tenant-homes listen");
        return 1;
    }
    reply += "\n";
    for (;;) {
        const int c = ::accept(srv, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarn::hosting;
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "listen") return listen_forever(a[1], a[2]);
    if (a.size() < 4) {
        std::fprintf(stderr, "usage: tenant-homes <tenants root> <machine id|-> <image> <verb> [args...]\n");
        return 2;
    }
    const std::optional<std::string> machine = a[1] == "-" ? std::nullopt : std::optional<std::string>(a[1]);
    ContainerTenantHomes homes(a[2], a[0], machine);
    const std::string verb = a[3];
    tarn::Json out = tarn::Json::object();
    auto report = [&](const tarn::Result<void>& r) {
        out["ok"] = bool(r);
        if (!r) out["error"] = r.error().message;
    };
    auto home_of = [&](const std::string& name) { return homes.ensure_home(TenantKey{"ws", name, name}); };
    if (verb == "supervise" && a.size() >= 7) {
        Tenant row;
        row.workspace = "ws";
        row.os_user = a[4];
        row.machine_id = a[4];
        row.created_at = 1;
        if (auto saved = save_tenants(a[6], {row}); !saved) {
            report(saved);
        } else {
            const SupervisionCounts counts = supervise_tenants_at_start(a[6], homes, a[5]);
            out["ok"] = true;
            out["supervised"] = counts.supervised;
            out["restarted"] = counts.restarted;
        }
    } else if (verb == "sweep") {
        const std::set<std::string> known(a.begin() + 4, a.end());
        auto swept = homes.sweep_orphans(known);
        out["ok"] = bool(swept);
        if (swept) out["swept"] = *swept;
        else out["error"] = swept.error().message;
    } else if (a.size() >= 5 && (verb == "start" || verb == "stop" || verb == "status" || verb == "destroy")) {
        auto home = home_of(a[4]);
        if (!home) {
            report(tarn::fail(home.error()));
        } else if (verb == "start") {
            report(homes.set_running(*home, TenantRun::start, a.size() > 5 ? std::stoull(a[5]) : 900));
        } else if (verb == "stop") {
            report(homes.set_running(*home, TenantRun::stop, 0));
        } else if (verb == "destroy") {
            home->created_by_host = true;
            report(homes.destroy_home(*home, true));
        } else {
            auto status = homes.daemon_status(*home);
            out["ok"] = bool(status);
            if (!status) {
                out["error"] = status.error().message;
            } else {
                out["running"] = status->running;
                out["pid"] = status->pid ? tarn::Json(*status->pid) : tarn::Json();
                out["detail"] = status->detail.value_or("");
            }
        }
    } else {
        std::fprintf(stderr, "tenant-homes: unknown verb or missing tenant name\n");
        return 2;
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
