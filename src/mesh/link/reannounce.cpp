#include "mesh/link/reannounce.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/link/link.hpp"

namespace tarn::mesh {

using boost::asio::awaitable;

namespace {

void link_down_line(std::string_view label, std::string_view service_id) {
    log_line(fmt::format("[tarnkit:reannounce] connection '{}' is down — ending its roster audit of '{}'. Nothing is "
                     "lost: the reconnect that replaced it re-registered the service and started an audit of its own.",
                     label, service_id));
}
}  // namespace

std::string connection_label(const MeshClient& client) {
    return fmt::format("{}/{}", client.workspace, client.client_id);
}

bool audit_link_gone(const MeshClient& client, std::string_view label, std::string_view service_id) {
    if (!mesh_link_closed(client)) return false;
    link_down_line(label, service_id);
    return true;
}

RosterFinding classify_roster_answer(const Result<Json>& answer, std::string_view label) {
    if (!answer) {
        const std::string& e = answer.error().message;
        if (e.find("Service not found") != std::string::npos || e.find("not_found") != std::string::npos)
            return {RosterFinding::HalfOpen, fmt::format("the roster has no row for this machine ({})", e)};
        return {RosterFinding::Unanswered, e};
    }
    if (answer->is_null()) return {RosterFinding::HalfOpen, "the roster answered with an empty descriptor"};
    std::string host = json_str(*answer, "host").value_or("");
    if (host != label)
        return {RosterFinding::HalfOpen,
                fmt::format("the roster hosts this machine on '{}', not on this connection ('{}')", host, label)};
    std::string presence = json_str(*answer, "presence").value_or("");
    if (presence != "PRESENT")
        return {RosterFinding::HalfOpen,
                fmt::format("the roster hosts this machine on this connection but sees it as {}", presence)};
    return {RosterFinding::Agrees, {}};
}

awaitable<void> reannounce_audit(std::string service_id, Json service, MeshClientPtr held,
                                 std::chrono::milliseconds period) {
    const std::string label = connection_label(*held);
    // Held weakly between audits: an owner that lets go of the connection closes it, and the
    // audit then ends like for any other link that is down.
    std::weak_ptr<MeshClient> weak = held;
    held.reset();
    uint32_t unanswered = 0, reannounced = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first audit comes soon after the registration: a server that reaps the dead link of a
    // daemon that was killed may drop this registration with it, and the machine would be out of
    // reach until the next audit found it gone.
    auto next = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(period, kFirstAuditAfter);
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        next += period;
        MeshClientPtr client = weak.lock();
        if (!client) {
            link_down_line(label, service_id);
            co_return;
        }
        if (audit_link_gone(*client, label, service_id)) co_return;
        auto answer = co_await mesh_get_service(client, service_id);
        if (audit_link_gone(*client, label, service_id)) co_return;
        auto finding = classify_roster_answer(answer, label);
        switch (finding.kind) {
        case RosterFinding::Agrees:
            unanswered = 0;
            reannounced = 0;
            break;
        case RosterFinding::Unanswered:
            ++unanswered;
            log_line(fmt::format("[tarnkit:reannounce] could not ask the mesh about '{}' ({}/{}): {}", service_id,
                             unanswered, kReannounceLimit, finding.text));
            if (unanswered > 2) {
                mesh_teardown(client, fmt::format("the mesh has not answered {} consecutive audits of '{}' on "
                                                  "connection '{}' — THAT socket is up (it is this daemon's current "
                                                  "one) and the workspace DO behind it is not answering",
                                                  unanswered, service_id, label));
                co_return;
            }
            break;
        case RosterFinding::HalfOpen: {
            unanswered = 0;
            ++reannounced;
            log_line(fmt::format("[tarnkit:reannounce] HALF-OPEN: {}. Re-announcing '{}' (attempt {}/{}); no session is "
                             "touched.",
                             finding.text, service_id, reannounced, kReannounceLimit));
            auto r = co_await mesh_register(client, service);
            if (!r) log_line(fmt::format("[tarnkit:reannounce] re-announce of '{}' FAILED: {}", service_id, r.error().message));
            else log_line(fmt::format("[tarnkit:reannounce] re-announced '{}'; the next audit confirms it", service_id));
            if (reannounced > 2) {
                mesh_teardown(client, fmt::format("{} re-announces of '{}' did not make the roster agree", reannounced,
                                                  service_id));
                co_return;
            }
            break;
        }
        }
    }
}

}  // namespace tarn::mesh
