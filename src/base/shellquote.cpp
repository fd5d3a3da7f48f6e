#include "daemon/shellquote.hpp"

namespace tarn::daemon {

std::string shell_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::filesystem::path boot_script_path(const std::filesystem::path& dir) { return dir / "tarn-boot.sh"; }

}  // namespace tarn::daemon
