// Who a fence belongs to now: each armed child's standing against the crew's membership, the
// tombstoning of markers whose child has left the crew, and the paths such a child frees. An
// unanswered membership question never reads as children having died: with unknown membership
// nothing is tombstoned. Thread-safe: keeps no state; blocking (marker and claim stores).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crew/fence/claims.hpp"
#include "crew/fence/marker.hpp"

namespace tarn::crew {

// The crew members now: known (a list of session ids) or unknown (some machine did not answer).
struct Membership {
    std::optional<std::vector<std::string>> members;
    static Membership known(std::vector<std::string> ids) { return {std::move(ids)}; }
    static Membership unknown() { return {}; }
    bool contains(const std::string& id) const;
};

namespace ownership {

enum class Standing { Member, NotMember, Unknown };

struct FenceOwner {
    std::string session_id;
    std::vector<std::string> areas;
    std::optional<std::string> disarmed;
    Standing standing = Standing::Unknown;
    bool holds() const { return standing != Standing::NotMember; }
};

std::vector<FenceOwner> owners(const std::vector<guard::ArmedChild>& roster, const Membership& membership);

// Tombstones the markers of children that are known not to be members and not yet disarmed;
// answers the ids whose marker is now dead (written or already so). A marker that cannot be
// tombstoned is dropped silently.
std::vector<std::string> reconcile(const std::filesystem::path& root, const std::vector<guard::ArmedChild>& roster,
                                   const Membership& membership);

}  // namespace ownership

// `ownership::reconcile`, then, unless `quiet`, the freed fences on standard error.
void reconcile_fences(const std::filesystem::path& root, const std::vector<guard::ArmedChild>& roster,
                      const Membership& membership, bool quiet);

namespace guard {
// A disarmed child's declared areas, then the claimed paths attributed to it not already among
// them, in claim order; never a shared path.
std::vector<std::string> freed_by_disarming(const ArmedChild& child, const std::vector<Claim>& claims);
}  // namespace guard

}  // namespace tarn::crew
