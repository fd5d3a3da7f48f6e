// Provisioning a tenant: deciding which account a person's machine runs as on this host, creating
// or adopting that account, placing the machine's credential and settings in its state directory,
// starting its daemon and recording the tenancy. One step after another, each reported to a
// progress sink that may ask to stop; a stopped or failed provisioning removes an account it
// created (an adopted one is never removed). The row is recorded as soon as the account exists,
// marked as this provisioning's, and becomes an active tenancy only at the last step, only while it
// still carries the mark: a removal or suspend made meanwhile is never undone by it.
//
// Blocks throughout (helper runs, files): run it on the blocking pool. Keeps no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/config.hpp"
#include "hosting/service/methods.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "mesh/egress.hpp"

namespace tarn::hosting {

// Given one progress line; answers nothing to go on, or the stop text (a job's "cancelled").
using ProvisionProgress = std::function<std::optional<std::string>(std::string_view)>;

struct ProvisionRequest {
    std::string workspace;
    std::string token;  // the machine token the person minted in that workspace
    std::optional<std::string> machine_id;
    std::optional<std::string> label;
    std::vector<std::string> capabilities;
    std::vector<std::string> harnesses;
};

struct ProvisionCaller {
    std::optional<std::string> user;  // the enroller's mesh id
    std::optional<std::vector<std::string>> orgs;
};

// Held while one enrollment of (workspace, enroller) runs in this process; dropping the last copy
// lets the next one in.
class EnrollmentClaim {
public:
    explicit EnrollmentClaim(std::pair<std::string, std::string> key) : key_(std::move(key)) {}
    EnrollmentClaim(const EnrollmentClaim&) = delete;
    EnrollmentClaim& operator=(const EnrollmentClaim&) = delete;
    ~EnrollmentClaim();

private:
    std::pair<std::string, std::string> key_;
};
// The claim on (workspace trimmed, enroller); refused, naming `holder` ("job prov-…"), while
// another call holds it, so two overlapping enrollments of one tenancy never both provision it.
Result<std::shared_ptr<const EnrollmentClaim>> claim_enrollment(std::string_view workspace, std::string_view enroller,
                                                                std::string holder);

// The tenancy's view, or the failing step's error (the stop text when the sink stopped it).
Result<Json> provision_tenant(const HostContext& ctx, const HostConfig& config, const ProvisionRequest& request,
                              const ProvisionCaller& caller, const ProvisionProgress& progress);

// "tarnkit-<workspace part, 1-14>-<first 8 hex of the identity's FNV-1a 64>", at most 31 bytes.
Result<std::string> derive_account_name(std::string_view workspace, std::string_view identity);

// Every character other than an ASCII letter, digit, ".", "_" or "-" becomes "-"; "-" trimmed from
// both ends; at most 64 characters.
std::string machine_id_slug(std::string_view text);

// Why `machine_id` may not name a new tenant machine ("machine id … is already used on this
// host"): it is this host's own id or another tenancy's (letter case aside); the tenancy of
// (`workspace`, `person`) may keep its own. Nothing when it is free.
std::optional<std::string> machine_id_taken(const HostContext& ctx, const std::vector<Tenant>& rows,
                                            std::string_view machine_id, const std::optional<std::string>& person,
                                            std::string_view workspace);

// The machine id of the tenancy of (`workspace`, `person`): the requested one slugged; left out, the
// id its row holds already, else "{host id}-{workspace}" slugged, with a digest of the person
// added when another person's tenancy holds that. Refused when the id is taken; the refusal
// advises only what the caller did not do.
Result<std::string> provision_machine_id(const HostContext& ctx, const std::vector<Tenant>& rows,
                                         const std::optional<std::string>& requested,
                                         const std::optional<std::string>& person, std::string_view workspace);

// Removes the home's account when this provisioning created it; a failure is printed with
// `context`. An adopted account is left as it is.
void undo_created_account(TenantHomes& homes, const TenantHome& home, std::string_view context);

// The requested capability ids this computer does not offer.
std::vector<std::string> capabilities_not_offered(const std::vector<std::string>& ids);
// The requested agent ids this host cannot install.
std::vector<std::string> harnesses_not_installable(const std::vector<std::string>& ids);
// The agents whose decision allows them, in order.
std::vector<std::string> allowed_harnesses(const std::vector<mesh::EgressDecision>& decisions);

}  // namespace tarn::hosting
