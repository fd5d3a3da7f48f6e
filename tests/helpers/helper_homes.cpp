// `helper-homes <verb> [args...]`: one operation of the account-backed tenant homes, or of the
// account inventory, as the host runs it (through the installed privileged helper, with `sudo -n`
// unless run as root), for the end-to-end checks on a throwaway host. Verbs:
//   ensure <workspace> <account> <machine id>      find <account>
//   place <account> <server> <token> <machine id> [display name]
//   start <account> <idle secs>   stop <account>   status <account>   probe <account>
//   destroy <account> <created 0|1> <remove 0|1>
//   inventory <state dir>         reclaim <state dir> <account>
// Prints one JSON line: `ok`, with `error` or the operation's result (exit 0), or a usage line (exit 2).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/tenants/ops.hpp"
#include "hosting/service/inventory.hpp"

namespace {

using namespace tarn::hosting;
using tarn::Json;

Json helper_homes_home_json(const TenantHome& h) {
    return Json{{"account", h.account}, {"home", h.home.string()}, {"state_dir", h.state_dir.string()},
                {"uid", h.uid}, {"created", h.created_by_host}};
}

int helper_homes_usage() {
    std::fprintf(stderr, "usage: helper-homes <verb> [args...] (see the source for the verbs)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return helper_homes_usage();
    const std::string& verb = a[0];
    const std::filesystem::path state = (verb == "inventory" || verb == "reclaim") && a.size() > 1 ? a[1] : ".";
    auto homes = tenant_backend_for(HostProvider::OsUser, std::make_shared<HostHelper>(host_helper_path()), state,
                                    std::nullopt);
    Json out = Json::object();
    auto report = [&](const tarn::Result<void>& r) {
        out["ok"] = bool(r);
        if (!r) out["error"] = r.error().message;
    };
    // The home of an existing account, as the host opens one (created nothing).
    auto existing = [&](const std::string& account) -> tarn::Result<TenantHome> {
        auto found = homes->find_home(TenantKey{"", account, ""});
        if (!found) return tarn::fail(found.error());
        if (!*found) return tarn::fail("no such account " + account);
        return **found;
    };

    if (verb == "ensure" && a.size() == 4) {
        auto home = homes->ensure_home(TenantKey{a[1], a[2], a[3]});
        report(home ? tarn::Result<void>{} : tarn::fail(home.error()));
        if (home) out["home"] = helper_homes_home_json(*home);
    } else if (verb == "find" && a.size() == 2) {
        auto found = homes->find_home(TenantKey{"", a[1], ""});
        report(found ? tarn::Result<void>{} : tarn::fail(found.error()));
        if (found) out["home"] = *found ? helper_homes_home_json(**found) : Json(nullptr);
    } else if (verb == "inventory" && a.size() == 2) {
        const HostAccounts inv = host_accounts(state);
        out["ok"] = true;
        out["readable"] = inv.readable;
        Json rows = Json::array();
        for (const auto& r : inv.rows)
            rows.push_back(Json{{"kind", std::string(host_account_kind_word(r.kind))},
                                {"detail", r.detail ? Json(*r.detail) : Json(nullptr)},
                                {"account", r.account}});
        out["rows"] = rows;
    } else if (verb == "reclaim" && a.size() == 3) {
        report(reclaim_orphan(*homes, host_accounts(state), a[2]));
    } else if (a.size() >= 2 && (verb == "place" || verb == "start" || verb == "stop" || verb == "status" ||
                                 verb == "probe" || verb == "destroy")) {
        auto home = existing(a[1]);
        if (!home) {
            report(tarn::fail(home.error()));
        } else if (verb == "place" && (a.size() == 5 || a.size() == 6)) {
            const std::optional<std::string> display = a.size() == 6 ? std::optional<std::string>(a[5]) : std::nullopt;
            report(homes->place_credential(*home, a[2], a[3], a[4], display));
        } else if (verb == "start" && a.size() == 3) {
            report(homes->set_running(*home, TenantRun::start, std::stoull(a[2])));
        } else if (verb == "stop" && a.size() == 2) {
            report(homes->set_running(*home, TenantRun::stop, 0));
        } else if (verb == "status" && a.size() == 2) {
            auto s = homes->daemon_status(*home);
            report(s ? tarn::Result<void>{} : tarn::fail(s.error()));
            if (s) out["status"] = daemon_status_json(*s);
        } else if (verb == "probe" && a.size() == 2) {
            auto probe = homes->probe_mesh_link(*home);
            out["ok"] = probe.measured();
            if (probe.measured()) out["reply"] = *probe.reply;
            else out["error"] = probe.unmeasured;
        } else if (verb == "destroy" && a.size() == 4) {
            home->created_by_host = a[2] == "1";
            report(homes->destroy_home(*home, a[3] == "1"));
        } else {
            return helper_homes_usage();
        }
    } else {
        return helper_homes_usage();
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
