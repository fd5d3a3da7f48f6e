#include "foundation/console.hpp"

#include <cstdlib>

namespace tarn {

std::string console_endpoint(std::string_view path) {
    const char* env = std::getenv("TARN_CONSOLE_URL");
    std::string base = env && *env ? env : console_default_endpoint();
    while (base.ends_with('/')) base.pop_back();
    return base + std::string(path);
}

}  // namespace tarn
