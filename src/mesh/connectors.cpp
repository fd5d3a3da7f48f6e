#include "mesh/connectors.hpp"

#include <cstdio>

#include "tunnel/connector.hpp"

namespace tarn::mesh {

boost::asio::awaitable<uint32_t> tunnel_connector_main(std::vector<std::string> args) {
    co_return co_await tunnel::tunnel_connector_run(std::move(args));
}

boost::asio::awaitable<uint32_t> federation_connector_main() {
    std::fprintf(stderr, "[federation] the federation connector is not built yet in this version of tarn\n");
    co_return 1;
}

}  // namespace tarn::mesh
