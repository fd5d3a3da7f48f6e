// The channel-side operations the owner's channel methods are built from: the description of a
// channel for the owner's app, the count of calls in a window, the setters of limits, guardian
// contract and pinned guardian service, the share-link request body, the view of embed requests,
// the plain-text summary of a compiled policy and the public host channel links are built on.
// They change records in memory only; storing is the caller's (under the channel's lock).
// Pure functions apart from the reads of a channel's window file and the guardian resolution that
// `chanrpc_describe` reports; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/record.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

// The address channel links are built on and the project id of the session's folder.
struct ChannelLinkContext {
    std::string base;
    std::string project_id;
};

inline constexpr uint64_t kHourMs = 3'600'000;
inline constexpr uint64_t kLocalWindowHours = 12;

// The public channel host of a server address: its scheme in http form and its host, with
// "tarnkit." put in front of a host that is not local and does not already carry it; any path is
// dropped. An address with none of the four schemes is returned trimmed of trailing '/'.
std::string chan_public_host(std::string_view url);

// Inbound calls of the channel at or after `since` (ms): rows that are not outgoing, not a reply's
// post check, not after a review, and not of an outcome that records something other than a call.
uint64_t chan_calls_in_window(const std::filesystem::path& store_dir, std::string_view id, uint64_t since);
// now − one hour, 0 when the clock reads less.
uint64_t chan_hour_ago(uint64_t now);

// The non-blank lines of the channel's window file; when it cannot be read, the length of the
// record's `last_calls`.
uint64_t chan_call_total(const std::filesystem::path& store_dir, const ChannelRecord& record);

// The id recorded for a singleton channel's one session, `sandbox.sessions["@singleton"]`.
std::optional<std::string> chan_singleton_session(const ChannelRecord& record);
// "own" when the record's `producer` is "own", else "share".
std::string chan_producer(const ChannelRecord& record);

// The channel as the owner's app shows it; the credential of a guardian service is never in it.
// A record that is not an object is returned unchanged.
Json chanrpc_describe(const ChannelRecord& record, const ChannelLinkContext& ctx, uint64_t calls_last_hour);

// `calls_per_hour`, `max_message_bytes` and `attachments` from a method's arguments.
void chanrpc_set_limits(ChannelRecord& record, const Json& args);

// "sha256:" and the lower-case hex SHA-256 of the trimmed contract.
std::string chan_contract_hash(std::string_view contract);
// Sets contract, its hash and the armed state; a changed hash drops the compiled policy; fills the
// threshold and `on_block` defaults when absent.
void chan_set_guardian_contract(ChannelRecord& record, std::string_view contract, bool enabled);
// Pins `guardian.service` {url, auth (when not empty), timeout_ms (15000 when none)} when
// `guardian` is an object.
void chan_set_guardian_service(ChannelRecord& record, std::string_view url, std::optional<std::string> auth,
                               std::optional<uint64_t> timeout_ms);
// Applies a method's `service` argument: absent or null leaves the pin, an empty url (or a value
// that is not an object) removes it, an auth that is not a reference is refused with its text.
std::optional<std::string> chanrpc_apply_service(ChannelRecord& record, const Json& args);

// The `embed_requests` rows with `join_code` removed from each.
Json chanrpc_embed_requests_view(const ChannelRecord& record);

// A share-link request: the body for the server (without `workspace_id`) and the channel found.
struct ShareRequest {
    Json body;
    ChannelRecord record;
};
// The channel named by `args`, checked for a link, and the request that would mint one; a refusal
// is the error's text.
Result<ShareRequest> share_request(const ChannelStore& store, std::string_view machine_id,
                                   std::string_view session_dir, const Json& args);

// The key a method's channel is looked up by: the first of `channel`, `id`, `label` that is a
// string, else "".
std::string chanrpc_channel_key(const Json& args);

// A compiled policy summarised for the owner, one line per fact.
std::string guardian_policy_summary(const Json& policy);
// The decide request a sample message would produce; a blank sample is the placeholder message.
Json guardian_sample_request(const ChannelRecord& record, const Json& policy, std::string_view sample);

}  // namespace tarn::channel
