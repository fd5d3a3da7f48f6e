#include "account/tunnel/doctor.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "account/help.hpp"
#include "account/manage.hpp"
#include "account/tunnel/records.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

struct VerdictRow {
    std::string_view name;
    TunnelHealth health;
    bool reclaimable;
    std::string_view remedy;  // `{}` is the detail
};

// Indexed by TunnelVerdict.
constexpr std::array<VerdictRow, 16> kVerdicts = {{
    {"serving", TunnelHealth::up, false, "nothing — it served"},
    {"gated", TunnelHealth::up, false,
     "nothing — the access gate refused this anonymous probe, which is the gate working"},
    {"no-index", TunnelHealth::up, false,
     "nothing is wrong with the tunnel: the directory it serves has no `index.html`. Add one, or link a file under "
     "it directly."},
    {"needs-capability", TunnelHealth::up, false,
     "nothing is wrong: this is the daemon's file/msg/exec plane and `/` carries no capability. It is reached with a "
     "minted `/<cap>/…` URL, never bare."},
    {"app-failed", TunnelHealth::up, false, "the tunnel works; YOUR process behind it is failing — {}"},
    {"no-spec", TunnelHealth::broken, false,
     "its machine is REACHABLE and holds no spec for this tunnel, so waiting will not help. Re-create the mount "
     "there: `tarn serve <name> <dir>`"},
    {"dir-absent", TunnelHealth::broken, false,
     "the mount is configured but its directory is missing: {}. Restore that path and this URL serves again by "
     "itself — nothing to re-run."},
    {"machine-offline", TunnelHealth::broken, false,
     "its machine is not answering — {}. Start that machine's daemon, or re-publish elsewhere."},
    {"no-wake-address", TunnelHealth::broken, false,
     "no wake address was ever registered for it (a tunnel from before sleep shipped), so nothing can call its "
     "machine back. Re-publish it to get a wakeable one."},
    {"waking", TunnelHealth::broken, false,
     "it was woken but did not arrive in time — RETRY, this usually works on the second request"},
    {"broken", TunnelHealth::broken, false, "routed but not serving, and this tool has no rule for the answer it gave: {}"},
    {"expired", TunnelHealth::gone, true, "retention reclaimed it ({}). Re-publish to get it back."},
    {"orphaned", TunnelHealth::gone, true, "it has no recreatable target ({}). This needs NEW configuration, not a retry."},
    {"revoked", TunnelHealth::gone, false, "revoked by its owner. Nothing to fix; re-publish if that was a mistake."},
    {"gone", TunnelHealth::gone, true,
     "the edge has no such tunnel — nothing is routed at this address. The account row is stale and can be revoked."},
    {"unknown", TunnelHealth::unknown, false,
     "COULD NOT LOOK — {}. This is not a pass: re-run before concluding anything about it."},
}};

const VerdictRow& row_of(TunnelVerdict v) { return kVerdicts[size_t(v)]; }

constexpr size_t kBodyLineMax = 200;

// Line `n` (0-based) of the text, split at line feeds with a carriage return before one dropped.
std::string_view line_at(std::string_view text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
    return text.substr(0, text.find('\n'));
}

// The first line as received, trimmed, cut to 200 characters with "… (clipped)" after a cut.
std::string body_line(std::string_view body) {
    std::string_view line = trim(line_at(body, 0));
    if (utf8_length(line) <= kBodyLineMax) return std::string(line);
    return std::string(utf8_prefix(line, kBodyLineMax)) + "… (clipped)";
}

std::string header_of(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const auto& h) { return h.first == name; });
}

using ProbeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ProbeResult)>;

asio::awaitable<void> probe_into(std::shared_ptr<ProbeChannel> done, ProbeFn probe, ProbeTarget target) {
    ProbeResult result = co_await probe(std::move(target));
    co_await done->async_send(boost::system::error_code{}, std::move(result), asio::use_awaitable);
}

