#include "base/buildinfo.hpp"

namespace tarn::buildinfo {

std::string commit_short() {
    std::string_view full = commit;
    if (full.empty()) return "unknown";
    return std::string(full.substr(0, 12));
}

}  // namespace tarn::buildinfo
