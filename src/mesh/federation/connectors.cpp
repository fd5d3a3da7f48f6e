#include "mesh/federation/connectors.hpp"

#include <cstdio>

#include "mesh/federation/federation.hpp"
#include "mesh/federation/guardian.hpp"
#include "platform/files.hpp"
#include "tunnel/connector.hpp"

namespace tarn::mesh {

boost::asio::awaitable<uint32_t> tunnel_connector_main(std::vector<std::string> args) {
    co_return co_await tunnel::tunnel_connector_run(std::move(args));
}

boost::asio::awaitable<uint32_t> federation_connector_main(std::vector<std::string> words) {
    if (!words.empty() && words[0] == "status") {
        const FederateStatus status = federate_status();
        if (auto written = plat::write_standard_output(status.text); !written) {
            std::fprintf(stderr, "error: could not write to standard output: %s\n", written.error().message.c_str());
            co_return 1;
        }
        co_return status.broken ? 1 : 0;
    }
    co_return co_await federation_run();
}

}  // namespace tarn::mesh