void start_probe(const std::shared_ptr<ProbeChannel>& done, const ProbeFn& probe, ProbeTarget target) {
    asio::co_spawn(asio::make_strand(done->get_executor()), probe_into(done, probe, std::move(target)), asio::detached);
}

// One result line group of the text report.
std::string result_lines(const ProbeResult& r) {
    return fmt::format("  {:<18} {}{}{}\n      {}\n      {}\n", verdict_name(r.verdict), r.target.name,
                       r.target.retained ? " [retained]" : "", is_tunnel_id(r.target.tunnel_id) ? " [unlisted]" : "",
                       r.target.host, verdict_remedy(r));
}

std::vector<const ProbeResult*> reclaimable_of(const std::vector<ProbeResult>& results) {
    std::vector<const ProbeResult*> out;
    for (const ProbeResult& r : results)
        if (verdict_reclaimable(r.verdict)) out.push_back(&r);
    return out;
}

asio::awaitable<void> reclaim(const std::vector<ProbeResult>& results, bool yes, const Credentials& creds) {
    auto dead = reclaimable_of(results);
    if (dead.empty()) {
        plat::print_out("\nnothing to reclaim — no row is PROVEN dead.\n");
        co_return;
    }
    if (!yes) {
        plat::print_out(fmt::format("\n{} row(s) would be revoked. Re-run with --yes to do it:\n"
                                    "  tarn tunnel doctor --revoke-dead --yes\n",
                                    dead.size()));
        co_return;
    }
    plat::print_out(fmt::format("\nrevoking {} proven-dead row(s):\n", dead.size()));
    // One at a time: each answer is awaited before the next revoke goes out.
    for (const ProbeResult* r : dead) {
        auto reply = co_await revoke_tunnel(creds, r->target.tunnel_id);
        if (reply) plat::print_out(fmt::format("  revoked {}  ({})\n", r->target.tunnel_id, r->target.name));
        else
            plat::print_out(fmt::format("  FAILED  {}  ({}) — could not revoke {} ({})\n", r->target.tunnel_id,
                                        r->target.name, r->target.tunnel_id, reply.error().message));
    }
}

}  // namespace

std::string_view verdict_name(TunnelVerdict verdict) { return row_of(verdict).name; }

TunnelHealth verdict_health(TunnelVerdict verdict) { return row_of(verdict).health; }

std::string_view health_name(TunnelHealth health) {
    switch (health) {
    case TunnelHealth::up: return "UP";
    case TunnelHealth::broken: return "BROKEN";
    case TunnelHealth::gone: return "GONE";
    case TunnelHealth::unknown: break;
    }
    return "UNKNOWN";
}

bool verdict_reclaimable(TunnelVerdict verdict) { return row_of(verdict).reclaimable; }

std::string verdict_remedy(const ProbeResult& result) {
    return fmt::format(fmt::runtime(row_of(result.verdict).remedy), result.detail);
}

uint32_t doctor_exit_code(const std::vector<ProbeResult>& results) {
    auto any = [&](TunnelHealth h) {
        return std::ranges::any_of(results, [&](const ProbeResult& r) { return verdict_health(r.verdict) == h; });
    };
    if (any(TunnelHealth::broken)) return 1;
    if (any(TunnelHealth::unknown)) return 2;
    return 0;
}

ProbeTarget probe_target(const Json& row) {
    ProbeTarget t;
    t.tunnel_id = json_str(row, "tunnel_id").value_or("");
    t.name = json_str(row, "name").value_or("");
    auto host = json_str(row, "host");
    t.host = host ? *host : fmt::format("{}.{}", t.tunnel_id, public_tunnel_domain);
    t.retained = json_bool(row, "pinned") == true;
    return t;
}

