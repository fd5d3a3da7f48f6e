// The boundary guardian of the federation connector: for every call carried from the cloud mesh
// into the local mesh it decides whether the caller's identity is allowed here, what the policy
// rules say before and after the local answer, which result members are stripped, and it writes
// each decision into a hash-chained audit log (each entry names the chain head before it, so a
// removed or altered entry breaks every later link).
//
// The decision functions are pure and thread-safe. An `AuditChain` is shared by the call handlers
// of one connector session; its appends are serialised by its own asynchronous lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "mesh/sockets/logwire.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

enum class BoundaryDecision { allow = 0, deny = 1, require_approval = 2, redact = 3 };

// "allow", "deny", "require_approval" or "redact".
std::string_view boundary_decision_name(BoundaryDecision d);

// One policy rule, kept in configuration order.
struct BoundaryRule {
    std::string phase = "pre";  // an empty phase also counts as "pre"
    std::optional<std::string> method;
    std::optional<std::string> caller;
    std::optional<std::string> reason;
    BoundaryDecision decision = BoundaryDecision::allow;
};

struct BoundaryVerdict {
    std::string reason;
    BoundaryDecision decision = BoundaryDecision::allow;
};

// The facts of one inbound call the guardian judges.
struct BoundaryCall {
    std::string service_id;
    std::string method;   // empty when the call names none
    std::string caller;   // the call's `from`, "unknown" when absent
    std::string user;     // "anonymous" when absent
    std::vector<std::string> roles;
    std::optional<std::string> ws;  // carried, never decides anything
};
BoundaryCall boundary_call_from(const MeshIncomingCall& call);

// The audit log of one session: its socket, the chain head ("" at genesis, else 64 lower-case hex
// digits) and the lock held while one record is appended.
struct AuditChain {
    explicit AuditChain(LogHandle log);
    LogHandle log;
    std::string head;
    // A one-slot channel used as an asynchronous lock: a send takes it, a receive gives it back.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock;
};
using AuditChainPtr = std::shared_ptr<AuditChain>;

// Built once from the connector's environment; read-only afterwards. Each session hands its call
// handlers a copy that carries the session's chain.
struct BoundaryGuardian {
    bool enabled = false;
    std::vector<std::string> allow;
    std::vector<BoundaryRule> rules;
    std::vector<std::string> redact;
    std::optional<std::string> audit_target;
    std::optional<std::string> contract_version;
    AuditChainPtr chain;
};

// The rules of a policy text (a JSON array); never fails: bad text or bad rules are said on
// standard error and left out. Empty text gives no rules and says nothing.
std::vector<BoundaryRule> guardian_rules_parse(std::string_view text);
// True at the first allow-list entry that matches the call: "*", "role:<r>", "from:<id>",
// "user:<u>" or a bare user name; comparisons are exact.
bool guardian_identity_allowed(const std::vector<std::string>& allow, const BoundaryCall& call);
// The first rule of the phase whose method and caller patterns match; "no matching rule" / allow
// when none does.
BoundaryVerdict guardian_policy_match(const std::vector<BoundaryRule>& rules, const BoundaryCall& call,
                                      std::string_view phase);
// The result with the listed top-level members removed (objects only), and whether any was.
std::pair<Json, bool> guardian_redact(const std::vector<std::string>& redact, Json result);

// Compact JSON with object members sorted by name in byte order: equal values give equal text
// whatever the order their members were written in.
std::string canonical_json(const Json& v);
// Lower-case hex SHA-256 of the canonical text.
std::string json_digest(const Json& v);
// Lower-case hex SHA-256 of the previous head followed by the record's canonical text.
std::string audit_chain_hash(std::string_view prev, const Json& record);
// The digest of a call's arguments: of {"method", "args", "kwargs" (null when none)}.
std::string guardian_args_digest(const MeshIncomingCall& call);

// Where the audit log lives when its target names no workspace, and how it is reached.
struct AuditConnection {
    std::string local_url;
    std::string local_ws;
    std::optional<std::string> token;
    Nanos timeout{};
};

// Where and why an audit chain does not hold.
struct AuditBreak {
    uint64_t seq = 0;
    std::string why;
};

// The head the chain's entries leave ("" for none), when the last entry is an audit entry (its
// body {record, prev_hash}, its enc "governance-audit-v1") whose prev_hash is the head the entry
// before it leaves ("" when it is the first); else where and why it breaks.
std::expected<std::string, AuditBreak> audit_chain_verify(const std::vector<LogEntry>& entries);

// Opens the guardian's audit log and recovers the chain head from its last entry; nothing when no
// target is set, the log cannot be reached, or its chain is broken (each said on standard error,
// and the outcome noted for `tarn federate status`). `closed` fires when the log's socket is torn
// down later.
boost::asio::awaitable<AuditChainPtr> audit_chain_open(const BoundaryGuardian& guardian, AuditConnection conn,
                                                       std::shared_ptr<Notify> closed);

// What the last open of each audit log on this computer found: one line a log, safe to print,
// and whether any of the chains is broken.
struct FederateStatus {
    std::string text;
    bool broken = false;
};
FederateStatus federate_status();

// The record of one decision, members in their stored order.
Json guardian_audit_build(const BoundaryGuardian& guardian, const BoundaryCall& call, const BoundaryVerdict& verdict,
                          std::string_view phase, std::string_view disposition, const std::string& args_digest,
                          const std::optional<std::string>& result_digest);

// Appends one record to the guardian's chain, chained to the current head; returns once the
// append succeeded, failed (said; the head is kept so the next record chains to the same one), or
// was skipped for want of a chain. Never fails to its caller.
boost::asio::awaitable<void> guardian_audit_record(const BoundaryGuardian& guardian, BoundaryCall call,
                                                   BoundaryVerdict verdict, std::string phase,
                                                   std::string disposition, std::string args_digest,
                                                   std::optional<std::string> result_digest);

}  // namespace tarn::mesh
