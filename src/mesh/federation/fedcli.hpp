// The federation connector's configuration: read once from the environment when it starts. A
// variable set to the empty string counts as unset; lists split at "," with each item trimmed and
// empty items dropped; millisecond values are unsigned decimals that fall back to their default.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "mesh/federation/guardian.hpp"

namespace tarn::mesh {

std::optional<std::string> fed_env(const char* name);
std::vector<std::string> fed_env_list(const char* name);
std::chrono::milliseconds fed_env_ms(const char* name, std::chrono::milliseconds fallback);
std::string fed_env_or(const char* name, std::string fallback);

// One log pair: "<local>:<cloud>" split at the first ":", or one id for both sides.
std::pair<std::string, std::string> fed_replicate_pair(std::string_view item);

struct FedConfig {
    std::string cloud_url, cloud_ws;
    std::vector<std::string> expose;
    std::vector<std::pair<std::string, std::string>> replicate;
    BoundaryGuardian guardian;
    std::string local_url, local_ws;
    std::optional<std::string> local_token, cloud_token;
    std::chrono::milliseconds reconnect{2000};
    std::chrono::milliseconds timeout{30000};
};

// Reads every variable, the two required ones first: their absence is the error, and nothing
// else has been read or said then. The policy's own messages are printed as it is parsed.
Result<FedConfig> fed_config_read();

// "<base without trailing slashes>/<label>/ws".
std::string fed_link_url(std::string_view base, std::string_view label);

// The start line, without its line end.
std::string fed_start_line(const FedConfig& c);

}  // namespace tarn::mesh
