#include "sessionrpc/shellmethods.hpp"

#include <exception>
#include <filesystem>
#include <vector>

#include "base/runtime.hpp"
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
    auto job = [&line, &folder]() -> Result<Json> { return plat::machine_shell_run(line, folder); };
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
    auto job = [&args, &folder]() -> Result<Json> { return plat::machine_rg_run(args, folder); };
    co_return co_await on_pool(job);
}

}  // namespace tarn::sessionrpc
