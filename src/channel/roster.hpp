// A channel's roster and the lists that grow beside it inside the record: the callers (bound
// accounts and invited people who have not bound yet), the join policy, invite codes (handed out
// once, kept only as their hash), the admission decision made for every identified call, the
// requests to embed the channel in another workspace and their decisions, and the functions that
// turn a token check into an identity or a refusal. Everything here changes a record in memory and
// never fails on a malformed one: mistyped members read as empty and writes into a member of the
// wrong type are skipped. Storing the record is the caller's business (`chan_update`, which holds
// the channel's lock across the re-read and the save). Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::channel {

// Roster and policy.
std::vector<Json> channel_callers(const Json& r);
// The first row whose `subject` and `home_workspace` are both the given texts.
std::optional<Json> chan_find_caller(const Json& r, std::string_view subject, std::string_view home_workspace);
// "sha256:" and the hex SHA-256 of the trimmed code.
std::string invite_hash_of(std::string_view code);
// The unbound row whose hash is the code's; none for a blank code.
std::optional<Json> chan_find_invited_caller(const Json& r, std::string_view code);

struct Invite {
    std::string caller_id;
    std::string code;  // given to the owner once; never stored
};
Invite chan_invite_caller(Json& r, std::string_view label, uint64_t now);
// A new code for the unbound row with that id; none (and nothing changed) for a bound or unknown one.
std::optional<std::string> chan_reinvite_caller(Json& r, std::string_view caller_id, uint64_t now);

// How an identified call came in: a token confined to this channel, an invite code, or a
// workspace-wide token of the channel's own workspace.
struct AdmissionMode {
    enum class Kind { token, invite, own_workspace } kind = Kind::token;
    std::string code;  // the invite code, for `invite`
};
struct Noted {
    enum class Kind { blocked, not_on_roster, known } kind = Kind::not_on_roster;
    std::string caller_id;
    bool first = false;  // this admission bound the caller
};
// The admission of a caller the mesh attested as (subject, home workspace); updates the roster.
Noted note_caller(Json& r, std::string_view subject, std::string_view home_workspace, const AdmissionMode& mode,
                  uint64_t now);

// "anyone" when absent, not a string or "anyone"; "admitted" for every other string.
std::string chan_join_policy(const Json& r);
bool chan_admitted_only(const Json& r);
Result<void> chan_set_join_policy(Json& r, std::string_view word);
// The rows without `invite_hash`, each with `invited` saying whether it carried one.
Json chan_callers_view(const Json& r);

// Embed requests.
std::vector<Json> chan_embed_requests(const Json& r);
std::optional<Json> chan_find_embed_request_by_asker(const Json& r, std::string_view subject,
                                                     std::string_view workspace);
// "approved" and "denied" are decisions; every other value, and none, is "pending".
std::string review_decision_word(const Json& state);
enum class EmbedDecision { approved, denied };
struct EmbedLink {
    std::string link_id;
    std::string join_code;
};
// Decides every row with that id; whether any had it.
bool chan_decide_embed_request(Json& r, std::string_view request_id, EmbedDecision decision,
                               const std::optional<EmbedLink>& link, uint64_t now,
                               const std::optional<std::string>& decider, std::string_view via);
// {request_id, state, workspace} and, for an approved request with a join code, `join_url`.
Json chan_join_request_state(const Json& row, std::string_view base);

// The row checks of `callers` and `embed_requests`, appended to `problems` in row order.
void chan_validate_roster(const Json& r, std::vector<std::string>& problems);

// Identity.
// The server tokens are checked against: TARNKIT_SERVER, else the stored credential's server.
std::optional<std::string> chan_identity_server();
std::string chan_service_name(std::string_view channel_id);
std::string chan_join_hint(std::string_view service_name);
// The workspace on the session's row when not blank; else the one workspace this daemon serves,
// when it serves exactly one.
std::optional<std::string> chan_own_workspace(const session::LiveSessions& live, const std::string& session_id,
                                              const std::vector<std::string>& served_workspaces);

struct CallerIdentity {
    std::string subject;
    std::string home_workspace;
};
struct TokenCheck {
    enum class Kind { confined, workspace_wide, rejected, scoped_elsewhere } kind = Kind::rejected;
    CallerIdentity identity;
    std::string workspace;  // of a workspace-wide token
};
struct ChannelIdentity {
    CallerIdentity identity;
    bool own_workspace = false;
};
struct TokenRefusal {
    unsigned status = 0;
    std::string code;
    std::string message;
};
std::variant<ChannelIdentity, TokenRefusal> chan_token_verdict(const TokenCheck& check, std::string_view channel_id,
                                                               const std::optional<std::string>& own_workspace);

}  // namespace tarn::channel
