#include "sessionrpc/shellmethods.hpp"

#include <exception>
#include <filesystem>
#include <vector>

#include "base/runtime.hpp"
#include "foundation/env/file.hpp"
#include "mesh/mesh.hpp"
#include "platform/shellrun.hpp"
#include "session/livetable.hpp"

namespace tarn::sessionrpc {

namespace {

// Runs `job` on the blocking pool; a job that throws ends the call with its text.
template <class F>
asio::awaitable<Result<Json>> on_pool(F& job) {
    auto run = [&job]() -> Result<Json> {
        try {
            return job();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    co_return co_await run_blocking(run);
}

// What the shell and search methods run with: no stored secret in the child's environment, and a
// record that fits one mesh reply.
plat::ShellRunOptions session_shell_options() {
    plat::ShellRunOptions o;
    o.max_record_bytes = mesh::kMeshResultRoom;
    env_withhold_stored_secrets(o.env);
    return o;
}

}  // namespace

std::string shell_call_folder(const std::string& session_dir, const Json& params) {
    const std::string cwd = json_str(params, "cwd").value_or("");
    if (cwd.empty()) return session_dir;
    const std::filesystem::path p(cwd);
    if (p.is_absolute()) return cwd;
    return (std::filesystem::path(session_dir) / p).string();
}

asio::awaitable<Result<Json>> session_bash(session::ManagerHandle m, std::string session_id, Json params) {
    auto dir = session::session_directory(*m->live, session_id);
    if (!dir) co_return fail(dir.error());
    const std::string folder = shell_call_folder(*dir, params);
    const std::string line = json_str(params, "command").value_or("");
    const plat::ShellRunOptions opts = session_shell_options();
    auto job = [&line, &folder, &opts]() -> Result<Json> { return plat::machine_shell_run(line, folder, opts); };
    co_return co_await on_pool(job);
}

asio::awaitable<Result<Json>> session_ripgrep(session::ManagerHandle m, std::string session_id, Json params) {
    auto dir = session::session_directory(*m->live, session_id);
    if (!dir) co_return fail(dir.error());
    const std::string folder = shell_call_folder(*dir, params);
    std::vector<std::string> args;
    if (params.is_object())
        if (auto it = params.find("args"); it != params.end() && it->is_array())
            for (const Json& a : *it)
                if (a.is_string()) args.push_back(a.get<std::string>());
    const plat::ShellRunOptions opts = session_shell_options();
    auto job = [&args, &folder, &opts]() -> Result<Json> { return plat::machine_rg_run(args, folder, opts); };
    co_return co_await on_pool(job);
}

}  // namespace tarn::sessionrpc
