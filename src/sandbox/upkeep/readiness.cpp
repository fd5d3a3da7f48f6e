/*
 * Settles whether the default image is usable by describing a small probe sandbox around it,
 * parsing that description into a spec and having the image ensured through docker. Each stage
 * returns its error at once, so later stages see only input that passed the earlier ones.
 */
#include "sandbox/upkeep/readiness.hpp"

#include <utility>

#include "base/text.hpp"
#include "sandbox/docker.hpp"

namespace tarn::hosting {

Json sandbox_probe_value(std::string_view image) {
    Json value = Json::object();
    value["image"] = std::string(image);
    value["network"] = "proxy";
    value["pidsLimit"] = 128;
    return value;
}

boost::asio::awaitable<std::expected<SandboxSpec, SandboxError>> default_image_readiness(bool pull) {
    const std::optional<std::string> image = sandbox_default_image();
    if (!image || trim(*image).empty())
        co_return std::unexpected(SandboxError{SandboxError::Kind::config, std::string(kNoDefaultImage), {}, {}});
    const std::optional<Json> value = sandbox_probe_value(*image);
    SandboxParse parsed = sandbox_spec_parse(value);
    if (auto* error = std::get_if<SandboxError>(&parsed)) co_return std::unexpected(std::move(*error));
    // A parse can yield neither error nor spec; without this check the `std::get` below would
    // throw.
    if (!std::holds_alternative<SandboxSpec>(parsed))
        co_return std::unexpected(SandboxError{SandboxError::Kind::config, std::string(kNoDefaultImage), {}, {}});
    SandboxSpec wanted = std::get<SandboxSpec>(std::move(parsed));
    std::string program = "docker";
    auto ready = co_await sandbox_image_ensure(std::move(program), wanted, pull);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    co_return wanted;
}

}  // namespace tarn::hosting
