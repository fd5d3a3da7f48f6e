// `tarn login`: gives this computer its credential, either by the device authorisation flow (a
// short code approved in any browser while this process polls the server, so the credential is
// delivered here and never to the browser) or with a token the user already holds. Both paths
// store `credentials.json`, rewrite `.env`, reset the credential-health record and print a
// summary. Also this machine's host name as the login and the daemon report it.
// Thread-safe; the commands print to standard output and standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"

namespace tarn::account {

namespace asio = boost::asio;

using tarn::kDefaultServerUrl;

// The boolean flags of a login.
struct LoginFlags {
    bool no_browser = false;
    bool browser = false;
    bool no_qr = false;
    bool qr = false;
};

struct LoginOptions {
    std::string server;  // without trailing '/'
    std::optional<std::string> workspace;
    std::optional<std::string> token;  // the token path runs only when present and not empty
    LoginFlags flags;
};
// The options from the words after `login`: the server is `--server`, else the first positional,
// else VEXIL_MESH_SERVER_URL (trimmed, when not blank), else the default.
LoginOptions login_options(std::span<const std::string> words);

// The begin answer with its defaults and limits applied.
struct DeviceCodes {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    uint64_t interval = 5;     // seconds, 1 to 60
    uint64_t expires_in = 600;  // seconds, 30 to 3600
};
// "server did not return a device_code" without one.
Result<DeviceCodes> device_codes_of(const Json& answer);

// ABCDEFGH and ABCD-EFGH show as ABCD-EFGH; any code that is not eight characters without its
// dashes shows unchanged.
std::string user_code_display(std::string_view code);

// One poll's answer as the decision table reads it: an HTTP status (202 for a 2xx body carrying
// `error`, 0 when nothing answered) and the error code, if any.
struct PollOutcome {
    uint16_t status = 0;
    std::optional<std::string> code;
    std::string failure;  // what a lost-contact message quotes; empty when nothing is known
    Json body;            // the approval's body
};
PollOutcome poll_outcome_of(const JsonResult& reply);

// The waiting state between polls.
struct PollState {
    uint64_t interval = 5;
    uint64_t delay = 5;     // the next wait, seconds
    uint32_t failures = 0;  // consecutive unexplained failures
};
enum class PollVerdict { Wait, Approved, Failed };
struct PollStep {
    PollVerdict verdict = PollVerdict::Wait;
    std::string error;  // for Failed
};
// Applies one outcome to the state: pending resets the delay to the interval, slow_down adds an
// interval, the fifth consecutive unexplained failure gives up.
PollStep poll_decide(PollState& state, const PollOutcome& outcome, std::string_view server);

// A QR symbol: `width` × `width` modules, true for dark, row by row.
struct QrSymbol {
    int version = 0;
    char level = 'L';  // 'L', 'M', 'Q' or 'H'
    int width = 0;
    std::vector<bool> dark;
};
// Encoded at level L, then raised to the highest of M, Q and H that keeps the same version.
// Nothing when the text does not fit version 40.
std::optional<QrSymbol> qr_encode(std::string_view text);
// The symbol with a light border of four modules, two rows per line of upper-half blocks.
std::string qr_render(const QrSymbol& symbol);

// Whether the variable is set and not blank after trimming.
bool env_var_set(const char* name);
// Whether the browser is opened: never with --no-browser, always with --browser, else unless this
// is an SSH login.
bool browser_wanted(const LoginFlags& flags);
// Starts `xdg-open <url>` detached, with null standard streams; the outcome is ignored. Only http
// and https addresses are opened: another scheme would start a local handler of the server's
// choosing.
void open_in_browser(std::string_view url);

// The role's rank ("owner" 0, "admin" 1, "member" 2, "viewer" 3, else 4) paired with the index.
std::pair<int, size_t> workspace_role_rank(size_t index, const Json& workspace);
// The token path's workspace: the requested one (refused when a known, non-empty list lacks it),
// else the token's claim, else the best-ranked listed workspace.
Result<std::optional<std::string>> token_login_workspace(const std::optional<std::string>& requested,
                                                         const std::optional<std::string>& claim,
                                                         const std::optional<std::vector<Json>>& listed);

// Resets the refresh-health record to a success at `now_secs` and logs the enrolment.
void credential_health_enrolled(int64_t now_secs);
// "Login successful!" with the principal, the workspace and, when known, the machine identity.
void login_success_print(const std::optional<std::string>& principal, const std::optional<std::string>& workspace,
                         const std::optional<std::string>& machine);

// The usage text of `tarn login help`.
std::string login_usage_text();

// `tarn login` with the words after `login`.
asio::awaitable<Result<void>> login_command(std::vector<std::string> words);
// The device flow from the begin request to the stored credential and its summary.
asio::awaitable<Result<void>> login_device_flow(std::string server, LoginFlags flags,
                                                std::optional<std::string> workspace);

}  // namespace tarn::account
