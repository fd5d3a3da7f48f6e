// `tenant-homes <tenants root> <machine id|-> <image> <verb> [args...]`: one operation of the
// container-backed tenant homes, as the host runs it, for the end-to-end checks against a real
// runtime. Verbs: `start <name> <idle secs>`, `stop <name>`, `status <name>`, `destroy <name>`
// (the home as `ensure_home` gives it, removed), `sweep [known...]`. Prints one JSON line: `ok`
// with `error`, and the status or the swept names (exit 0), or a usage line (exit 2).
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "hosting/helper/containerhomes.hpp"

int main(int argc, char** argv) {
    using namespace tarn::hosting;
    std::vector<std::string> a(argv + 1, argv + argc);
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
    if (verb == "sweep") {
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
