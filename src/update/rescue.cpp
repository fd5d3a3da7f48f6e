#include "update/rescue.hpp"

#include <fmt/format.h>

namespace tarn::update {

boost::asio::awaitable<RescueOutcome> rescue_command(std::filesystem::path) {
    co_return RescueOutcome{RescueOutcome::Kind::NoSecondConnection, "the rescue door is not available in this build"};
}

boost::asio::awaitable<void> rescue_stop(std::filesystem::path) { co_return; }

std::string rescue_status_line(const RescueOutcome& outcome) {
    switch (outcome.kind) {
    case RescueOutcome::Kind::Present:
        return fmt::format("rescue: {} is PRESENT in the mesh — `tarn ssh {} \"<cmd>\"` reaches this box", outcome.text,
                           outcome.text);
    case RescueOutcome::Kind::NotNeeded: return fmt::format("rescue: not needed — {}", outcome.text);
    case RescueOutcome::Kind::NoSecondConnection: break;
    }
    return fmt::format("rescue: NO second connection — {}", outcome.text);
}

}  // namespace tarn::update
