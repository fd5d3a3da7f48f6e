#include "client/roster.hpp"

#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"

namespace tarn::client {

namespace asio = boost::asio;

std::optional<MachineRow> machine_row_of(const Json& registration) {
    const Json* config = json_obj(registration, "config");
    auto id = json_str(registration, "id");
    if (!config || !id || json_str(*config, "type") != "tarnkit-machine") return std::nullopt;
    return MachineRow{std::move(*id), json_str(registration, "presence").value_or(""), *config};
}

asio::awaitable<Result<std::vector<MachineRow>>> discover_machine_rows(Credentials creds, std::string workspace) {
    std::string server = creds.server;
    while (server.ends_with('/')) server.pop_back();
    const std::string url = service_url(server, workspace) + "/services";
    JsonResult reply = co_await json_request("GET", url, creds.token, std::nullopt);
    if (!reply) co_return fail(reply.error());
    std::vector<MachineRow> rows;
    if (!reply->is_array()) co_return rows;
    for (const Json& registration : *reply) {
        if (auto row = machine_row_of(registration)) rows.push_back(std::move(*row));
    }
    co_return rows;
}

}  // namespace tarn::client
