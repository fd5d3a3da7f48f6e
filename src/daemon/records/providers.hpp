// Copies the provider list of the workspace's application configuration (the artifact
// "tarnkit-app-config", its `manifest.providers`) into `providers.json` of the state directory,
// once per process, as its own task. The file is replaced whole (temporary file and rename) or
// not at all; each outcome but "unchanged" writes one line.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "foundation/http/client.hpp"

namespace tarn::daemon {

struct ProvidersWritten { size_t count = 0; };
struct ProvidersUnchanged { size_t count = 0; };
struct ProvidersNotSynced { std::string reason; };
struct ProvidersWriteFailed { std::string error; };
using ProviderSyncOutcome = std::variant<ProvidersWritten, ProvidersUnchanged, ProvidersNotSynced, ProvidersWriteFailed>;

// The outcome of the configuration read given the request's result (pure; the file is not
// touched). A refusal naming 404 or "not found" is an empty list; other failures are not synced.
std::variant<Json, ProvidersNotSynced> provider_list_of(const JsonResult& answer);

// Writes {"providers": list} unless the file already holds exactly that.
ProviderSyncOutcome providers_file_update(const std::filesystem::path& file, const Json& list);

// The line for an outcome; empty for "unchanged".
std::string provider_sync_line(const ProviderSyncOutcome& outcome);

boost::asio::awaitable<ProviderSyncOutcome> provider_sync(std::filesystem::path home, std::string server,
                                                          std::string workspace, std::string token);

// Spawns provider_sync on the current runtime the first time it is called in this process.
void provider_sync_start(std::filesystem::path home, std::string server, std::string workspace, std::string token);

}  // namespace tarn::daemon
