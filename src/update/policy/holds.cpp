/*
 * Reads the holds file afresh on each call, keeps the entries still in force and words them for
 * apply_central_holds. Reading and parsing failures both become "no document", which the public
 * readers turn into no holds or no generation.
 */
#include "update/policy/holds.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

std::optional<Json> read_holds_file(const fs::path& home) {
    auto text = plat::read_private_file(release_holds_path(home));
    if (!text || !*text) return std::nullopt;
    auto j = json_parse(**text);
    if (!j) return std::nullopt;
    return std::move(*j);
}

}  // namespace

fs::path release_holds_path(const fs::path& home) { return home / "release-holds.json"; }

std::vector<ReleaseHold> release_holds_read(const fs::path& home, int64_t now_ms) {
    std::vector<ReleaseHold> out;
    auto doc = read_holds_file(home);
    // This points into doc, which must stay alive until the loop ends.
    const Json* holds = doc ? json_arr(*doc, "holds") : nullptr;
    if (!holds) return out;
    for (const Json& h : *holds) {
        ReleaseHold hold{json_text_member(h, "component"), json_text_member(h, "version"),
                         json_text_member(h, "reason"), json_text_member(h, "by")};
        auto until = iso_utc_parse_ms(json_text_member(h, "until"));
        // A hold ends at its exact until time: with until at 1000 it is kept at 999 and dropped at
        // 1000. One bad entry does not affect the others.
        if (hold.component.empty() || hold.version.empty() || !until || now_ms >= *until) continue;
        hold.until = *until;
        out.push_back(std::move(hold));
    }
    return out;
}

std::optional<uint64_t> release_holds_generation(const fs::path& home) {
    auto doc = read_holds_file(home);
    if (!doc) return std::nullopt;
    return json_u64(*doc, "generation");
}

std::string release_hold_line(const ReleaseHold& h) {
    return fmt::format("{} {} is HELD until {} by {}: {}", h.component, h.version, iso_utc_from_ms(h.until),
                       h.by.empty() ? "unknown" : h.by, h.reason.empty() ? "no reason given" : h.reason);
}

}  // namespace tarn::update
