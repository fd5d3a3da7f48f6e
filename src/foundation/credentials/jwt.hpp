// What a login token says about itself: the claims of a JWT, read without checking its signature,
// for display and routing only (the server checks every token it is given). No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn {

// The claims of a three-part token: its middle part, base64url-decoded, parsed as JSON. Nothing
// when the token is not a readable JWT. The signature is never checked: claims are read for
// display and routing only.
std::optional<Json> jwt_claims(std::string_view token);
// The `workspace` claim as text.
std::optional<std::string> jwt_workspace_claim(std::string_view token);
// The `workspace` claim when it is a non-empty string; nothing for a token that is not a readable
// JWT.
std::optional<std::string> jwt_workspace_named(std::string_view token);

}  // namespace tarn
