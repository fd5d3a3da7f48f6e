#include "machine/node.hpp"

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/jwt.hpp"

namespace tarn::machine {

namespace asio = boost::asio;

namespace {

// Any stable, publicly routable address: the connect only picks a route and sends nothing.
constexpr const char* kRouteProbeAddress = "1.1.1.1";
constexpr unsigned short kRouteProbePort = 80;

}  // namespace

std::optional<std::string> resolve_workspace(std::string_view token) {
    if (auto ws = env_var("VEXIL_WORKSPACE")) {
        std::string_view t = trim_unicode(*ws);
        if (!t.empty()) return std::string(t);
    }
    return jwt_workspace_named(token);
}

void update_progress_line(std::string_view stage, std::optional<std::string_view> detail) {
    std::string line = detail ? fmt::format("[update] {} {}\n", stage, *detail) : fmt::format("[update] {}\n", stage);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::string> local_outbound_address() {
    asio::io_context io;
    asio::ip::udp::socket sock(io);
    boost::system::error_code ec;
    sock.open(asio::ip::udp::v4(), ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) sock.connect(asio::ip::udp::endpoint(asio::ip::make_address(kRouteProbeAddress), kRouteProbePort), ec);
    if (ec) return std::nullopt;
    auto local = sock.local_endpoint(ec);
    if (ec) return std::nullopt;
    asio::ip::address a = local.address();
    if (a.is_unspecified() || a.is_loopback()) return std::nullopt;
    return a.to_string();
}

Json machine_capabilities_json() { return Json::array({"machine"}); }

std::filesystem::path machine_metadata_path(const std::filesystem::path& dir) {
    return dir / "machine-metadata.json";
}

}  // namespace tarn::machine
