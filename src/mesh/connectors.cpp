#include "mesh/connectors.hpp"

#include "mesh/federation.hpp"
#include "tunnel/connector.hpp"

namespace tarn::mesh {

boost::asio::awaitable<uint32_t> tunnel_connector_main(std::vector<std::string> args) {
    co_return co_await tunnel::tunnel_connector_run(std::move(args));
}

boost::asio::awaitable<uint32_t> federation_connector_main() {
    co_return co_await federation_run();
}

}  // namespace tarn::mesh
