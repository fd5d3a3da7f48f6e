// The two connectors that start-up can run instead of the command dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::mesh {

// `tarn <ws-url> <host:port> [token]`: publishes a local server through the tunnel edge.
boost::asio::awaitable<uint32_t> tunnel_connector_main(std::vector<std::string> args);

// `tarn federate`: bridges a local mesh to the cloud; configured from the environment. Other
// words are ignored, but for `tarn federate status`, which prints what the connector last found
// of each audit chain and ends (1 when one is broken).
boost::asio::awaitable<uint32_t> federation_connector_main(std::vector<std::string> words);

}  // namespace tarn::mesh
