// `tarn sandbox doctor` (also `check`): whether this machine can run a session inside a container.
// It walks the gates a sandboxed start passes, in the start's order (image and runtime, the egress
// sidecar, a real container started, attested and removed, the model credential), stops at the
// first that fails and says what is wrong and the command that repairs it.
//
// The egress gate runs without a credential, so it gets a sidecar of its own and leaves the one
// running sessions use alone. It then measures from inside the sandbox's network namespace (its
// relay's, which the doctor's container joins, with the relay image's own busybox tools): an
// outside name lookup, a listener it opens on 0.0.0.0 of this host tried at every IPv4 address of
// the host, and its own model route. It says "nothing else is routable" only when all three were
// measured and held; what it could not measure it names as not measured. The scratch workspace it mounts lives in the shared temporary
// directory, so a directory there that is a link or another user's is refused, never used.
// Runs once per process; not for concurrent use within one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "sandbox/egress/egress.hpp"

namespace tarn::hosting {

// One row of the report.
struct DoctorCheck {
    std::string name;  // image, runtime, egress, container, credential
    bool ok = false;
    bool warn = false;  // passed, but a later start may still be refused for this reason
    std::string detail;
    std::optional<std::string> fix;
};

inline constexpr std::string_view kDoctorContainer = "tarnkit-sbx-doctor";
inline constexpr std::string_view kDoctorSession = kSandboxDoctorSession;

// What a name lookup from inside printed (busybox `nslookup`): no server could be reached, a
// server answered (an address, or a refusal such as NXDOMAIN: either way a resolver was reached),
// or neither can be told (the tool is missing, or said something else).
enum class DoctorLookup { no_resolver, answered, unknown };
DoctorLookup doctor_lookup_verdict(std::string_view said);
// The status of the first "HTTP/1.x NNN" in what a request from inside printed; nothing when no
// server answered.
std::optional<int> doctor_http_status(std::string_view said);

// {"ok", "warned", "checks": [{"name", "ok", "detail", "fix", "verdict"}]}.
Json doctor_report_json(const std::vector<DoctorCheck>& checks);
// The rows, the fix lines under them and the closing summary.
std::string doctor_report_text(const std::vector<DoctorCheck>& checks);
// Prints the report (as JSON with `--json`); fails with "sandbox doctor: at least one check
// failed" when a check failed (a warning does not fail it).
Result<void> print_doctor_report(const std::vector<DoctorCheck>& checks, const ParsedArgs& args);

// `<tmp>/tarnkit-sandbox-doctor/workspace`, each level made 0700, or used when it is already a
// real directory of this user (then narrowed to 0700); a link or another user's directory at
// either level is refused with an error naming it.
Result<std::filesystem::path> doctor_scratch_prepare(const std::filesystem::path& tmp);

// The whole command: `--image <ref>` (blank counts as absent) and `--json`.
boost::asio::awaitable<Result<void>> sandbox_doctor(ParsedArgs args);

}  // namespace tarn::hosting
