// `tarn session whoami [--all] [--json]`: where the caller stands — its session, machine and
// project, who operates the workspace, the sessions on every machine that answered and how to reach
// a peer — read live from the machines. A machine that did not answer both of its reads is left
// out with a warning line, so the counts describe the machines that answered. No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"
#include "remote/fanout.hpp"

namespace tarn::client {

// One machine that answered: its machine record and its session rows.
struct WhoamiMachine {
    std::string service_id;
    Json record;
    remote::SessionRows rows;
};

// What the report is made from; machines in roster order.
struct WhoamiInput {
    std::optional<std::string> operator_;
    std::string workspace;
    std::optional<std::string> env_session;  // TARNKIT_SESSION_ID, none when unset or empty
    std::vector<WhoamiMachine> machines;
};

// The operator: the token's `email` claim, else the first machine record's sharing owner.
std::optional<std::string> whoami_operator(std::string_view token, const std::vector<WhoamiMachine>& machines);

std::string whoami_text(const WhoamiInput& in, bool all, uint64_t now_ms);
Json whoami_json(const WhoamiInput& in);

boost::asio::awaitable<Result<void>> session_whoami(const SessionWords& w);

}  // namespace tarn::client
