/*
 * Carries out tenant operations on operating-system accounts by passing each one to the shared
 * helper object, and picks between this backend and the container one. A `TenantHome` comes from
 * an account record through `ensure_home` or `find_home`, and the later calls read the account,
 * state directory, machine id and `created_by_host` from it. Files for the tenant go through
 * `write_state_file`, so the helper writes them under the account's name. Credentials are meant to
 * be in place before `set_running` starts the daemon that lives in that state directory.
 */
#include "hosting/helper/homes.hpp"

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "hosting/helper/containerhomes.hpp"
#include "sandbox/guard/settings.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// The lowest uid accepted: 1000 passes, 999 is refused. Linux systems commonly number ordinary
// login accounts from here and keep lower uids for root and services.
constexpr uint32_t kHelperHomesFirstPersonUid = 1000;

// One tenant file: what `place_credential` writes, in order.
struct HelperHomesFile {
    // A view, not a copy: it must outlive the list, which holds because `place_credential` fills
    // it with string literals only.
    std::string_view name;
    std::string bytes;
    uint32_t mode;
};

// For the ids a and b the text is {"ids":["a","b"]}; both id-list files share this shape.
std::string helper_homes_ids_json(const std::vector<std::string>& ids) {
    Json doc = Json::object();
    doc["ids"] = ids;
    return json_compact(doc);
}

