// Where a shared session came from: a session an outside caller types into through a channel
// carries `sharedOrigin` in its metadata. The send path gates such a session's messages through its
// channel, and the idle reaper archives it on its channel's policy.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace tarn::session {

// The trimmed `embedId` and `channelId` (empty when absent) of a session's `sharedOrigin`; none
// unless `embedId` is a text that is not empty once trimmed.
struct SharedOrigin {
    std::string embed_id;
    std::string channel_id;
};
std::optional<SharedOrigin> shared_origin(const Json& metadata);

}  // namespace tarn::session
