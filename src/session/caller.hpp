// The caller of one inbound call as the session methods see it. A plain value, copied per call.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarn::session {

// The caller of one call, copied from the frame the server attested: `user` ("anonymous" for a
// caller who is not signed in), `ws`, `from`, `roles`; `level` is the caller's machine level word
// once it has been computed.
struct CallerIdentity {
    std::vector<std::string> roles;
    std::optional<std::string> user;
    std::optional<std::string> ws;
    std::optional<std::string> from;
    std::optional<std::string> level;
};

}  // namespace tarn::session
