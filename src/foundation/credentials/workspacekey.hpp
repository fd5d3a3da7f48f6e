// Workspace keys: the server keeps, for every key epoch of a workspace, one wrap of the workspace
// key per device (made for the device's P-256 public key); this machine picks the wrap made for
// its own device, by the device key's fingerprint, and unwraps it. Thread-safe: the device
// fingerprint and the keyring cache sit behind their own mutexes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <chrono>

#include "foundation/http/client.hpp"
#include "base/json.hpp"
#include "foundation/credentials/keywrap.hpp"

namespace tarn {

// Device key fingerprint -> base64 text of a wrapped key, ascending by fingerprint.
using EpochWraps = std::map<std::string, std::string>;

// One workspace's keyring as fetched.
struct WorkspaceKeyring {
    uint64_t epoch = 0;                      // the current epoch
    std::map<uint64_t, EpochWraps> epochs;   // the wraps of every epoch the reply lists

    bool operator==(const WorkspaceKeyring&) const = default;
};

// Reads the answer of the keyring request: `epoch`, `epochs` (members named by a decimal epoch
// holding objects; only string values kept; others skipped) and `wraps` (the current epoch's,
// used only when `epochs` lacks it).
WorkspaceKeyring workspace_keyring_from_json(const Json& reply);

// That epoch's wraps, or nothing.
const EpochWraps* keyring_epoch_get(const std::map<uint64_t, EpochWraps>& epochs, uint64_t epoch);

// From `it` onwards, the first member whose value is a string, as copies, with `it` moved past
// it; nothing at the end.
std::optional<std::pair<std::string, std::string>> json_first_string_member(Json::const_iterator& it,
                                                                            Json::const_iterator end);

enum class WorkspaceKeyErrorKind { NoWrap, BadBase64, Unwrap, BadLength };

struct WorkspaceKeyError {
    WorkspaceKeyErrorKind kind;
    std::string fingerprint;             // NoWrap
    std::string detail;                  // BadBase64: the decoder's error
    std::optional<KeyWrapError> unwrap;  // Unwrap

    std::string message() const;
    Error error() const { return Error(message()); }
};

// The 32-byte workspace key of that epoch from the wrap made for `device`.
std::expected<std::array<uint8_t, 32>, WorkspaceKeyError> workspace_key_unwrap(std::string_view workspace_id,
                                                                               uint64_t epoch,
                                                                               const EpochWraps& wraps,
                                                                               const DevicePrivateKey& device);

// Where a workspace's keyring is fetched: the server, the bearer token and the workspace id.
struct WorkspaceContext {
    std::string server;
    std::string token;
    std::string workspace_id;
};

using KeyringResult = std::expected<WorkspaceKeyring, RequestError>;

// The workspace's keyring, from the process-wide cache or from POST {server}/auth/workspace-keys/get.
// A cached keyring holding this device's wrap for the wanted epoch (the current one when none is
// asked) serves for the life of the process; any other serves only while it is under 2 seconds
// old, so a newly granted device soon finds its wrap. The cache lock is never held across the
// request: two tasks that miss together both fetch and the later store wins. A failed request is
// returned unchanged and leaves the cache alone.
asio::awaitable<KeyringResult> workspace_keys_fetch(WorkspaceContext ctx, std::optional<uint64_t> epoch);
// Drops a workspace's cached keyring, so that its next fetch asks the server; false when none was
// cached.
bool workspace_keys_cache_forget(std::string_view workspace_id);
// Test hook: makes a cached keyring look `by` older than it is.
void workspace_keys_cache_backdate(std::string_view workspace_id, std::chrono::milliseconds by);

// This device's key fingerprint; nothing when the device identity key cannot be loaded. The first
// one obtained is kept for the life of the process; a failure is not kept.
std::optional<std::string> device_fingerprint();

}  // namespace tarn
