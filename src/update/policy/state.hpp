// What this machine says about its own updates when asked (`getUpdateState`, `tarn self check`,
// the daemon's update loop): its policy, what the last check found and how far that can be
// trusted, the keys it trusts, where its catalog comes from, whether the offer is approved,
// whether and why it would install it by itself, and the central holds in force. It only reads
// files, never fetches or writes; a missing or unreadable source leaves its members null, so an
// unknown state reads "never-checked", never up to date. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "update/upgrade/apply.hpp"
#include "update/policy/settings.hpp"

namespace tarn::update {

// The built-in catalog address: the default server's release document.
std::string default_catalog_url();

// The configured catalog source: `env_value` (TARN_CATALOG_URL) when not blank, else the
// `catalog-url` file of the state directory when not blank, each trimmed; else the default.
std::string catalog_url_resolve(const std::filesystem::path& home, const std::optional<std::string>& env_value);
// catalog_url_resolve with this process's TARN_CATALOG_URL.
std::string catalog_url_current(const std::filesystem::path& home);

// Whether the recorded offer would be installed now, and what that rests on.
struct ApplyView {
    std::optional<UpdateOffer> offer;  // none: the last check recorded no offer
    std::optional<UpdateApproval> approval;
    std::vector<UpdateAttempt> attempts;
    AutoApplyPlan plan;
};
// From `check` (the update-check record, when there is one) and the files of `home`; with
// `once_proven`, the plan as it stands once the upgrade now waiting for proof has committed.
ApplyView apply_view(const std::filesystem::path& home, const std::optional<Json>& check, const UpdatePolicy& policy,
                     int64_t now_ms, int minute, bool once_proven = false);

// What a swap just installed is due to be replaced by: when the recorded check's plan has the next
// catalog tick install a build by itself, that build's version and the policy's auto mode word.
struct SwapExpiry {
    std::string version;
    std::string auto_mode;
};
std::optional<SwapExpiry> swap_expiry_warning(const ApplyView& view, const UpdatePolicy& policy);
// The warning a swap prints about it, for the short commit now serving.
std::string swap_expiry_text(std::string_view serving_short, const SwapExpiry& expiry);

// The report object, members in their fixed order. `minute` is the minute of the local day.
Json update_state(const std::filesystem::path& home, const UpdatePolicy& policy, int64_t now_ms, int minute);

// The machine method's body: the policy from the file, the time and the local minute from the
// clock.
Json update_state_now(const std::filesystem::path& home);

}  // namespace tarn::update
