// The guardian client: which guardian service a channel talks to (with what credential and
// time-out), the verdict on one message (`POST <service>/v1/decide`), and the compile of a
// channel's contract into the policy every verdict is judged by (`POST <service>/v1/compile`).
//
// A verdict never fails: a guardian that cannot be reached, or that answers with something this
// client does not understand, is an `unavailable` decision with band deny, which callers treat like
// any other. A compile fails with one line of text and leaves the record untouched.
//
// The credential is resolved from a reference (`env://VAR`, `secret://name`) or the environment at
// each request and is never written anywhere or put into a text this module returns. Nothing is
// cached: the provider list, the secrets and the environment are read again at every resolution.
// Thread-safe: every operation works on its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/record.hpp"
#include "channel/store.hpp"
#include "foundation/http/client.hpp"

namespace tarn::channel {

struct GuardianService {
    std::string url;                   // trimmed; requests go to it without trailing '/'
    std::optional<std::string> token;  // the bearer credential; none sends no authorization header
    uint64_t timeout_ms = 15000;       // one whole request, within 1..30000
    bool pinned = false;               // the channel's own `guardian.service` supplied it
};

inline constexpr uint64_t kGuardianTimeoutDefaultMs = 15000;
inline constexpr uint64_t kGuardianTimeoutMaxMs = 30000;

// A `timeout_ms` member: an unsigned integer clamped to 1..30000, else (absent, negative, a
// fraction, a string) 15000.
uint64_t guardian_timeout_of(const Json* value);

// The service the channel would use: its pinned `guardian.service`, else TARNKIT_GUARDIAN_URL, else
// the first provider of `providers.json` with the "guardian" capability, else the platform guardian
// (the console's `/guardian`, the console's address being the setting TARNKIT_CONSOLE_URL). A
// provider list that exists but cannot be read or parsed fails every channel, pinned ones too.
Result<GuardianService> guardian_service_of(const ChannelRecord& record);

// An auth reference (`env://VAR` or `secret://name`, already trimmed) turned into its token.
Result<std::string> guardian_auth_resolve(std::string_view reference);

// A copy of the policy with `thresholds` {allow, escalate, block} from the channel (0.8, 0.55) and
// the policy's own block (0.2); a policy that is not an object is returned unchanged.
Json guardian_thresholds(const Json& policy, const ChannelRecord& record);
// {"phase": "pre", "policy": <with thresholds>, "message"}: what the guardian would be asked.
Json guardian_pre_request(const ChannelRecord& record, const Json& policy, std::string_view message);
// The string `body` of each row, in order; rows without one are skipped.
std::vector<std::string> released_bodies(const std::vector<Json>& rows);

// One POST of `body` to `<url>/<path>` under the service's time-out ("guardian did not answer
// within {}ms"); the HTTP client's own request deadline runs inside it. A token is never sent over
// plain http to a host other than this computer.
boost::asio::awaitable<JsonResult> guardctl_post(GuardianService service, std::string path, Json body);
// `GET <url>/v1/capabilities` under the same time-out: the service's own default band
// (`default_thresholds`) and the base questions it asks of every channel (`base_questions`).
boost::asio::awaitable<JsonResult> guardctl_capabilities(GuardianService service);

struct GuardianDecision {
    enum class Band { allow, escalate, deny } band = Band::deny;
    double p_allow = 0.0;
    double p_block = 1.0;
    std::vector<std::string> firing;
    std::vector<std::string> vouched_firing;
    std::string reason = "no reason given";
    std::string policy_hash;
    std::string model;
    std::string phase;
    uint64_t latency_ms = 0;
    bool unavailable = false;
};

std::string_view guardian_band_word(GuardianDecision::Band band);
// Band deny, no firing, `unavailable` true, with the reason.
GuardianDecision guardian_unavailable(std::string reason, std::string phase);
GuardianDecision guardian_decision_parse(const Json& answer, std::string_view phase);
Json guardian_decision_to_json(const GuardianDecision& d);

// The verdict on `request` (a decide request, see guardian_pre_request): one retry after 250 ms for
// a failure that is not an HTTP status below 500. Never fails.
boost::asio::awaitable<GuardianDecision> guardian_decide(Json request, GuardianService service, std::string phase);

// --- Contract compile -------------------------------------------------------------------------

inline constexpr int kCompileAttempts = 3;
inline constexpr uint64_t kCompileBudgetMs = 240'000;
inline constexpr uint64_t kCompileAttemptMs = 150'000;

// The stored policy when it was compiled from the current contract (`policy_for` equal to
// `contract_hash`, `policy` an object), else none.
std::optional<Json> guardian_current_policy(const ChannelRecord& record);

struct GuardianCompileOutcome {
    Json policy;
    bool compiled = false;  // false: the stored policy was still current, nothing was asked
    std::string policy_hash;
    std::string compiled_by;
    std::string session_summary;
    std::string session_summary_error;
    std::string session_context_withheld;
};

// The session context to send (none when blank or withheld) and why it was withheld.
struct SessionContextChoice {
    std::optional<std::string> send;
    std::string withheld;
};
SessionContextChoice guardian_session_context(const ChannelRecord& record, std::string_view session_text);

// Writes policy, policy_hash, policy_for (the current contract_hash), policy_by and
// policy_session_context into `guardian` when it is an object.
void guardian_store_policy(ChannelRecord& record, const Json& policy, std::string_view policy_hash,
                           std::string_view compiled_by, std::string_view session_summary);

// Whether the guardian is on once `contract` is set: the first contract arms it, later ones keep
// the armed state.
bool guardian_enabled_after_contract(const ChannelRecord& record, std::string_view contract);

// Compiles the record's contract unless its stored policy is current, storing the new policy in
// `record` (in memory only; the caller saves). Up to three attempts within 240 s, each up to 150 s.
// `record` must outlive the call: await it at once.
boost::asio::awaitable<Result<GuardianCompileOutcome>> guardian_compile(ChannelRecord& record,
                                                                        std::string session_text);

// The policy in force and whether it was compiled now (the caller then saves the record).
struct EnsuredPolicy {
    Json policy;
    bool compiled = false;
};
boost::asio::awaitable<Result<EnsuredPolicy>> guardian_ensure_policy(ChannelRecord& record);

// Writes the policy members `guardian_store_policy` set on `compiled` onto the record as it is on
// disk now, under its lock, and only while the stored contract is still the one compiled: a
// block, a disable, a roster row or a spent invite saved during the compile is kept. Blocking.
Result<void> guardian_save_compiled(const ChannelStore& store, std::string_view id, const ChannelRecord& compiled);
// The same operation, the entry of the command-line verbs.
boost::asio::awaitable<Result<EnsuredPolicy>> guardctl_compile_cli(ChannelRecord& record);

}  // namespace tarn::channel
