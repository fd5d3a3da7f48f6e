// Credential refusals made visible: which failures are refusals of this machine's credential,
// the process-wide run of refusals since the last accepted answer, the persistent health record
// of the refresh plane (`refresh-health.json`) and the owner-only audit log (`credential.log`)
// in the state directory. Thread-safe: the run sits behind a mutex held for one update; every
// change of the files is made under their lock (platform/files.hpp), so processes counting
// refusals at once lose none of them and a reader always finds a whole record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn {

// "connect": a request or mesh connection that presented the access token; "refresh": the
// rotation of the refresh token.
enum class CredentialPlane { Connect, Refresh };
std::string_view credential_plane_name(CredentialPlane plane);

enum class CredentialVerdict {
    Refused,        // the credential was refused
    Forbidden,      // an HTTP 403: a permission answer, never a credential refusal
    NotCredential,  // anything else
};

// The current run of refusals in this process (in memory only).
struct RefusalRun {
    std::optional<std::string> detail;  // the latest refusal's message; absent: no run is open
    uint64_t since_ms = 0;              // first refusal of the run, ms since 1970
    uint64_t failures = 0;              // saturating
};

// `refresh-health.json`.
struct RefreshHealth {
    uint32_t consecutive_failures = 0;
    std::optional<int64_t> first_failure_at;  // Unix seconds
    std::optional<int64_t> last_success_at;   // Unix seconds
};

// Classifies a failure (`is_http`: an HTTP reply with `status`; else a connection error) and,
// for a refusal, extends the run and records it on the connect plane.
CredentialVerdict classify_credential_failure(bool is_http, uint16_t status, std::string_view message,
                                              uint64_t now_ms);

// Counts one refusal in refresh-health.json, appends its REFUSED line and returns the record.
RefreshHealth record_refusal(CredentialPlane plane, std::string_view detail, int64_t now_secs);
// An accepted refresh clears the record; an accepted connect leaves it standing (and logs when
// refusals stand).
void record_acceptance(CredentialPlane plane, int64_t now_secs);
// False while a connect acceptance of this process found no refusal standing less than a second
// ago and none was recorded here since: another one then has nothing to read or say.
bool connect_acceptance_due();

std::filesystem::path refresh_health_path();
// Lenient: a missing or unreadable file, or a member of the wrong type, reads as zero / absent.
RefreshHealth refresh_health_read();
// One line of compact JSON, owner-only; failures are ignored.
void refresh_health_write(const RefreshHealth& health);

// Appends "<utc timestamp> <event>" to <state_dir>/credential.log (line breaks in the event made
// blanks, then trimmed), halving a log grown past 256 KiB first (replaced atomically). Failures are
// ignored.
void append_credential_log(const std::filesystem::path& state_dir, std::string_view event);

// Empties the run and returns what it held.
RefusalRun refusal_run_take();

// The open run as {"state":"rejected","sinceMs","failures","detail","remedy"}; nothing when no
// run is open.
std::optional<Json> credential_health_json();

}  // namespace tarn
