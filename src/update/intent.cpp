#include "update/intent.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/text.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

fs::path upgrade_intent_path(const fs::path& home) { return home / "upgrade-intent"; }

std::optional<UpgradeIntent> parse_upgrade_intent(const fs::path& home) {
    std::ifstream in(upgrade_intent_path(home), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string text = ss.str();
    if (!is_valid_utf8(text)) return std::nullopt;

    UpgradeIntent intent;
    bool has_bin = false, has_known = false;
    std::optional<uint64_t> deadline;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "bin_path") {
            intent.bin_path = value;
            has_bin = true;
        } else if (key == "known_good") {
            intent.known_good = value;
            has_known = true;
        } else if (key == "from_version") {
            intent.from_version = value;
        } else if (key == "to_version") {
            intent.to_version = value;
        } else if (key == "deadline") {
            deadline = parse_u64_decimal(trim(value));
        }
    }
    if (!has_bin || !has_known || !deadline) return std::nullopt;
    intent.deadline = *deadline;
    return intent;
}

bool boot_finalize_intent(const fs::path& home) {
    std::fprintf(stderr,
                 "[tarnkit:upgrade] restoring the known-good binary is not available in this build — %s stays armed "
                 "for the boot resolver\n",
                 upgrade_intent_path(home).string().c_str());
    return false;
}

}  // namespace tarn::update
