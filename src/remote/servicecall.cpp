#include "remote/servicecall.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/http/url.hpp"
#include "mesh/mesh.hpp"

namespace tarn::remote {

Json service_call_body(Json args, std::optional<Json> kwargs) {
    if (!kwargs) return args;
    Json body = Json::object();
    body["_args"] = std::move(args);
    body["_kwargs"] = std::move(*kwargs);
    return body;
}

std::string service_call_url(std::string_view server, std::string_view workspace, std::string_view service,
                             std::string_view method) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return service_url(server, workspace) + "/services/" + url_encode_component(service) + "/" +
           url_encode_component(method);
}

Result<Json> service_answer(std::string_view service, std::string_view method, Json reply) {
    Json* answer = &reply;
    if (reply.is_object()) {
        if (auto it = reply.find("result"); it != reply.end()) answer = &*it;
    }
    if (auto refusal = error_detail_line(service, method, *answer)) return fail(std::move(*refusal));
    // Taken out of the reply, not copied: an answer may carry a page of output.
    return std::move(*answer);
}

asio::awaitable<Result<Json>> call_service(Credentials creds, std::string workspace, std::string service,
                                           std::string method, Json args, std::optional<Json> kwargs) {
    std::string body = json_compact(service_call_body(std::move(args), std::move(kwargs)));
    co_return co_await call_service_text(std::move(creds), std::move(workspace), std::move(service), std::move(method),
                                         std::move(body));
}

asio::awaitable<Result<Json>> call_service_text(Credentials creds, std::string workspace, std::string service,
                                                std::string method, std::string body) {
    std::string url = service_call_url(creds.server, workspace, service, method);
    JsonResult reply = co_await json_request("POST", std::move(url), creds.token, std::move(body));
    if (!reply) co_return fail(Error(reply.error()));
    co_return service_answer(service, method, std::move(*reply));
}

asio::awaitable<Result<std::string>> call_service_unread(Credentials creds, std::string workspace, std::string service,
                                                        std::string method, std::string body) {
    std::string url = service_call_url(creds.server, workspace, service, method);
    TextResult reply = co_await text_request("POST", std::move(url), creds.token, std::move(body));
    if (!reply) co_return fail(Error(reply.error()));
    co_return std::move(*reply);
}

bool forwarded_without_reply(std::string_view error_text) {
    const std::string lower = to_lower_ascii(error_text);
    for (std::string_view marker : {"timeout: no reply within", "http 504", "client deadline"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool is_callee_refusal(std::string_view error_text, std::string_view service, std::string_view method) {
    return error_text.starts_with(fmt::format("{}: {} refused — ", service, method));
}

asio::awaitable<Result<mesh::MeshCaller>> mesh_caller_for(Credentials creds, std::string workspace) {
    // The calls that follow are sealed: their crypto set-up runs while the link is dialled.
    mesh::mesh_call_warm_up();
    std::string url = mesh::mesh_ws_url(creds.server, workspace);
    auto ended = std::make_shared<mesh::LinkEnded>();
    std::optional<std::string> token = creds.token;
    auto client = co_await mesh::mesh_connect(std::chrono::seconds(30), std::move(url), std::move(ended),
                                              std::move(token), nullptr);
    if (!client) co_return fail(client.error());
    co_return mesh::MeshCaller{std::move(*client), {}};
}

std::string machine_short_name(std::string_view service_id) {
    if (service_id.starts_with(kMachinePrefix)) service_id.remove_prefix(kMachinePrefix.size());
    return std::string(service_id);
}

std::string str_field(const Json& value, std::string_view key) { return json_str(value, key).value_or(""); }

std::optional<uint64_t> non_negative_field(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const int64_t v = it->get<int64_t>();
    return v < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(v));
}

bool verbose_enabled() {
    auto v = env_var("TARN_VERBOSE");
    return v && (*v == "1" || *v == "true" || *v == "yes");
}

void note_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tarn::remote
