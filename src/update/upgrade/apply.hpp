// Whether this machine installs the offer on its own now: the plan refuses an offer that is not
// approved, would move the machine backwards, would take away a capability this build offers,
// would collide with an upgrade in flight or one still unproven, or has failed too often, and spaces retries out. It
// carries the caveat of a direction that could not be verified. The record of past automatic
// attempts, `update-attempts.json`, is read here (the update loop writes it). Pure apart from the
// attempts file read; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "update/policy/approval.hpp"

namespace tarn::update {

inline constexpr uint32_t kMaxUpdateAttempts = 4;

struct UpdateAttempt {
    std::string component;
    std::string version;
    uint32_t count = 0;
    int64_t lastMs = 0;
};

// The entries of `update-attempts.json` in file order; entries without a text component and
// version are skipped, a missing count or lastMs reads 0; nothing readable gives none.
std::vector<UpdateAttempt> update_attempts_read(const std::filesystem::path& home);
// {"attempts": [{component, version, count, lastMs}, …]}.
Json attempts_json(const std::vector<UpdateAttempt>& attempts);

struct AutoApplyPlan {
    bool apply = false;
    std::string component;  // apply
    std::string version;    // apply
    uint32_t attempt = 0;   // apply: 1 for the first
    std::string reason;     // not apply
    std::optional<std::string> caveat;
};

struct AutoApplyInputs {
    const UpdateOffer* offer = nullptr;
    const UpdateApproval* approval = nullptr;
    std::vector<UpdateAttempt> attempts;
    const Json* upgrade_status = nullptr;
    // The update-check record's `candidateCapabilities` member, when there is one.
    const Json* candidate_capabilities = nullptr;
    int64_t now_ms = 0;
    // The commit this build was made from.
    std::string build_commit;
    // Why an upgrade must wait for the one still unproven (`upgrade_waits_for_proof`), when it must.
    std::optional<std::string> waits_for_proof;
};

AutoApplyPlan auto_apply_plan(const AutoApplyInputs& in);

}  // namespace tarn::update