std::pair<TunnelVerdict, std::string> classify_answer(uint16_t status, std::string_view content_type,
                                                      bool has_referrer_policy, std::string_view body) {
    using V = TunnelVerdict;
    const std::string type = to_lower_ascii(content_type);
    const std::string lower = to_lower_ascii(body);
    if (status >= 200 && status <= 399) return {V::serving, ""};
    if (status == 401 || status == 403) return {V::gated, ""};
    if (status == 404) {
        if (type.starts_with("application/json")) return {V::needs_capability, ""};
        if (has_referrer_policy) return {V::no_index, ""};
        return {V::gone, ""};
    }
    if (status == 410) {
        if (lower.contains("revoked")) return {V::revoked, ""};
        if (lower.contains("no target") || lower.contains("orphan")) return {V::orphaned, body_line(body)};
        return {V::expired, body_line(body)};
    }
    if (status == 502) {
        if (lower.contains("managed process")) return {V::app_failed, body_line(body)};
        return {V::broken, body_line(body)};
    }
    if (status == 503) {
        if (lower.contains("does not supervise")) return {V::no_spec, ""};
        if (lower.contains("directory is not present")) {
            std::string path(trim(line_at(body, 1)));
            return {V::dir_absent, path.empty() ? "(path not reported)" : path};
        }
        if (lower.contains("callee-gone") || lower.contains("did not reconnect") ||
            lower.contains("no machine service"))
            return {V::machine_offline, body_line(body)};
        if (lower.contains("no connector connected")) return {V::no_wake_address, ""};
        if (lower.contains("did not arrive within")) return {V::waking, ""};
        return {V::broken, body_line(body)};
    }
    return {V::unknown, fmt::format("unexpected HTTP {}", status)};
}

void sort_probe_results(std::vector<ProbeResult>& results) {
    std::ranges::stable_sort(results, [](const ProbeResult& a, const ProbeResult& b) {
        auto ha = verdict_health(a.verdict), hb = verdict_health(b.verdict);
        if (ha != hb) return ha < hb;
        return a.target.name < b.target.name;
    });
}

Json doctor_json(const std::vector<ProbeResult>& results, size_t retired) {
    Json out = Json::object();
    out["probed"] = results.size();
    out["retiredSkipped"] = retired;
    out["exitCode"] = doctor_exit_code(results);
    Json rows = Json::array();
    for (const ProbeResult& r : results) {
        Json j = Json::object();
        j["tunnelId"] = r.target.tunnel_id;
        j["name"] = r.target.name;
        j["host"] = r.target.host;
        j["retained"] = r.target.retained;
        j["health"] = health_name(verdict_health(r.verdict));
        j["verdict"] = verdict_name(r.verdict);
        j["unlisted"] = is_tunnel_id(r.target.tunnel_id);
        j["reclaimable"] = verdict_reclaimable(r.verdict);
        j["remedy"] = verdict_remedy(r);
        rows.push_back(std::move(j));
    }
    out["tunnels"] = std::move(rows);
    return out;
}

std::string doctor_text(const std::vector<ProbeResult>& results) {
    std::array<size_t, 4> count{};
    for (const ProbeResult& r : results) ++count[size_t(verdict_health(r.verdict))];
    using H = TunnelHealth;
    std::string out = fmt::format("Probed {} tunnel(s) — UP {} · BROKEN {} · GONE {} · UNKNOWN {}\n", results.size(),
                                  count[size_t(H::up)], count[size_t(H::broken)], count[size_t(H::gone)],
                                  count[size_t(H::unknown)]);
    out +=
        "\nThis asked every URL and read WHO answered. It is not `tunnel list`, whose `STATE live`\n"
        "means only that the registry row is not revoked.\n";
    for (H h : {H::broken, H::unknown, H::gone, H::up}) {
        if (count[size_t(h)] == 0) continue;
        out += fmt::format("\n── {} ({}) ──\n", health_name(h), count[size_t(h)]);
        for (const ProbeResult& r : results)
            if (verdict_health(r.verdict) == h) out += result_lines(r);
    }
    auto dead = reclaimable_of(results);
    if (!dead.empty()) {
        out += fmt::format(
            "\n{} row(s) are proven dead and can be reclaimed — the platform itself says nothing is\n"
            "routed there. Nothing is revoked without you asking:\n",
            dead.size());
        for (const ProbeResult* r : dead) out += fmt::format("  tarn tunnel revoke {}\n", r->target.tunnel_id);
        out += "  …or all of them at once:  tarn tunnel doctor --revoke-dead --yes\n";
    }
    if (count[size_t(H::unknown)] > 0)
        out +=
            "\n⚠ Rows under UNKNOWN were NOT measured — a timeout or a DNS/TLS failure is not a\n"
            "verdict. They are never offered for reclaim, and this report is not a clean bill for\n"
            "them. Re-run when the network is settled.\n";
    return out;
}

