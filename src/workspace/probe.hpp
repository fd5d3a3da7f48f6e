// Whether a host's exec path really runs work: presence cannot tell, since a host whose exec path
// has stopped serving still beats and so still reads as PRESENT. The probe asks the exec engine
// itself (`execPing`, 10 s), and for a host too old to know that method runs the trivial command
// `exit 0` (5 s); it never fails, every outcome is a verdict. `tarn ssh --probe <host>` probes one
// host and exits 0 only when the verdict is ok, so scripts can gate on it. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "workspace/hosts.hpp"

namespace tarn::workspace {

struct ProbeResult {
    std::string verdict;  // "ok", "refused", "degraded" or "dispatch-stalled"
    uint64_t elapsed_ms = 0;
    std::string detail;
    std::string host;
    std::string presence;  // "unreachable" when the listing has none
    std::optional<Json> info;  // the execPing reply
    bool ok = false;
};

// {host, ok, verdict, detail, presence, ms, info} in that order.
Json probe_to_json(const ProbeResult& r);
// "{✓|✗} {host}  ·  {verdict}  ·  {detail} ({ms}ms, presence {presence})"
std::string probe_text_line(const ProbeResult& r);
// The verdict and detail of an answered execPing.
std::string exec_ping_detail(const Json& reply);

// Probes one host with the credential that reaches it.
boost::asio::awaitable<ProbeResult> host_probe(Credentials creds, HostRow host);

// `tarn ssh --probe [--json] [-w <ws>] [--session <sid>] <host>` once its words are read: the
// exit status, 0 only for "ok". Presence plays no part: any listed host can be probed.
boost::asio::awaitable<Result<uint32_t>> ssh_probe_command(std::optional<std::string> workspace,
                                                          std::optional<std::string> session, std::string word,
                                                          bool json);

}  // namespace tarn::workspace
