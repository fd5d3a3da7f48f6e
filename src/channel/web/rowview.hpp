// What a mesh caller sees of one released-stream row: its number, kind, time and origin, the call
// it settles, and a payload shaped by the kind. A row that cannot be mapped is shown whole under a
// note rather than dropped, so a newer writer never makes an older reader lose rows. Pure.
#pragma once

#include "base/json.hpp"

namespace tarn::channel {

// The row view of one stored released-stream row.
Json row_envelope(const Json& row);

}  // namespace tarn::channel
