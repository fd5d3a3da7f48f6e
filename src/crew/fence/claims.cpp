/*
 * Reads the claim links in the repository's common git directory and translates between paths and
 * link names. `claims` decodes each name, takes the link target as the holder, and marks the claim
 * stale by comparing that holder with the armed children still standing.
 */
#include "crew/fence/claims.hpp"

#include <algorithm>
#include <set>

#include "crew/git.hpp"
#include "crew/fence/marker.hpp"

namespace tarn::crew::guard {

namespace fs = std::filesystem;

namespace {

// The hook's `crew_encode`: `lead`, then each `%` doubled and each `/` as `slash`.
std::string encoded(std::string_view path, std::string_view lead, std::string_view slash) {
    std::string out(lead);
    for (char c : path) {
        if (c == '%') out += "%%";
        else if (c == '/') out += slash;
        else out += c;
    }
    return out;
}

}  // namespace

// An empty path must not become the bare lead, which would decode to nothing.
std::string claim_name(std::string_view path) { return path.empty() ? std::string() : encoded(path, CLAIM_NAME_LEAD, "%-"); }

std::string legacy_claim_name(std::string_view path) { return encoded(path, "", "%"); }

// The path `a%/b` is stored as `%=a%%%-b`; reading left to right, `%%` gives `%` and `%-` gives
// `/`, which restores it.
std::string claim_path_of(std::string_view name) {
    std::string out;
    if (name.starts_with(CLAIM_NAME_LEAD)) {
        // `%%` and `%-` are the only pairs the writer makes; any other `%` reads as itself.
        for (size_t i = CLAIM_NAME_LEAD.size(); i < name.size(); ++i) {
            if (name[i] == '%' && i + 1 < name.size() && (name[i + 1] == '%' || name[i + 1] == '-')) {
                out += name[i + 1] == '%' ? '%' : '/';
                ++i;
            } else {
                out += name[i];
            }
        }
        return out;
    }
    // The doubled pair is tried before the single `%`, so `q%%%y` reads as `q%/y`.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out += name[i];
        } else if (i + 1 < name.size() && name[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += '/';
        }
    }
    return out;
}

std::vector<Claim> claims(const fs::path& repository) {
    std::vector<Claim> out;
    auto common = common_dir(repository);
    if (!common) return out;
    std::error_code ec;
    fs::directory_iterator it(*common / CLAIMS_REL, ec);
    if (ec) return out;
    // Gathered once before the walk, so each claim needs just a lookup.
    std::set<std::string> standing;
    for (const auto& c : armed(repository))
        if (still_standing(c)) standing.insert(c.session_id);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code lec;
        // Tests the link itself without following it, since its target is a session id and not an
        // existing file.
        if (!it->is_symlink(lec) || lec) continue;
        const std::string target = fs::read_symlink(it->path(), lec).string();
        if (lec || target.empty()) continue;
        std::string path = claim_path_of(it->path().filename().string());
        if (path.empty()) continue;
        out.push_back({std::move(path), target, !standing.contains(target)});
    }
    std::sort(out.begin(), out.end(), [](const Claim& a, const Claim& b) { return a.path < b.path; });
    return out;
}

}  // namespace tarn::crew::guard
