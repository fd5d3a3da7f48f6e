#include "hosting/helper/client.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "hosting/helper/verbs.hpp"
#include "platform/process.hpp"
#include "update/trust/manifest.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// Paths travel as text; one that is not UTF-8 is passed with replacement characters, which the
// helper's own checks then refuse rather than act on a different file.
std::string helper_path_text(const fs::path& p) { return utf8_lossy(p.string()); }

Result<void> helper_run_ignoring_reply(const HelperProgram& program, std::string_view verb,
                                       const std::vector<std::string>& args,
                                       const std::optional<std::string>& input = std::nullopt) {
    auto reply = run_helper(program, verb, args, input);
    if (!reply) return fail(reply.error());
    return {};
}

// The installed helper, run directly with `args`: standard output and error, or nothing when it
// could not be run at all.
std::optional<plat::Captured> helper_probe_run(const fs::path& program, std::vector<std::string> args) {
    plat::SpawnOptions o;
    o.argv.push_back(program.string());
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = kHelperRunTimeout;
    auto ran = plat::run_capture(std::move(o), copts);
    if (!ran || ran->timed_out) return std::nullopt;
    return std::move(*ran);
}

}  // namespace

HelperProgram host_helper_path() {
    HelperProgram p;
    const char* env = std::getenv(std::string(kHostHelperEnv).c_str());
    p.path = env && *env ? std::string(env) : std::string(kHelperProgramPath);
    p.sudo = !process_is_elevated();
    return p;
}

