#include "mesh/federation/guardian.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::mesh {

namespace asio = boost::asio;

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

std::optional<BoundaryDecision> decision_named(std::string_view name) {
    for (auto d : {BoundaryDecision::allow, BoundaryDecision::deny, BoundaryDecision::require_approval,
                   BoundaryDecision::redact})
        if (boundary_decision_name(d) == name) return d;
    return std::nullopt;
}

bool method_matches(const std::string& pattern, std::string_view method) {
    if (pattern.ends_with('*')) return method.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == method;
}

bool caller_matches(const std::string& pattern, std::string_view caller) {
    if (pattern == "*") return true;
    // Only "<prefix>/*" is a wildcard: the "/" stays part of the prefix, so the bare prefix is no match.
    if (pattern.ends_with("/*")) return caller.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == caller;
}

std::string scalar_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void canonical_into(std::string& out, const Json& v) {
    if (v.is_object()) {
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

bool guardian_identity_allowed(const std::vector<std::string>& allow, const BoundaryCall& call) {
    for (const std::string& entry : allow) {
        std::string_view e = entry;
        if (e == "*") return true;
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

BoundaryVerdict guardian_policy_match(const std::vector<BoundaryRule>& rules, const BoundaryCall& call,
                                      std::string_view phase) {
    for (const BoundaryRule& r : rules) {
        std::string_view rule_phase = r.phase.empty() ? std::string_view("pre") : std::string_view(r.phase);
        if (rule_phase != phase) continue;
        if (r.method && !method_matches(*r.method, call.method)) continue;
        if (r.caller && !caller_matches(*r.caller, call.caller)) continue;
        return {r.reason.value_or(fmt::format("policy:{}", boundary_decision_name(r.decision))), r.decision};
    }
    return {"no matching rule", BoundaryDecision::allow};
}

std::pair<Json, bool> guardian_redact(const std::vector<std::string>& redact, Json result) {
    if (redact.empty() || !result.is_object()) return {std::move(result), false};
    bool removed = false;
    for (const std::string& name : redact) removed = result.erase(name) > 0 || removed;
    return {std::move(result), removed};
}

std::string canonical_json(const Json& v) {
    std::string out;
    canonical_into(out, v);
    return out;
}

std::string json_digest(const Json& v) { return sha256_lower_hex(canonical_json(v)); }

std::string audit_chain_hash(std::string_view prev, const Json& record) {
    std::string bytes(prev);
    bytes += canonical_json(record);
    return sha256_lower_hex(bytes);
}

std::string guardian_args_digest(const MeshIncomingCall& call) {
    Json o = Json::object();
    o["method"] = call.method.value_or("");
    o["args"] = call.args;
    o["kwargs"] = call.kwargs ? *call.kwargs : Json(nullptr);
    return json_digest(o);
}

namespace {

constexpr std::string_view kAuditEnc = "governance-audit-v1";

// The record and prev_hash of an entry's body, when it is an audit entry.
std::optional<std::pair<Json, std::string>> audit_body(const LogEntry& e) {
    auto body = json_parse(e.body);
    if (!body || !body->is_object()) return std::nullopt;
    const Json* record = json_obj(*body, "record");
    auto prev = json_str(*body, "prev_hash");
    if (!record || !prev) return std::nullopt;
    return std::pair{*record, *prev};
}

std::filesystem::path audit_status_path() { return home_dir() / "federation-audit.json"; }

// What the last open of each audit log found, for `tarn federate status`: the connector runs in
// the foreground of some terminal, and its log lines are easily lost.
void audit_status_note(const std::string& log, Json state) {
    state["at"] = utc_timestamp_now();
    auto change = [&](const std::optional<std::string>& old) {
        Json all = Json::object();
        if (auto doc = old ? json_parse(*old) : Result<Json>(Json()); doc && doc->is_object()) all = std::move(*doc);
        all[log] = state;
        return std::optional(json_pretty(all));
    };
    auto dir = home_dir_ensure();
    Result<void> written = dir ? plat::shared_file_update(audit_status_path(), change)
                               : Result<void>(std::unexpected(dir.error()));
    if (!written)
        std::fprintf(stderr, "[federation] could not note the audit chain's state for `tarn federate status`: %s\n",
                     written.error().message.c_str());
}

}  // namespace

std::expected<std::string, AuditBreak> audit_chain_verify(const std::vector<LogEntry>& entries) {
    if (entries.empty()) return "";
    const LogEntry& last = entries.back();
    if (last.enc != kAuditEnc) {
        std::string why = last.enc ? fmt::format("its enc is '{}', not '{}'", *last.enc, kAuditEnc)
                                   : fmt::format("it carries no enc, not '{}'", kAuditEnc);
        return std::unexpected(AuditBreak{last.seq, std::move(why)});
    }
    auto body = audit_body(last);
    if (!body)
        return std::unexpected(AuditBreak{last.seq, "its body is not an audit entry (a record and a prev_hash)"});
    std::string expected;
    if (entries.size() > 1) {
        const LogEntry& before = entries[entries.size() - 2];
        auto earlier = audit_body(before);
        if (!earlier)
            return std::unexpected(
                AuditBreak{last.seq, fmt::format("the entry before it, seq {}, is not an audit entry", before.seq)});
        expected = audit_chain_hash(earlier->second, earlier->first);
    }
    if (body->second != expected) {
        std::string why = entries.size() > 1
                              ? fmt::format("its prev_hash does not link to seq {}", entries[entries.size() - 2].seq)
                              : std::string("it is the first entry, yet its prev_hash is not empty");
        return std::unexpected(AuditBreak{last.seq, std::move(why)});
    }
    return audit_chain_hash(body->second, body->first);
}

FederateStatus federate_status() {
    FederateStatus out;
    auto text = plat::read_private_file(audit_status_path());
    auto doc = text && *text ? json_parse(**text) : Result<Json>(Json());
    if (!doc || !doc->is_object() || doc->empty()) {
        out.text = "no federation audit chain has been opened on this computer\n";
        return out;
    }
    for (const auto& [log, st] : doc->items()) {
        const std::string state = json_str(st, "state").value_or("");
        const std::string at = json_str(st, "at").value_or("?");
        const uint64_t seq = json_u64(st, "seq").value_or(0);
        if (state == "broken") {
            out.broken = true;
            out.text += fmt::format("audit chain of {} is BROKEN at seq {} ({}) — not extended; found {}\n", log,
                                    seq, json_str(st, "why").value_or("?"), at);
        } else if (state == "open") {
            const std::string head = json_str(st, "head").value_or("");
            out.text += fmt::format("audit chain of {}: head {} after seq {} — opened {}\n", log,
                                    head.empty() ? "genesis" : head, seq, at);
        } else {
            out.text += fmt::format("audit chain of {}: not verified ({}) — {}\n", log,
                                    json_str(st, "why").value_or("?"), at);
        }
    }
    out.text = terminal_safe(out.text);
    return out;
}

asio::awaitable<AuditChainPtr> audit_chain_open(const BoundaryGuardian& guardian, AuditConnection conn,
                                                std::shared_ptr<Notify> closed) {
    if (!guardian.audit_target) co_return nullptr;
    const std::string& target = *guardian.audit_target;
    std::string label = conn.local_ws, log_id = target;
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
    const std::string name = label + "/" + log_id;
    auto chain = std::make_shared<AuditChain>(*log);
    auto entries = co_await log_read(*log, 0, 256);
    uint64_t last_seq = 0;
    if (!entries) {
        std::fprintf(stderr, "[federation] audit head recovery read failed (%s); starting at genesis\n",
                     entries.error().message.c_str());
        audit_status_note(name, Json{{"state", "unverified"}, {"why", "read failed: " + entries.error().message}});
    } else {
        // A record chained to a forged or damaged entry would vouch for it: such a chain is left
        // as it is, for a person to look at.
        auto head = audit_chain_verify(*entries);
        if (!head) {
            std::fprintf(stderr,
                         "[federation] audit chain of %s is broken at seq %llu (%s); it is not extended — the "
                         "guardian enforces WITHOUT an audit trail until it is repaired\n",
                         name.c_str(), static_cast<unsigned long long>(head.error().seq), head.error().why.c_str());
            audit_status_note(name, Json{{"state", "broken"}, {"seq", head.error().seq}, {"why", head.error().why}});
            co_await log_close(*log);
            co_return nullptr;
        }
        chain->head = *head;
        if (!entries->empty()) last_seq = entries->back().seq;
        audit_status_note(name, Json{{"state", "open"}, {"seq", last_seq}, {"head", chain->head}});
    }
    std::string shown = chain->head.empty() ? "genesis" : "…" + chain->head.substr(chain->head.size() - 8);
    std::fprintf(stderr, "[federation] audit-Log %s/%s open (chain head: %s)\n", label.c_str(), log_id.c_str(),
                 shown.c_str());
    // The whole head, so that a log cut short later shows against the head it had at this start.
    if (entries)
        std::fprintf(stderr, "[federation] audit chain of %s: head %s after seq %llu\n", name.c_str(),
                     chain->head.empty() ? "genesis" : chain->head.c_str(), static_cast<unsigned long long>(last_seq));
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
    AuditChainPtr chain = guardian.chain;
    if (!chain) co_return;
    Json record = guardian_audit_build(guardian, call, verdict, phase, disposition, args_digest, result_digest);
    co_await chain->lock.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    std::string prev = chain->head;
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
    chain->lock.try_receive([](boost::system::error_code) {});
}

}  // namespace tarn::mesh
