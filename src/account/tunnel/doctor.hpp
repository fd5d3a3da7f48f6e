// `tarn tunnel doctor` (`health`, `check`): asks every live public URL of the account, anonymously,
// whether it serves, reads who answered (the edge, the mount, the machine's file plane or the
// user's own process) from the status, two headers and the start of the body, and gives each URL
// a verdict, a health class and a remedy. Exit status 1 when anything is BROKEN, else 2 when
// anything could not be measured, else 0. With `--revoke-dead --yes` it revokes the rows the
// platform itself reports as dead, one at a time. The probes carry no credential.
// Pure functions apart from the probes, the requests and the command. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// In this order: it fixes the class of each and the sort.
enum class TunnelVerdict {
    serving,
    gated,
    no_index,
    needs_capability,
    app_failed,
    no_spec,
    dir_absent,
    machine_offline,
    no_wake_address,
    waking,
    broken,
    expired,
    orphaned,
    revoked,
    gone,
    unknown,
};

// In this order: UP, BROKEN, GONE, UNKNOWN.
enum class TunnelHealth { up, broken, gone, unknown };

struct ProbeTarget {
    std::string tunnel_id;  // empty when the row has none
    std::string name;
    std::string host;
    bool retained = false;  // the row's `pinned` is true
};

struct ProbeResult {
    TunnelVerdict verdict = TunnelVerdict::unknown;
    std::string detail;  // empty for verdicts that carry none
    ProbeTarget target;
};

// The deadline of one probe and how many run at once.
inline constexpr uint64_t kProbeDeadlineSecs = 30;
inline constexpr size_t kProbesInFlight = 16;
// The bytes of a body read into the classification.
inline constexpr size_t kProbeBodyBytes = 2048;

std::string_view verdict_name(TunnelVerdict verdict);
TunnelHealth verdict_health(TunnelVerdict verdict);
std::string_view health_name(TunnelHealth health);
// expired, orphaned and gone: the platform itself says nothing is routed there.
bool verdict_reclaimable(TunnelVerdict verdict);
// The remedy text, the result's detail filled in where it has a place.
std::string verdict_remedy(const ProbeResult& result);
// 1 when any result is BROKEN, else 2 when any is UNKNOWN, else 0.
uint32_t doctor_exit_code(const std::vector<ProbeResult>& results);

// The target of a live row: its `host`, else `<tunnel id>.<public tunnel domain>`.
ProbeTarget probe_target(const Json& row);

// The verdict and detail of an answer: its status, `content-type` (as received), whether a
// `referrer-policy` header was present, and the start of its body.
std::pair<TunnelVerdict, std::string> classify_answer(uint16_t status, std::string_view content_type,
                                                      bool has_referrer_policy, std::string_view body);

// By class (UP, BROKEN, GONE, UNKNOWN), then by name in byte order; stable.
void sort_probe_results(std::vector<ProbeResult>& results);

// The `--json` report and the text report of sorted results.
Json doctor_json(const std::vector<ProbeResult>& results, size_t retired);
std::string doctor_text(const std::vector<ProbeResult>& results);

// One anonymous GET https://{host}/ and its verdict; never fails.
asio::awaitable<ProbeResult> probe_tunnel(ProbeTarget target);

// Runs `probe` over the targets, at most `in_flight` at once: each finished probe lets the next
// target start. The results in completion order.
using ProbeFn = std::function<asio::awaitable<ProbeResult>(ProbeTarget)>;
asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<ProbeTarget> targets, size_t in_flight, ProbeFn probe);

// The verb: the family's parsed words; the exit status.
asio::awaitable<Result<uint32_t>> tunnel_doctor(ParsedWords words);

}  // namespace tarn::account
