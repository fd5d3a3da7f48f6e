// Who is calling a channel: the credential a request carries, if it is a mesh token, is shown to
// the mesh (cached for 30 s per token and channel), the mesh's verdict becomes an identity or a
// refusal, and an identified caller is noted on the channel's roster under the channel's lock.
// Asynchronous; safe to run for many requests at once (roster changes of one channel are
// serialised by the lock and by `chan_on_pool`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "channel/roster.hpp"
#include "channel/serve.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

// Three non-empty parts joined by '.', each only ASCII letters, digits, '-', '_' and '='.
bool chan_mesh_token_shape(std::string_view token);

struct Identification {
    enum class Kind { none, refused, identified } kind = Kind::none;
    TokenRefusal refusal;      // refused
    std::string caller_id;     // identified: the roster row's `caller_id`
    CallerIdentity identity;   // identified
};

// The mesh's verdict on `token` for the channel: the caller it attests, or the refusal (no mesh
// server, a failed check, a token the verdict refuses). `server` is `chan_identity_server()`.
boost::asio::awaitable<std::variant<ChannelIdentity, TokenRefusal>> chanserve_attest(
    std::optional<std::string> server, std::string channel_id, std::string token, std::string session_id,
    const ChannelServices& services);

// The first half of identification, before anything is written: the channel found by `name` and
// the mesh's verdict on the credential. `early` is the answer when the caller is not admitted (no
// identity, or the verdict's refusal); an admitted caller is still to be noted on the roster.
struct AdmittedCaller {
    Identification early;
    bool admitted = false;
    std::string channel_id;
    ChannelRecord record;  // as found, for a note that cannot take the lock
    ChannelIdentity who;
};
// The credential as a mesh token (trimmed), or none when it cannot be one.
std::optional<std::string> chan_mesh_token(const std::optional<std::string>& credential);
// The same once the channel (`chan_find` by `name`) and `chan_identity_server()` are in hand.
boost::asio::awaitable<AdmittedCaller> chanserve_admit_found(std::optional<ChannelRecord> record,
                                                           std::optional<std::string> server, std::string name,
                                                           std::string session_id, std::string token,
                                                           const ChannelServices& services);
boost::asio::awaitable<AdmittedCaller> chanserve_admit(ChannelStore store, std::string name, std::string session_id,
                                                 std::optional<std::string> credential, const ChannelServices& services);
// The admitted caller noted on `r` (a record the caller holds under the channel's lock and saves).
Noted chan_note_admitted(const AdmittedCaller& a, ChannelRecord& r, uint64_t now);
// The identification the note gives, with its log lines (a refusal, a first call, a failed save).
Identification chan_identified(const AdmittedCaller& a, const Noted& noted, const std::optional<std::string>& save_error);

// `name` is the channel as the request named it (id or label); `session_id` the session that
// answers it. No identity for a missing or malformed credential or an unknown channel; a refusal
// for a machine without a mesh, a failed check, a token the verdict refuses, or a caller the
// roster turns away.
boost::asio::awaitable<Identification> chanserve_identify(ChannelStore store, std::string name, std::string session_id,
                                                          std::optional<std::string> credential,
                                                          const ChannelServices& services);

}  // namespace tarn::channel