// A server or token that spans lines would add lines of its own to the tenant's `.env`.
bool helper_homes_spans_lines(std::string_view text) {
    return trim(text).find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Both lookups pass through here, so an existing system account cannot become a tenant home even
// when its name is valid. The record has no machine id, so the caller fills that in from its key.
Result<TenantHome> tenant_home_from_user(const UserInfo& user) {
    if (user.uid < kHelperHomesFirstPersonUid)
        return failf("refusing to provision into privileged account {} (uid {})", debug_quoted(user.name), user.uid);
    TenantHome home;
    home.account = user.name;
    home.home = user.home;
    home.state_dir = home.home / ".tarn";
    home.uid = user.uid;
    home.created_by_host = user.created;
    return home;
}

// The name is validated before the helper is asked for anything, but the uid can only be checked
// on the record that comes back, after `ensure_user` has run.
Result<TenantHome> HelperHomes::ensure_home(const TenantKey& key) {
    if (auto v = validate_account_name(key.account); !v) return fail(v.error());
    auto user = helper_->ensure_user(key.account);
    if (!user) return fail(user.error());
    auto home = tenant_home_from_user(*user);
    if (home) home->machine_id = key.machine_id;
    return home;
}

Result<std::optional<TenantHome>> HelperHomes::find_home(const TenantKey& key) {
    if (auto v = validate_account_name(key.account); !v) return fail(v.error());
    auto user = helper_->lookup_user(key.account);
    if (!user) return fail(user.error());
    // A missing account is an empty result, not an error; an account that exists with a uid below
    // 1000 is an error.
    if (!*user) return std::optional<TenantHome>();
    auto home = tenant_home_from_user(**user);
    if (!home) return fail(home.error());
    home->machine_id = key.machine_id;
    return std::optional<TenantHome>(std::move(*home));
}

Result<void> HelperHomes::write_state_file(const TenantHome& home, std::string_view file, std::string_view bytes,
                                           uint32_t mode) {
    return helper_->write_file(home.account, home.state_dir / file, bytes, mode);
}

// Both refusals come before the first write, so a rejected credential leaves the existing files
// untouched. The writes are not undone: if the third fails, the first two stay and the error is
// returned.
Result<void> HelperHomes::place_credential(const TenantHome& home, std::string_view server, std::string_view token,
                                           std::string_view machine_id,
                                           const std::optional<std::string>& display_name) {
    if (trim(token).empty()) return fail("refusing to place an empty credential");
    if (helper_homes_spans_lines(server) || helper_homes_spans_lines(token))
        return fail("refusing to place a credential whose server or token spans several lines");
    Json credential = Json::object();
    credential["server"] = std::string(server);
    credential["token"] = std::string(token);
    std::vector<HelperHomesFile> files;
    // The token is the tenant's secret: owner-only, like the `.env` that repeats it.
    files.push_back({"credentials.json", json_compact(credential), 0600});
    // A blank machine id or display name skips its file; one written earlier is not removed.
    if (!trim(machine_id).empty()) files.push_back({"machine-id", std::string(trim(machine_id)), 0644});
    if (display_name && !trim(*display_name).empty())
        files.push_back({"display-name", std::string(trim(*display_name)), 0644});
    files.push_back({".env", fmt::format("VEXIL_SERVER_URL={}\nVEXIL_TOKEN={}\n", server, token), 0600});
    for (const auto& f : files)
        if (auto w = write_state_file(home, f.name, f.bytes, f.mode); !w) return w;
    return {};
}

Result<void> HelperHomes::set_running(const TenantHome& home, TenantRun run, uint64_t idle_timeout_secs) {
    if (run == TenantRun::stop) return helper_->stop_daemon(home.account, home.state_dir);
    // Read at each start, so a changed default image reaches the tenant the next time it is
    // started, and written before the daemon launches.
    if (auto image = sandbox_default_image()) {
        if (auto given = give_sandbox_image(home, *image); !given)
            plat::print_err(fmt::format("[host] could not give {} this computer's sandbox image ({}): {} — that "
                                        "machine's contained sessions will refuse until it has one\n",
                                        home.account, *image, given.error().message));
    }
    return helper_->start_daemon(home.account, home.state_dir, idle_timeout_secs, home.machine_id);
}

Result<DaemonStatus> HelperHomes::daemon_status(const TenantHome& home) {
    return helper_->daemon_status(home.account, home.state_dir);
}

MeshProbe HelperHomes::probe_mesh_link(const TenantHome& home) {
    auto reply = helper_->mesh_probe(home.account, home.state_dir);
    // There is no `Result` to fail with here, so a helper error becomes a probe with no reply and
    // the message as its reason.
    if (!reply) return MeshProbe{std::nullopt, reply.error().message};
    return MeshProbe{std::move(*reply), {}};
}

Result<void> HelperHomes::end_processes(const TenantHome& home) { return helper_->end_processes(home.account); }

Result<void> HelperHomes::destroy_home(const TenantHome& home, bool remove_files) {
    // Stopped whatever follows: a daemon left running would keep the account busy, and an
    // adopted account is stopped even though it is never removed.
    (void)helper_->stop_daemon(home.account, home.state_dir);
    if (!remove_files) return {};
    // This flag decides whether an account is deleted, so it has to be right in the `TenantHome`
    // passed in; `tenant_helper_call` sets it from the tenant's row.
    if (!home.created_by_host)
        return failf("refusing to destroy account {}: it pre-existed this host and was adopted, not created",
                     debug_quoted(home.account));
    return helper_->destroy_user(home.account);
}

Result<std::vector<std::string>> HelperHomes::sweep_orphans(const std::optional<std::set<std::string>>&) {
    return std::vector<std::string>{};
}

// With only a name there is no `created_by_host` to consult and no stop is requested first, so the
// caller must have settled that the account may go.
Result<void> HelperHomes::destroy_by_name(std::string_view name) { return helper_->destroy_user(name); }

Result<void> HelperHomes::write_hosted_by(const TenantHome& home, std::string_view bytes) {
    return write_state_file(home, "hosted-by.json", bytes, 0644);
}

Result<void> HelperHomes::write_pi_extensions(const TenantHome& home, const std::vector<std::string>& ids) {
    return write_state_file(home, "pi-extensions.json", helper_homes_ids_json(ids), 0644);
}

Result<void> HelperHomes::write_harnesses(const TenantHome& home, const std::vector<std::string>& ids) {
    return write_state_file(home, "agent-harnesses.json", helper_homes_ids_json(ids), 0644);
}

Result<void> HelperHomes::give_sandbox_image(const TenantHome& home, std::string_view image) {
    return write_state_file(home, "sandbox.json", sandbox_image_file_text(image), 0644);
}

// The account backend uses neither `state_dir` nor `machine_id`: its paths come from account
// records and its machine id from each key.
std::shared_ptr<TenantHomes> tenant_backend_for(HostProvider provider, std::shared_ptr<const HostHelper> helper,
                                                const fs::path& state_dir, std::optional<std::string> machine_id) {
    if (provider == HostProvider::Container)
        return std::make_shared<ContainerTenantHomes>(container_tenant_homes(state_dir, std::move(machine_id)));
    return std::make_shared<HelperHomes>(std::move(helper));
}

Result<std::optional<TenantHome>> tenant_helper_call(TenantHomes& homes, const Tenant& row) {
    auto found = homes.find_home(TenantKey{row.workspace, row.os_user, row.machine_id});
    if (!found) return fail(found.error());
    // Overrides what the account record said. With false in the row, `destroy_home` still stops
    // the daemon but refuses to remove the account.
    if (*found) (*found)->created_by_host = row.account_created_by_host;
    return found;
}

}  // namespace tarn::hosting