asio::awaitable<ProbeResult> probe_tunnel(ProbeTarget target) {
    ProbeResult result;
    result.target = target;
    HttpHeaders headers;
    headers.emplace_back("user-agent", "tarn-tunnel-doctor");
    auto exchange =
        send_request_prefix("GET", fmt::format("https://{}/", target.host), std::move(headers), kProbeBodyBytes);
    auto answer = co_await request_timeout_poll(request_timeout_new(kProbeDeadlineSecs, std::move(exchange)));
    if (!answer) {
        result.detail = fmt::format("no answer within {}s", kProbeDeadlineSecs);
        co_return result;
    }
    if (!*answer) {
        result.detail = fmt::format("the request did not complete ({})", answer->error().message);
        co_return result;
    }
    const HttpResponse& r = **answer;
    std::string_view prefix(r.body);
    prefix = prefix.substr(0, kProbeBodyBytes);
    auto [verdict, detail] = classify_answer(r.status, header_of(r.headers, "content-type"),
                                             has_header(r.headers, "referrer-policy"), utf8_lossy(prefix));
    result.verdict = verdict;
    result.detail = std::move(detail);
    co_return result;
}

asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<ProbeTarget> targets, size_t in_flight,
                                                    ProbeFn probe) {
    std::vector<ProbeResult> results;
    if (targets.empty()) co_return results;
    auto done = std::make_shared<ProbeChannel>(co_await asio::this_coro::executor, targets.size());
    size_t next = 0;
    for (; next < targets.size() && next < std::max<size_t>(in_flight, 1); ++next)
        start_probe(done, probe, std::move(targets[next]));
    while (results.size() < targets.size()) {
        results.push_back(co_await done->async_receive(asio::use_awaitable));
        if (next < targets.size()) start_probe(done, probe, std::move(targets[next++]));
    }
    co_return results;
}

asio::awaitable<Result<uint32_t>> tunnel_doctor(ParsedWords words) {
    const bool json = opts_has_json(words);
    const bool revoke_dead = args_has_flag(words.flags, "revoke-dead");
    const bool yes = args_has_flag(words.flags, "yes");
    auto creds = co_await account_credentials(std::move(words));
    if (!creds) co_return fail(creds.error());
    auto rows = co_await fetch_tunnel_rows(*creds);
    if (!rows) co_return fail(rows.error());
    const std::vector<Json> live = live_tunnel_rows(*rows);
    const size_t retired = rows->size() - live.size();
    if (live.empty()) {
        plat::print_out(fmt::format("no live tunnels on this account ({} retired row(s))\n", retired));
        co_return 0u;
    }
    if (!json)
        plat::print_out(fmt::format(
            "asking {} live URL(s) whether they serve ({} retired row(s) skipped) — a cold one pays a wake…\n",
            live.size(), retired));
    std::vector<ProbeTarget> targets;
    for (const Json& row : live) targets.push_back(probe_target(row));
    std::vector<ProbeResult> results = co_await probe_all(std::move(targets), kProbesInFlight, probe_tunnel);
    sort_probe_results(results);
    if (json) print_json_pretty(doctor_json(results, retired));
    else plat::print_out(doctor_text(results));
    if (revoke_dead) co_await reclaim(results, yes, *creds);
    co_return doctor_exit_code(results);
}

}  // namespace tarn::account
