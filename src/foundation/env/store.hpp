// The machine's environment store for agent processes (`env.json` in the state directory): a
// machine scope and one scope per session, each with variables to set and names to remove.
// Readers never fail (a damaged file reads as the empty store); writers go through envstore_change,
// which refuses to replace a file it cannot parse and replaces the file atomically, so a crash or a
// damaged file never turns into an empty store on disk. Thread-safe: writers are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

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

// The file's text: two-space JSON, sessions, variables and removed names in byte order, a final
// newline.
std::string envstore_serialize(const EnvStore& store);
// Writes the store owner-only through a flushed temporary renamed over `env.json`.
Result<void> envstore_save(const EnvStore& store, const std::filesystem::path& state_dir);
// The store a writer starts from: empty when there is no file; an error when the file cannot be
// read or does not parse, so that it is never replaced by an empty store.
Result<EnvStore> envstore_load_for_change(const std::filesystem::path& state_dir);
// One change cycle under the store's locks: load (strictly), `change` the scopes (its error stops
// the cycle and nothing is written), set version 1, raise the revision by one (saturating), save.
// The stored store comes back.
using EnvStoreChange = std::function<Result<void>(EnvStore&)>;
Result<EnvStore> envstore_change(const std::filesystem::path& state_dir, const EnvStoreChange& change);

}  // namespace tarn
