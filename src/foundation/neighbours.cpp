#include "foundation/neighbours.hpp"

#include <chrono>
#include <cstdio>

#include "foundation/config.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

void rescue_token_sync(const fs::path& state_dir, const Credentials& creds, uint64_t now_ms) {
    std::error_code ec;
    if (!fs::exists(state_dir / "companion.json", ec)) return;
    // A companion record is written only by the update plane, which hands tokens over itself.
    std::fprintf(stderr, "[tarn] the rescue companion's token hand-over is not available in this build\n");
}

}  // namespace tarn
