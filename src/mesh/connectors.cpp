#include "mesh/connectors.hpp"

#include <cstdio>

namespace tarn::mesh {

boost::asio::awaitable<uint32_t> tunnel_connector_main(std::vector<std::string>) {
    std::fprintf(stderr, "[connector] the tunnel connector is not built yet in this version of tarn\n");
    co_return 1;
}

boost::asio::awaitable<uint32_t> federation_connector_main() {
    std::fprintf(stderr, "[federation] the federation connector is not built yet in this version of tarn\n");
    co_return 1;
}

}  // namespace tarn::mesh
