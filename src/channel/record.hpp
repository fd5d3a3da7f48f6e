// The channel record: one JSON object per channel, a guarded door into the sessions of one folder.
// The record stays a plain insertion-ordered JSON object rather than a struct, so members this
// build does not know survive every rewrite; readers go through the accessors below, which never
// fail and read an absent or mistyped member as its default. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::channel {

using ChannelRecord = Json;

// Whether `id` may name a channel's files: one or more ASCII letters, digits, '_' or '-'. Every
// path made from a channel id is made only after this check, so a record cannot steer a write
// outside its store ("../../x").
bool chan_id_valid(std::string_view id);

// A new record, not yet stored: `v` 2, a fresh `c_` id, the trimmed label (or a generated
// `<adjective>-<animal>-<hhhh>` one), the trimmed description, the session id as given, enabled,
// discoverable, `created`, the guardian off, the default limits and no calls yet.
ChannelRecord chan_new_record(std::string_view label, std::string_view description, std::string_view session,
                              uint64_t created);

// Every problem of the record, in a fixed order; empty when it may be stored.
std::vector<std::string> chan_validate(const Json& record);
// The problems as one text, joined by "; ".
std::string chan_problems_text(const std::vector<std::string>& problems);

// Accessors.
std::string chan_id(const Json& r);                               // `id` when a string, else ""
bool chan_enabled(const Json& r);                                 // `enabled` when a bool, else true
std::optional<std::string> chan_pinned_session(const Json& r);    // `session` trimmed, when not empty
std::string chan_scope(const Json& r);                            // "singleton", "session" or "per_caller"
bool chan_guardian_armed(const Json& r);                          // enabled with a non-blank contract
const Json* chan_guardian_service(const Json& r);                 // `guardian.service` when an object

// The sandbox a session started through the channel must run in. An armed guardian or a record
// that pins no session means its sessions are driven from outside the workspace, so a sandbox is
// required whatever is stored: the settings are the `sandbox` member when it is an object, else
// {} (the machine's default). Otherwise the member as stored (none when null or absent).
struct ChannelSandboxField {
    bool required = false;
    std::optional<Json> settings;
};
ChannelSandboxField channel_sandbox_field(const Json& r);
uint64_t chan_calls_per_hour(const Json& r);                      // else 60
uint64_t chan_max_message_bytes(const Json& r);                   // else 32768
uint64_t contract_max_sessions(const Json& r);                    // non-zero, else 2
uint64_t contract_max_sessions_total(const Json& r);              // non-zero, else 8
uint64_t contract_idle_reap_minutes(const Json& r);               // non-zero, else 60
std::string workspace_after_mode(const Json& r);                  // "kept" or "deleted"
std::optional<std::string> chan_view_artifact(const Json& r);     // when it is a plain page name
std::optional<std::string> chan_view_url(const Json& r);          // the unparked tunnel's public address

// The page-name rule of `view.artifact`: 6 to 128 bytes of ASCII letters, digits, '_', '-' and
// '.', ending ".html", not beginning with '.', without "..".
bool chan_artifact_name_ok(std::string_view name);

// The attachment policy under `limits.attachments`, defaults filled in.
struct AttachmentLimits {
    bool enabled = false;
    uint64_t max_count = 4;
    uint64_t max_bytes = 134'217'728;
    std::vector<std::string> allowed_media_types;
};
AttachmentLimits chan_attachment_limits(const Json& r);
Json chan_attachment_limits_json(const Json& r);

// ("session", pinned session) when a session is pinned, else ("project", the given project id).
struct OwnerRef {
    std::string kind;
    std::string value;
};
OwnerRef chan_owner_ref(const Json& r, std::string_view project_id);

// The channel's public link `<base>/<kind>/<value>/channel/<id>` and its `<link>/skill.md`; none
// when the base, the id or the owner value is empty.
struct ChannelUrls {
    std::string link;
    std::string skill;
};
std::optional<ChannelUrls> chan_urls(const Json& r, std::string_view base, std::string_view project_id);

// The outward description of a channel, in a fixed member order.
Json chan_public_view(const Json& r);

// The first record whose `label` is exactly `label`.
std::optional<ChannelRecord> chan_find_by_label(const std::vector<ChannelRecord>& records, std::string_view label);

}  // namespace tarn::channel
