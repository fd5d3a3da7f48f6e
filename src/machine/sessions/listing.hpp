// The two reading methods every workspace member may call: the sessions this machine runs for the
// connection's workspace, a page at a time bounded by the size of its JSON text, and the machine's
// information record with the daemon's state. Neither changes anything. Thread-safe: the live
// table and the connection state are read under their own locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "machine/callctx.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::machine {

inline constexpr uint64_t kListPageMaxBytes = 500'000;
inline constexpr uint64_t kListPageMinBytes = 1'000;

// One visible session: its id and its list entry.
struct ListedSession {
    std::string id;
    Json entry;
};

// The page that starts after `after` (every id at or below it skipped), filled while the entries'
// compact text (each plus one) stays within `limit_bytes`; the first entry is always placed.
// `sessions` must be sorted by id. Answers {"sessions", "nextCursor"}.
Json list_sessions_page(const std::vector<ListedSession>& sessions, const std::optional<std::string>& after,
                        uint64_t limit_bytes);

// The sessions of the table the connection may see, sorted by id: a session of its workspace,
// or one without a workspace when the connection is the machine's own.
std::vector<ListedSession> visible_sessions(const session::LiveSessions& live,
                                            const std::optional<std::string>& workspace, bool own_workspace);

// The whole `listSessions` reply for an argument object (anything else reads as empty).
Json list_sessions_reply(const session::LiveSessions* live, const std::optional<std::string>& workspace,
                         bool own_workspace, const Json* arg);

boost::asio::awaitable<MachineReply> list_sessions_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> get_machine_info_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);

}  // namespace tarn::machine
