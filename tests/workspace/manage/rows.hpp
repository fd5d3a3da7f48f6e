// The survey row the manage tests build their cases from: a session of machine a, idle unless a
// case says otherwise, last active `ago` before `now` (never, without it).
#pragma once

#include <optional>
#include <string>

#include "foundation/manager.hpp"

namespace tarn::workspace {

inline SurveyRow manage_test_row(std::string id, std::string title, uint64_t now,
                                 std::optional<uint64_t> ago = std::nullopt) {
    SurveyRow r;
    r.session_id = std::move(id);
    r.title = std::move(title);
    r.agent = "claude";
    r.machine = "tarnkit-machine-a";
    if (ago) r.last_activity_ms = now - *ago;
    return r;
}

}  // namespace tarn::workspace
