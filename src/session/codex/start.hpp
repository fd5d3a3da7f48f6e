// Starting a Codex session's agent: the Codex CLI as a JSON-RPC app-server on its standard streams,
// with the session's provider, permission policy, prompt and variables; the version check of the
// installed CLI; the tasks around the process; the handshake that opens or resumes the session's
// thread; and the registration of the driver, feeder and claim. The result is the session's
// feeder, whose lines become turns. Thread-safe: starts of one session are serialised by the
// caller's start lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/startops.hpp"
#include "session/codex/auth.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// TARNKIT_CODEX_COMMAND when set and not empty (used whole), else "codex".
std::string codex_command();
// The program a start runs: the manager's override when set, else codex_command.
std::string codex_program(const SessionManager& m);

// Nothing when the `--version` output names a CLI that has the app-server; else the refusal.
std::optional<std::string> codex_version_refusal(std::string_view output);
inline constexpr std::string_view kCodexNotFound =
    "Codex CLI not found — install it (`npm i -g @openai/codex`) and authenticate (`tarn machine codex-auth`).";
// The refusal when `codex --version` gives no answer within `limit`.
std::string codex_version_timeout_text(std::chrono::seconds limit);
inline constexpr std::chrono::seconds kCodexVersionLimit{20};
// Runs `<program> --version` (at most `limit`) and refuses a CLI that is missing, hangs or is too old.
asio::awaitable<Result<void>> codex_version_check(std::string program,
                                                  std::chrono::seconds limit = kCodexVersionLimit);
inline constexpr std::string_view kCodexTooOld =
    "Installed Codex is too old for app-server — upgrade to >= 0.100 (`npm i -g @openai/codex@latest`).";

// A text as a JSON string literal, the form of every string value of a `-c` option.
std::string codex_config_string(std::string_view s);
// A list of texts as a JSON array value.
std::string json_string_array(const std::vector<std::string>& items);

// The command line after the program and the variables the provider adds: the custom provider
// only when both base URL and key are set (the key only in the environment), then the model, then
// the search server's options.
struct CodexLaunch {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};
CodexLaunch codex_launch(const CodexProvider& provider, const std::optional<SearchToolEntry>& search);

// The start itself: the feeder, or the error text the caller reports unchanged.
asio::awaitable<Result<std::shared_ptr<FeedSender>>> codex_spawn(ManagerHandle m, std::string session_id,
                                                                  std::string directory);

// Sets the model the session's next Codex turn asks for; none when the value is not text. Whether
// the session has a Codex driver.
bool codex_model_set(const SessionManager& m, const std::string& session_id, const Json& model);

}  // namespace tarn::session
