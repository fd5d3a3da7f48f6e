#include "machine/run/shell.hpp"

#include <exception>
#include <string>

#include "base/runtime.hpp"
#include "foundation/env/file.hpp"
#include "mesh/mesh.hpp"
#include "platform/shellrun.hpp"

namespace tarn::machine {

namespace {

std::string bash_string_arg(const Json& args, size_t i) {
    if (!args.is_array() || args.size() <= i || !args[i].is_string()) return {};
    return args[i].get<std::string>();
}

}  // namespace

boost::asio::awaitable<MachineReply> bash_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    const std::string line = bash_string_arg(call.args, 0);
    const std::string folder = bash_string_arg(call.args, 1);
    if (line.empty()) co_return plain_failure("bash requires [command, cwd?]");
    // No stored secret reaches the command, and the record fits one mesh reply.
    plat::ShellRunOptions opts;
    opts.max_record_bytes = mesh::kMeshResultRoom;
    env_withhold_stored_secrets(opts.env);
    auto job = [line, folder, opts] { return plat::machine_shell_run(line, folder, opts); };
    try {
        co_return co_await run_blocking(job);
    } catch (const std::exception& e) {
        co_return plain_failure(e.what());
    }
}

}  // namespace tarn::machine
