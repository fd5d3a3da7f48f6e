// Vendor sign-in for backend accounts: the Claude subscription's OAuth refresh and the pieces the
// interactive sign-ins share (flow ids, PKCE, the process-wide table of pending flows, its sweep
// and cancellation, and reading the Codex device-login prompt). The vendor's OAuth host is the
// setting TARN_ANTHROPIC_OAUTH_BASE. Thread-safe: the table and every flow have their own mutex,
// held for one lookup or update only; lock order is the table before a flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/accounts.hpp"
#include "platform/process.hpp"

namespace tarn {

namespace asio = boost::asio;

// The vendor's public OAuth client of Claude Code, and where its pages live.
inline constexpr std::string_view kAnthropicOAuthClientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
inline constexpr std::string_view kAnthropicOAuthScope =
    "user:profile user:inference user:sessions:claude_code user:mcp_servers user:file_upload";
// TARN_ANTHROPIC_OAUTH_BASE (trimmed, no trailing "/"), else the vendor's console host: the token
// endpoint is "<base>/v1/oauth/token", the paste-code callback "<base>/oauth/code/callback".
std::string anthropic_oauth_base();
// The authorisation page, on the vendor's consumer host.
std::string anthropic_authorize_url();

struct OAuthTokens {
    std::string access_token;
    std::string refresh_token;
    uint64_t expires_at = 0;  // ms since 1970
};

// The tokens of a token reply taken at `now_ms`: empty texts for missing members, an expiry of
// `expires_in` seconds (one hour when it is missing or not a non-negative integer).
OAuthTokens oauth_token_reply_parse(const Json& reply, uint64_t now_ms);
// The body of a refusal as text for a message: invalid UTF-8 replaced, cut to at most `max_bytes`
// and never inside a character, then control characters escaped (so the result may be longer).
std::string oauth_error_body(std::string_view body, size_t max_bytes = 300);

// Trades a refresh token for new tokens; "Token refresh failed ({status}): {body}" on a refusal.
// A reply without a refresh token keeps the one sent.
asio::awaitable<Result<OAuthTokens>> anthropic_oauth_refresh(std::string refresh_token);

// The outcome of account_refresh_if_due: the account as stored after it (nothing when there is no
// such account), whether this call refreshed and stored it, and why a due refresh failed.
struct AccountRefresh {
    std::optional<BackendAccount> account;
    bool refreshed = false;
    std::optional<std::string> error;
};
// Refreshes a stored "anthropic-oauth" account when its token is due within `margin_ms`, one
// refresh of an account at a time in this process: a caller that waited for another's refresh
// reads the account again and finds it fresh. The new tokens are stored before success is told,
// so a rotated refresh token is never lost while a refresh is reported done.
asio::awaitable<AccountRefresh> account_refresh_if_due(std::filesystem::path state_dir, std::string account_id,
                                                       uint64_t margin_ms);

// 32 lower-case hex digits from 16 random bytes.
std::string oauth_flow_id();
// 32 random bytes in base64url without padding (43 characters), and its S256 challenge.
std::string pkce_verifier();
std::string pkce_challenge(std::string_view verifier);
// Letters, digits and "*-._" as they are, space as "+", every other byte as %XX.
std::string form_urlencode(std::string_view text);

struct CodexDevicePrompt {
    std::optional<std::string> verification_url;
    std::optional<std::string> user_code;
};
CodexDevicePrompt codex_device_prompt_parse(std::string_view output);

enum class OAuthFlowState { pending, completed, failed, cancelled };

// One pending interactive sign-in. Every member is read and written under `mu`.
struct OAuthFlow {
    std::mutex mu;
    std::string id;
    std::string vendor;
    std::string label;
    uint64_t created_at = 0;
    OAuthFlowState state = OAuthFlowState::pending;
    std::optional<std::string> oauth_state;    // Claude
    std::optional<std::string> code_verifier;  // Claude
    std::optional<std::filesystem::path> home; // Codex: <state>/oauth-flows/<id>/codex
    std::string output;                        // Codex: every line printed, each with "\n"
    std::optional<std::string> verification_url;
    std::optional<std::string> user_code;
    std::optional<std::string> error;
    // Codex: a handle on the sign-in process for stopping it (its group) when the flow is cancelled.
    std::optional<plat::Child> child;
};
using OAuthFlowPtr = std::shared_ptr<OAuthFlow>;

// The process-wide table of pending flows.
void oauth_flow_insert(OAuthFlowPtr flow);
OAuthFlowPtr oauth_flow_get(const std::string& id);
// Removes the flow from the table and gives it back (nothing when there is none).
OAuthFlowPtr oauth_flow_remove(const std::string& id);
// Removes and cancels the flow: state cancelled, its sign-in process's group sent SIGTERM and,
// after kFlowKillGrace, SIGKILL, and its directory <state>/oauth-flows/<id> deleted (best
// effort). An unknown id does nothing.
inline constexpr std::chrono::milliseconds kFlowKillGrace{2000};
void oauth_flow_cancel(const std::string& id);
// Cancels every flow older than 900,000 ms at `now_ms`.
void oauth_flows_sweep(uint64_t now_ms);

}  // namespace tarn
