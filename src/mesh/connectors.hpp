// The two connectors that start-up can run instead of the command dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::mesh {

// `tarn <ws-url> <host:port> [token]`: publishes a local server through the tunnel edge.
boost::asio::awaitable<uint32_t> tunnel_connector_main(std::vector<std::string> args);

// `tarn federate`: bridges a local mesh to the cloud; configured from the environment.
boost::asio::awaitable<uint32_t> federation_connector_main();

}  // namespace tarn::mesh
