// The hand-over of an accepted channel call to the session that answers it: the letter that
// carries the message into the session's inbox, the call's rows in the call window and the
// thread, the key a caller's contained session is kept under, the start (or reuse) of that
// contained session, and the request for one turn. Records are best effort and never fail the
// call. Contained-session starts are serialised per (channel, key) by a process-wide gate, so two
// messages of one caller arriving together start one session. Asynchronous where noted;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "channel/record.hpp"
#include "channel/calls/routes.hpp"
#include "channel/store.hpp"
#include "session/manager.hpp"

namespace tarn::channel {

// The letter for the answering session's inbox, `timestamp` the given time.
Json chanserve_inbox_letter(const InboundCall& call, uint64_t timestamp);

// Records the call in the window (the outcome object gains callId, from, callerId, verified) and
// appends its `inbound` thread row.
void chanserve_call_record(const ChannelStore& store, const std::filesystem::path& root, const InboundCall& call,
                           Json outcome, uint64_t at);

// `@singleton` for a singleton channel, else the caller key unchanged.
std::string chanspawn_key(const ChannelRecord& record, std::string_view caller_key);

// True while `now` is less than the row's `expires` plus a day.
bool row_within_grace(uint64_t now, const Json& row);
// Every character other than an ASCII letter, digit or '_' made '-'.
std::string path_slug(std::string_view text);

// Sends the text into the session as a user message from the channel caller `from` (the
// envelope reaches the agent as it is): none when the agent got it, else why not.
boost::asio::awaitable<std::optional<std::string>> chanserve_drive_turn(session::ManagerHandle manager,
                                                                        std::string session_id, std::string text,
                                                                        std::string from);

// The docker sandbox specification a channel's contained sessions run with.
Json chanspawn_sandbox_spec(const ChannelRecord& record);

// The contained session of (channel, key): the stored one while it is live, else a new one
// remembered in the record's `sandbox.sessions`. `fresh` when created here or not resident.
struct SpawnedSession {
    std::string session_id;
    bool fresh = false;
};
struct SpawnRequest {
    session::ManagerHandle manager;  // none: nothing can be started
    ChannelStore store;
    std::string channel_id;
    std::string key;
    ChannelRecord fallback;
};
boost::asio::awaitable<Result<SpawnedSession>> chanspawn_session(SpawnRequest req);

}  // namespace tarn::channel
