// Starting a Pi session's agent: pi in rpc mode in the session's directory, on the daemon's own
// pi configuration directory when the machine has an Anthropic endpoint or key of its own (its
// model endpoint, the catalog extensions it asks for, the web-search tool a gateway gets),
// resuming the session's earlier conversation when its file lies under the daemon's pi session directory; the
// tasks around the process and the registration of the driver, feeder and claim. Also what other
// paths ask of a running pi: its model list, a model switch, a dialog answer, the endpoint a pi
// session would be started with.
// Thread-safe: starts of one session are serialised by the caller's start lock; the extension
// installation of all sessions by one process-wide lock, each install under a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/startops.hpp"
#include "session/manager.hpp"

namespace tarn::session {

class PiClient;

// The extension catalog's package specs for the requested ids (catalog order, once each), and the
// ids it does not know (first occurrence, request order).
struct PiPackages {
    std::vector<std::string> specs;
    std::vector<std::string> unknown;
};
PiPackages pi_extension_packages(const std::vector<std::string>& ids);
// The string elements of `ids` in <state dir>/pi-extensions.json; none when unreadable or not so.
std::vector<std::string> pi_requested_ids(const std::filesystem::path& state_dir);

// One `pi install` of a catalog package into `dir`: stopped (with its process group) when it runs
// longer than `limit`, since every pi start waits on the installs. Whether it installed, and the
// line to log.
inline constexpr std::chrono::seconds kPiInstallLimit{300};
struct PiInstallOutcome {
    bool installed = false;
    std::string note;
};
asio::awaitable<PiInstallOutcome> pi_install_one(std::string program, std::string spec, std::filesystem::path dir,
                                                 std::chrono::seconds limit);

// What the configuration step decided: whether pi runs on <state dir>/pi-agent, and the lines it
// logged (in order).
struct PiConfigOutcome {
    bool own_dir = false;
    std::vector<std::string> log;
};
// Writes models.json, installs the requested extensions (once per package list), and wires the
// offered web-search server into mcp.json (or removes a stale one). Every failure only logs; files
// are replaced whole.
asio::awaitable<PiConfigOutcome> pi_config_prepare(std::filesystem::path state_dir, std::string session_id,
                                                   std::optional<std::string> base_url,
                                                   std::optional<std::string> api_key,
                                                   std::optional<SearchToolEntry> search = std::nullopt);

// Why a start failed when pi ended before it answered: "pi exited with status 1 as it started",
// then the last lines of its stderr, fenced (or that it wrote none).
std::string pi_start_death_text(const Result<plat::ExitStatus>& status, const std::vector<std::string>& tail);

// Nothing when `path` (links and ".." resolved) lies inside <state dir>/pi-sessions; else why not.
std::optional<std::string> pi_resume_path_refusal(const std::filesystem::path& state_dir, const std::string& path);

// The Anthropic endpoint a pi start of the session would use: the proxy pairs, then the session's
// environment store.
std::optional<std::string> pi_base_url(const SessionManager& m, const std::string& session_id);

// Republishes a pi session's inference route from the endpoint a start would now use (label
// "env.llmRoute"); the pi branch of the refresh after the environment changes.
asio::awaitable<void> pi_llm_route_refresh(ManagerHandle m, std::string session_id);

// The start itself: the feeder, or the error text the caller reports unchanged.
asio::awaitable<Result<std::shared_ptr<FeedSender>>> pi_spawn(ManagerHandle m, std::string session_id,
                                                               std::string directory);

// Publishes pi's model list as the state document's `models` (nothing for an empty list).
asio::awaitable<void> pi_models(ManagerHandle m, std::string session_id, std::shared_ptr<PiClient> c);

// Switches a running pi session's model before its next prompt; a failure is logged.
asio::awaitable<void> pi_model_switch(ManagerHandle m, std::string session_id, std::string model);

// Hands the user's decision to the session's waiting Pi dialog `id`: `approved` with the answer
// text (`response`, else the first string of `answers`), or denied. Whether a dialog took it.
bool pi_permission_answer(const SessionManager& m, const std::string& session_id, const std::string& id,
                          bool approved, const std::optional<Json>& answers,
                          const std::optional<std::string>& response);

}  // namespace tarn::session
