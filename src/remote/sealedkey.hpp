// The key of a sealed session as a client command opens it for itself (reading a transcript
// straight from the log service rather than through the hosting machine): the session's state
// document read once, the workspace's keyring fetched when the document says the session is
// sealed, and the key opened with this computer's device identity. Every refusal names its cause.
// No state; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/chatlog/sessionkey.hpp"

namespace tarn::remote {

using SealedKeyMaterial = session::E2eeBlock;

// The sealing record of the current scheme of a session document, when it has one.
std::optional<SealedKeyMaterial> sealed_key_material_of(const Json& document);

// None when the session is not sealed, else its 32-byte key, held (see HeldKey). `strict`: a state
// document that cannot be opened or read is an error (else it reads as not sealed).
boost::asio::awaitable<Result<HeldKey>> session_sealed_key(std::string server, std::string ws_url, std::string token,
                                                           std::string workspace, std::string session_id,
                                                           bool strict);

}  // namespace tarn::remote