std::vector<std::string> helper_argv(const HelperProgram& program, std::string_view verb,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (program.sudo) {
        argv.push_back("sudo");
        argv.push_back("-n");
    }
    argv.push_back(program.path);
    argv.push_back("__host_helper");
    argv.push_back(std::string(verb));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result<Json> run_helper(const HelperProgram& program, std::string_view verb, const std::vector<std::string>& args,
                        const std::optional<std::string>& input) {
    plat::SpawnOptions o;
    o.argv = helper_argv(program, verb, args);
    // The helper runs as root and starts tenants: it begins from nothing of this process's
    // environment, the same whether sudo resets it or this daemon is root already.
    o.clear_env = true;
    o.env["PATH"] = std::string(kSystemToolPath);
    o.env["LANG"] = "C.UTF-8";
    plat::CaptureOptions copts;
    copts.input = input;
    copts.timeout = kHelperRunTimeout;
    // The helper relays what a tenant answered, and a tenant can answer with as much as it likes.
    copts.max_output = kHelperReplyMax;
    auto ran = plat::run_capture(std::move(o), copts);
    if (!ran) return fail(ran.error());
    if (ran->overflowed)
        return failf("privileged helper `{}` printed more than {} bytes — its reply was refused", verb, kHelperReplyMax);
    if (ran->timed_out)
        return failf("privileged helper `{}` did not finish within {}s", verb, kHelperRunTimeout.count());
    if (!ran->status.success()) {
        const std::string_view err = trim(ran->err);
        const std::string why = err.empty() ? plat::describe(ran->status) : utf8_lossy(err);
        return failf("privileged helper `{}` failed: {}", verb, why);
    }
    auto doc = json_parse(trim(ran->out));
    return doc ? std::move(*doc) : Json(nullptr);
}

Result<UserInfo> HostHelper::ensure_user(std::string_view name) const {
    auto reply = run_helper(program_, "ensure-user", {std::string(name)});
    if (!reply) return fail(reply.error());
    auto info = user_info_from_json(*reply);
    if (!info) return failf("helper returned an unreadable account record: {}", info.error().message);
    return info;
}

Result<std::optional<UserInfo>> HostHelper::lookup_user(std::string_view name) const {
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    auto entry = lookup_account(name);
    if (!entry) return std::optional<UserInfo>();
    return std::optional<UserInfo>(UserInfo{std::string(name), entry->uid, entry->home, false});
}

Result<void> HostHelper::write_file(std::string_view name, const fs::path& path, std::string_view content,
                                    uint32_t mode) const {
    const std::vector<std::string> args{std::string(name), helper_path_text(path), fmt::format("{:o}", mode)};
    const std::optional<std::string> input{std::string(content)};
    return helper_run_ignoring_reply(program_, "write-file", args, input);
}

Result<void> HostHelper::start_daemon(std::string_view name, const fs::path& state_dir, uint64_t idle_timeout_secs,
                                      std::string_view machine_id) const {
    std::vector<std::string> args{std::string(name), helper_path_text(state_dir), std::to_string(idle_timeout_secs)};
    if (!machine_id.empty()) args.emplace_back(machine_id);
    return helper_run_ignoring_reply(program_, "start-daemon", args);
}

Result<void> HostHelper::stop_daemon(std::string_view name, const fs::path& state_dir) const {
    return helper_run_ignoring_reply(program_, "stop-daemon", {std::string(name), helper_path_text(state_dir)});
}

Result<DaemonStatus> HostHelper::daemon_status(std::string_view name, const fs::path& state_dir) const {
    auto reply = run_helper(program_, "daemon-status", {std::string(name), helper_path_text(state_dir)});
    if (!reply) return fail(reply.error());
    auto status = daemon_status_from_json(*reply);
    return status ? std::move(*status) : DaemonStatus{};
}

Result<void> HostHelper::destroy_user(std::string_view name) const {
    return helper_run_ignoring_reply(program_, "destroy-user", {std::string(name)});
}

Result<void> HostHelper::end_processes(std::string_view name) const {
    return helper_run_ignoring_reply(program_, "end-processes", {std::string(name)});
}

Result<Json> HostHelper::mesh_probe(std::string_view name, const fs::path& state_dir) const {
    if (auto v = validate_account_name(name); !v) return fail(v.error());
    auto reply = run_helper(program_, "mesh-probe", {std::string(name), helper_path_text(state_dir)});
    if (!reply) {
        if (reply.error().message.find("unknown helper verb") == std::string::npos) return fail(reply.error());
        return failf("the root helper on this computer is too old to measure mesh reachability (it does not have the "
                     "`mesh-probe` verb). This is not a report about the tenant — nothing was measured. Bring the "
                     "helper up to this build:\n    {}",
                     "sudo tarn provider install-helper");
    }
    if (reply->is_null()) return fail("the privileged helper returned an unreadable mesh-probe reply");
    return reply;
}

Result<void> HostHelper::reinstall_self(const fs::path& staged, std::string_view sha256_hex) const {
    return helper_run_ignoring_reply(program_, "reinstall-self", {helper_path_text(staged), std::string(sha256_hex)});
}

// ---- Is the installed helper current? ---------------------------------------------------------

std::optional<std::string> helper_version(const fs::path& program) {
    auto ran = helper_probe_run(program, {"--version"});
    if (!ran || !ran->status.success()) return std::nullopt;
    const auto at = ran->out.find("version:");
    if (at == std::string::npos) return std::nullopt;
    auto words = split_whitespace(std::string_view(ran->out).substr(at + std::string_view("version:").size()));
    if (words.empty()) return std::nullopt;
    return words.front();
}

std::optional<std::string> helper_version_output(const fs::path& program) {
    auto ran = helper_probe_run(program, {"--version"});
    if (!ran || !ran->status.success()) return std::nullopt;
    return std::move(ran->out);
}

std::strong_ordering version_order(std::string_view a, std::string_view b) { return update::version_order(a, b); }

bool helper_is_behind(std::string_view helper_version) {
    return version_order(kHelperMinimumVersion, helper_version) == std::strong_ordering::greater;
}

std::optional<bool> helper_knows_reinstall_self(const fs::path& program) {
    auto ran = helper_probe_run(program, {"__host_helper", "reinstall-self"});
    if (!ran) return std::nullopt;
    return (ran->err + ran->out).find("unknown helper verb") == std::string::npos;
}

std::optional<std::string> host_privileged_path_ready(const std::string& path, bool elevated) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fmt::format("privileged helper not installed at {} — run `sudo tarn provider install-helper`", path);
    if (elevated) return std::nullopt;
    // sudo and the helper start from the system's own PATH, never the caller's.
    plat::SpawnOptions o = system_tool({"sudo", "-n", path, "help"});
    o.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = kHelperRunTimeout;
    auto ran = plat::run_capture(std::move(o), copts);
    if (ran && !ran->timed_out && ran->status.success()) return std::nullopt;
    return fmt::format("cannot run {} through passwordless sudo — install the sudoers rule with `sudo tarn provider "
                       "install-helper`",
                       path);
}

}  // namespace tarn::hosting
