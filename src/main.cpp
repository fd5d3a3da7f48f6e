// Process entry: builds the runtime, runs the asynchronous main on it and exits with its code. The
// runtime's settings are fixed here, before `.env` is read; its threads start only once the
// command waits for something, so help, version and refusals run on this thread alone.
#include <csignal>
#include <cstdio>
#include <exception>

#include "cli/dispatch.hpp"
#include "base/runtime.hpp"
#include "foundation/startup.hpp"
#include "mesh/federation/connectors.hpp"
#include "update/rescue/companion.hpp"

int main(int argc, char** argv) {
    // A peer that closes its end must surface as a write error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);

    std::unique_ptr<tarn::Runtime> rt;
    try {
        rt = std::make_unique<tarn::Runtime>(tarn::runtime_workers_for(args));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    tarn::set_runtime(rt.get());
    // A credential refresh hands the new token to the rescue door through this.
    tarn::update::rescue_token_rehand_install();

    tarn::EntryPoints entry{
        .command_help = tarn::cli::builtin_command_help,
        .federation_connector_main = tarn::mesh::federation_connector_main,
        .tunnel_connector_main = tarn::mesh::tunnel_connector_main,
        .dispatch_command_line = tarn::cli::dispatch_command_line,
    };

    uint32_t code = 1;
    try {
        code = rt->block_on(tarn::async_main(std::move(args), entry));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarn: fatal: %s\n", e.what());
        code = 101;
    }
    std::fflush(stdout);
    rt->shutdown();
    return tarn::exit_status_for(code);
}
