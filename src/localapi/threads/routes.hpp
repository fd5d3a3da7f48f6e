// The routes a thread capability opens: post to the one thread it names as the one participant it
// names, read what the others posted after a cursor (waiting for it if asked), and close the
// thread when that participant owns it. A post by anyone but the owner drops a letter into the
// owning session's inbox, so that its agent can answer on the thread. Everything the caller chose
// (its participant name, the thread id, the message) is escaped in that letter, so a guest cannot
// forge the framing the agent reads.
// Thread-safe: the routes keep no state between requests; the store serialises appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "localapi/server.hpp"
#include "localapi/threads/store.hpp"

namespace tarn::localapi {

inline constexpr size_t kThreadMessageMax = 65'536;  // bytes of one posted body
inline constexpr uint64_t kThreadWaitMaxSecs = 50;

// Hands a letter to a session's inbox and finishes when the inbox has it (or refused it). The
// daemon installs it: the session manager lives above this layer.
using InboxDeliver =
    std::function<boost::asio::awaitable<Result<Json>>(std::string session_id, Json letter)>;

struct ThreadRoutes {
    std::shared_ptr<ThreadStore> store;
    InboxDeliver deliver;  // empty: owners get no letters
};

// The value a posted body stands for: its JSON (an object's `message` member when it has one), or
// the body as text when it is not JSON.
Json thread_message_value(std::string_view body);

// The letter text an owner's session reads for one guest message.
std::string thread_letter_text(std::string_view participant, std::string_view thread, const Json& message);
// The inbox letter for that message, sent at `ts_ms`.
Json thread_letter(std::string_view participant, std::string_view thread, const Json& message, uint64_t ts_ms);

// `send` (POST), `recv` (GET), `close` (POST or DELETE) for the capability's thread and participant;
// anything else, and a thread id not in the form threads are opened with, is 404 "not found".
boost::asio::awaitable<Response> msg_route(const Request& req, const ThreadRoutes& routes, const std::string& thread,
                                           const std::string& participant, std::string_view rest,
                                           std::string_view query);

// The `msg` family handler of the local API over these routes.
FamilyHandler msg_family(std::shared_ptr<const ThreadRoutes> routes);

}  // namespace tarn::localapi
