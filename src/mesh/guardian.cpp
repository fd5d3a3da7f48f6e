/*
 * Answers whether a call's identity and the policy rules let it through, strips result members,
 * and records decisions in a hash chain. The decision functions work on a BoundaryCall and only
 * return their answer; acting on it is left to the caller. Digests and chain hashes all go through
 * canonical_json, so a change to that text changes every hash made from it. audit_chain_open
 * supplies the chain that guardian_audit_record extends, and the chain's head is the one piece of
 * state that changes between calls.
 */
#include "mesh/guardian.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"

namespace tarn::mesh {

namespace asio = boost::asio;

// These names are also the words a policy text must use, the tail of the default "policy:" reason
// and the decision stored in audit records, so renaming one affects all three.
std::string_view boundary_decision_name(BoundaryDecision d) {
    switch (d) {
        case BoundaryDecision::allow: return "allow";
        case BoundaryDecision::deny: return "deny";
        case BoundaryDecision::require_approval: return "require_approval";
        case BoundaryDecision::redact: return "redact";
    }
    return "allow";
}

namespace {

// Exact, case-sensitive inverse of boundary_decision_name: "deny" is found, "Deny" is not. A new
// enumerator must be added to this list as well, or policies cannot name it.
std::optional<BoundaryDecision> decision_named(std::string_view name) {
    for (auto d : {BoundaryDecision::allow, BoundaryDecision::deny, BoundaryDecision::require_approval,
                   BoundaryDecision::redact})
        if (boundary_decision_name(d) == name) return d;
    return std::nullopt;
}

// A final star makes the rest a prefix: "files.*" matches "files.read" but not "files", and "*"
// alone matches even an empty method. A star anywhere else is an ordinary character.
bool method_matches(const std::string& pattern, std::string_view method) {
    if (pattern.ends_with('*')) return method.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == method;
}

// Stricter than method_matches: a pattern such as "team*" has no wildcard meaning here and matches
// only a caller spelled exactly that way.
bool caller_matches(const std::string& pattern, std::string_view caller) {
    if (pattern == "*") return true;
    // Only "<prefix>/*" is a wildcard: the "/" stays part of the prefix, so the bare prefix is no match.
    if (pattern.ends_with("/*")) return caller.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == caller;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string scalar_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Sorting applies at every depth while arrays keep their order: {"b":1,"a":[true,null]} becomes
// {"a":[true,null],"b":1}.
void canonical_into(std::string& out, const Json& v) {
    if (v.is_object()) {
        // Holds views and pointers into v rather than copies, so v must stay unchanged until the
        // loop below is done.
        std::vector<std::pair<std::string_view, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        // std::string_view compares through char_traits<char>, which orders as unsigned bytes.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            out += scalar_text(Json(members[i].first));
            out += ':';
            canonical_into(out, *members[i].second);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            canonical_into(out, v[i]);
        }
        out += ']';
    } else {
        out += scalar_text(v);
    }
}

}  // namespace

// Defaults replace absent values only; a present but empty string stays empty. A rule or allow
// entry naming "unknown" therefore also matches calls that carry no `from`.
BoundaryCall boundary_call_from(const MeshIncomingCall& call) {
    return BoundaryCall{
        .service_id = call.service_id.value_or(""),
        .method = call.method.value_or(""),
        .caller = call.from.value_or("unknown"),
        .user = call.user.value_or("anonymous"),
        .roles = call.roles,
        .ws = call.ws,
    };
}

AuditChain::AuditChain(LogHandle l) : log(std::move(l)), lock(runtime().io(), 1) {}

std::vector<BoundaryRule> guardian_rules_parse(std::string_view text) {
    std::vector<BoundaryRule> rules;
    if (text.empty()) return rules;
    auto parsed = json_parse(text);
    if (!parsed || !parsed->is_array()) {
        std::fprintf(stderr, "[federation] FED_GUARDIAN_POLICY is not a JSON array; ignoring\n");
        return rules;
    }
    for (const Json& el : *parsed) {
        auto name = json_str(el, "decision");
        auto decision = name ? decision_named(*name) : std::nullopt;
        if (!decision) {
            std::fprintf(stderr, "[federation] skipping policy rule with missing/invalid decision: %s\n",
                         json_compact(el).c_str());
            continue;
        }
        // The phase is not checked against a list: a rule with an unfamiliar phase is kept, but
        // matches only when guardian_policy_match is asked for that same phase.
        rules.push_back(BoundaryRule{
            .phase = json_str(el, "phase").value_or("pre"),
            .method = json_str(el, "method"),
            .caller = json_str(el, "caller"),
            .reason = json_str(el, "reason"),
            .decision = *decision,
        });
    }
    return rules;
}

// An empty list allows nobody.
bool guardian_identity_allowed(const std::vector<std::string>& allow, const BoundaryCall& call) {
    for (const std::string& entry : allow) {
        std::string_view e = entry;
        if (e == "*") return true;
        // All three prefixes are five characters long, hence substr(5). A prefixed entry is never
        // tried as a bare name, so a user literally called "role:x" has to be listed as
        // "user:role:x".
        if (e.starts_with("role:")) {
            auto role = e.substr(5);
            if (std::find(call.roles.begin(), call.roles.end(), role) != call.roles.end()) return true;
        } else if (e.starts_with("from:")) {
            if (e.substr(5) == call.caller) return true;
        } else if (e.starts_with("user:")) {
            if (e.substr(5) == call.user) return true;
        } else if (e == call.user) {
            return true;
        }
    }
    return false;
}

// Order decides: with a deny rule for "files.*" followed by an allow rule without patterns,
// "files.read" gets "policy:deny" and "ping" gets "policy:allow". Narrow rules must therefore come
// before broad ones.
BoundaryVerdict guardian_policy_match(const std::vector<BoundaryRule>& rules, const BoundaryCall& call,
                                      std::string_view phase) {
    for (const BoundaryRule& r : rules) {
        std::string_view rule_phase = r.phase.empty() ? std::string_view("pre") : std::string_view(r.phase);
        if (rule_phase != phase) continue;
        // A rule without a pattern places no condition on that field.
        if (r.method && !method_matches(*r.method, call.method)) continue;
        if (r.caller && !caller_matches(*r.caller, call.caller)) continue;
        return {r.reason.value_or(fmt::format("policy:{}", boundary_decision_name(r.decision))), r.decision};
    }
    return {"no matching rule", BoundaryDecision::allow};
}

std::pair<Json, bool> guardian_redact(const std::vector<std::string>& redact, Json result) {
    if (redact.empty() || !result.is_object()) return {std::move(result), false};
    bool removed = false;
    // The erase must stay on the left of the ||; with `removed` first, short-circuiting would stop
    // erasing after the first member found.
    for (const std::string& name : redact) removed = result.erase(name) > 0 || removed;
    return {std::move(result), removed};
}

std::string canonical_json(const Json& v) {
    std::string out;
    canonical_into(out, v);
    return out;
}

std::string json_digest(const Json& v) { return sha256_lower_hex(canonical_json(v)); }

// Plain concatenation stays unambiguous because prev is empty or 64 hex digits, while the text of
// a record object starts with "{".
std::string audit_chain_hash(std::string_view prev, const Json& record) {
    std::string bytes(prev);
    bytes += canonical_json(record);
    return sha256_lower_hex(bytes);
}

// A call without a method gets the same digest as one with an empty method.
std::string guardian_args_digest(const MeshIncomingCall& call) {
    Json o = Json::object();
    o["method"] = call.method.value_or("");
    o["args"] = call.args;
    o["kwargs"] = call.kwargs ? *call.kwargs : Json(nullptr);
    return json_digest(o);
}

asio::awaitable<AuditChainPtr> audit_chain_open(const BoundaryGuardian& guardian, AuditConnection conn,
                                                std::shared_ptr<Notify> closed) {
    if (!guardian.audit_target) co_return nullptr;
    const std::string& target = *guardian.audit_target;
    std::string label = conn.local_ws, log_id = target;
    // Splits at the first slash when both sides are non-empty: "ops/audit/main" gives workspace
    // "ops" and log "audit/main". A target such as "/audit" or "audit/" is taken whole as a log
    // name in the local workspace.
    if (auto slash = target.find('/'); slash != std::string::npos && slash > 0 && slash + 1 < target.size()) {
        label = target.substr(0, slash);
        log_id = target.substr(slash + 1);
    }
    auto log = co_await log_connect(conn.timeout, conn.local_url, label, log_id, std::move(closed), conn.token);
    if (!log) {
        std::fprintf(stderr,
                     "[federation] WARNING: audit-Log '%s' unavailable (%s); guardian enforces WITHOUT an audit trail\n",
                     target.c_str(), log.error().message.c_str());
        co_return nullptr;
    }
    auto chain = std::make_shared<AuditChain>(*log);
    auto entries = co_await log_read(*log, 0, 256);
    if (!entries) {
        std::fprintf(stderr, "[federation] audit head recovery read failed (%s); starting at genesis\n",
                     entries.error().message.c_str());
    } else if (!entries->empty()) {
        auto body = json_parse(entries->back().body);
        if (body && body->is_object() && body->contains("record")) {
            if (auto prev = json_str(*body, "prev_hash")) chain->head = audit_chain_hash(*prev, (*body)["record"]);
        }
    }
    // The head is either empty or 64 digits long, so taking its last eight cannot underflow.
    std::string shown = chain->head.empty() ? "genesis" : "…" + chain->head.substr(chain->head.size() - 8);
    std::fprintf(stderr, "[federation] audit-Log %s/%s open (chain head: %s)\n", label.c_str(), log_id.c_str(),
                 shown.c_str());
    co_return chain;
}

Json guardian_audit_build(const BoundaryGuardian& guardian, const BoundaryCall& call, const BoundaryVerdict& verdict,
                          std::string_view phase, std::string_view disposition, const std::string& args_digest,
                          const std::optional<std::string>& result_digest) {
    Json r = Json::object();
    r["v"] = 1;
    r["ts"] = now_ms();
    r["caller"] = call.caller;
    r["user"] = call.user;
    r["service_id"] = call.service_id;
    r["method"] = call.method;
    r["args_digest"] = args_digest;
    // Optional members are left out rather than written as null, which matters because a null
    // member would change the record's hash.
    if (result_digest) r["result_digest"] = *result_digest;
    r["phase"] = phase;
    r["decision"] = boundary_decision_name(verdict.decision);
    r["reason"] = verdict.reason;
    r["result_disposition"] = disposition;
    if (guardian.contract_version) r["contract_version"] = *guardian.contract_version;
    return r;
}

asio::awaitable<void> guardian_audit_record(const BoundaryGuardian& guardian, BoundaryCall call,
                                            BoundaryVerdict verdict, std::string phase, std::string disposition,
                                            std::string args_digest, std::optional<std::string> result_digest) {
    // The local shared pointer keeps the chain alive across the suspensions below.
    AuditChainPtr chain = guardian.chain;
    if (!chain) co_return;
    // The timestamp is taken before the lock, so records made concurrently can be chained in a
    // different order from their `ts`.
    Json record = guardian_audit_build(guardian, call, verdict, phase, disposition, args_digest, result_digest);
    // Reading the head, appending and advancing the head belong under one hold of the lock;
    // otherwise two calls could read the same head and both chain to it.
    co_await chain->lock.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    std::string prev = chain->head;
    // Must run before the record is moved into the body. The hash covers the canonical text, so a
    // reader can recompute it from the parsed entry whatever its member order.
    std::string next = audit_chain_hash(prev, record);
    Json body = Json::object();
    body["record"] = std::move(record);
    body["prev_hash"] = prev;
    auto appended = co_await log_append(chain->log, std::nullopt, call.caller, std::string("governance-audit-v1"),
                                        json_compact(body));
    if (appended) {
        chain->head = next;
    } else {
        std::fprintf(stderr, "[federation] audit append failed (%s); chain head held for retry\n",
                     appended.error().message.c_str());
    }
    // Reached after both a successful and a failed append. An early return added above would keep
    // the slot filled and leave later records waiting.
    chain->lock.try_receive([](boost::system::error_code) {});
}

}  // namespace tarn::mesh
