// The roster audit of a registered service: a registration can be lost on the server while the
// WebSocket stays up. 5 s after the registration and then every 60 s the audit asks the roster what it holds for the service,
// re-registers it when the roster disagrees, and tears the connection down (so its owner
// reconnects from scratch) after three re-announces that did not help or three unanswered audits
// in a row. No agent session is touched. Thread-safe; one task per registration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

inline constexpr uint32_t kReannounceLimit = 3;
// When the first audit of a registration comes (the period, when shorter).
inline constexpr std::chrono::milliseconds kFirstAuditAfter{5000};

// The outcome of one audit question.
struct RosterFinding {
    enum Kind { Agrees, HalfOpen, Unanswered } kind = Agrees;
    std::string text;  // the finding (HalfOpen) or the error (Unanswered)
};

// "<workspace>/<client id>" as the server named them at connect.
std::string connection_label(const MeshClient& client);
// True, after saying so on standard error, when the connection is down.
bool audit_link_gone(const MeshClient& client, std::string_view label, std::string_view service_id);
RosterFinding classify_roster_answer(const Result<Json>& answer, std::string_view label);

// Runs until the connection is down at a check or the audit has torn it down. `period` is the
// program's 60 s; tests shorten it.
boost::asio::awaitable<void> reannounce_audit(std::string service_id, Json service, MeshClientPtr client,
                                              std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace tarn::mesh
