#include "remote/sealedkey.hpp"

#include <fmt/format.h>

#include "foundation/credentials/keywrap.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "mesh/sockets/docwire.hpp"

namespace tarn::remote {

namespace asio = boost::asio;

std::optional<SealedKeyMaterial> sealed_key_material_of(const Json& document) {
    return session::e2ee_block_read(document);
}

asio::awaitable<Result<HeldKey>> session_sealed_key(std::string server, std::string ws_url, std::string token,
                                                    std::string workspace, std::string session_id, bool strict) {
    using Answer = HeldKey;
    auto device = device_identity_key();
    if (!device) co_return Answer{};
    auto doc = co_await mesh::doc_connect(std::chrono::seconds(30), ws_url, workspace, "session-" + session_id, nullptr,
                                          token);
    if (!doc) {
        if (strict)
            co_return failf("cannot establish whether session {} is encrypted (its Doc did not open: {})", session_id,
                            doc.error().message);
        co_return Answer{};
    }
    auto value = co_await mesh::doc_get(*doc);
    co_await mesh::doc_close(*doc);
    if (!value) {
        if (strict)
            co_return failf("cannot establish whether session {} is encrypted (its Doc did not read: {})", session_id,
                            value.error().message);
        co_return Answer{};
    }
    const Json& document = value->first;
    auto material = sealed_key_material_of(document);
    std::optional<WorkspaceKeyring> ring;
    if (material) {
        auto client = session::workspace_client_for(server, token, workspace);
        if (!client) co_return failf("could not read this workspace's keys: {}", client.error().message);
        auto fetched = co_await workspace_keys_fetch(std::move(*client), material->epoch);
        if (!fetched) co_return failf("could not read this workspace's keys: {}", fetched.error().message);
        ring = std::move(*fetched);
    }
    auto opened = session::session_key_open(workspace, session_id, document, material, ring ? &*ring : nullptr, *device);
    if (!opened) co_return failf("cannot read session {}: {}", session_id, opened.error().message());
    co_return std::move(*opened);
}

}  // namespace tarn::remote
