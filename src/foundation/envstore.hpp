// The machine's environment store for agent processes (`env.json` in the state directory): a
// machine scope and one scope per session, each with variables to set and names to remove.
// Reading only; the editing commands keep their own change cycle. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

struct EnvScope {
    std::map<std::string, std::string> vars;  // in byte order of the names
    std::set<std::string> removed;
};

struct EnvStore {
    uint32_t version = 1;
    uint64_t revision = 0;
    EnvScope machine;
    std::map<std::string, EnvScope> sessions;
};

// `<state dir>/env.json`.
std::filesystem::path envstore_path(const std::filesystem::path& state_dir);
// The store read from text; nothing when it is not a store (no `version`, wrong types, not JSON).
std::optional<EnvStore> envstore_parse(std::string_view text);
// The stored store; a missing, unreadable or unparsable file is the empty store. Never fails.
EnvStore envstore_load(const std::filesystem::path& state_dir);

// One change for an agent's environment: a value sets the variable, nothing removes it.
using EnvPair = std::pair<std::string, std::optional<std::string>>;

// The store's changes for an agent: the machine scope's variables (name order), then its removed
// names, then the same of the session's scope when a session id is given and it has one.
std::vector<EnvPair> envstore_effective(const std::filesystem::path& state_dir,
                                        const std::optional<std::string>& session_id);
std::vector<EnvPair> envstore_pairs(const EnvStore& store, const std::optional<std::string>& session_id);

}  // namespace tarn
