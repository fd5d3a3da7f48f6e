#include "foundation/neighbours.hpp"

#include <atomic>

namespace tarn {

namespace fs = std::filesystem;

namespace {
std::atomic<RescueTokenRehand> neighbours_rehand{nullptr};
}  // namespace

void rescue_token_rehand_slot(RescueTokenRehand fn) { neighbours_rehand.store(fn); }

void rescue_token_sync(const fs::path& state_dir, const Credentials& creds, uint64_t now_ms) {
    if (auto fn = neighbours_rehand.load()) fn(state_dir, creds, now_ms);
}

}  // namespace tarn
