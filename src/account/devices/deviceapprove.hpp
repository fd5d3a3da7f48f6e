// `tarn device pending` and `tarn device approve <fingerprint>`: admitting a device to the
// workspace's end-to-end key. A device that signed in has published a P-256 public key but reads
// nothing until a holder of the key wraps it to that public key; this machine does so for exactly
// one device per command, named by a fingerprint prefix of at least eight hex digits, and stores
// the wrap only if the keyring has not been rotated since it was read (the server checks
// `expected_epoch`). A wrap once stored cannot be withdrawn, so every doubt refuses instead of
// guessing. Nothing is kept locally. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/workspacekey.hpp"

namespace tarn::account {

// One entry of the workspace's device roster whose published key decodes as hex.
struct RosterDevice {
    std::string id;
    std::string name;
    std::string kind;
    std::string published_key;  // hex, as received
    std::string fingerprint;    // of the decoded key
    std::optional<std::string> owner;
    std::optional<std::string> platform;
};

// The roster answer's `recipients`, in order; entries without a usable `device_pubkey` dropped.
std::vector<RosterDevice> roster_devices(const Json& reply);

// The hex digits of a text, lower-cased; separators and everything else dropped.
std::string fingerprint_digits(std::string_view text);

// What a fingerprint query names among some devices.
struct FingerprintMatch {
    enum class Kind { TooShort, None, One, Several };
    Kind kind = Kind::None;
    std::optional<RosterDevice> device;     // One
    std::vector<std::string> fingerprints;  // Several, in list order
};
inline constexpr size_t kFingerprintMinDigits = 8;
FingerprintMatch fingerprint_match(std::string_view query, std::span<const RosterDevice> devices);

// The device an approval query admits, or the fingerprint of the one device it names that already
// holds the key; an error for a query too short, ambiguous among pending devices or matching none.
struct ApprovalChoice {
    std::optional<std::string> already;
    std::optional<RosterDevice> device;
};
Result<ApprovalChoice> approval_choice(std::string_view query, std::string_view ws, const WorkspaceKeyring& keyring,
                                       std::span<const RosterDevice> roster, std::span<const RosterDevice> pending);

// The roster devices holding no wrap at the current epoch, in roster order.
std::vector<RosterDevice> pending_devices(std::span<const RosterDevice> roster, const WorkspaceKeyring& keyring);
// No epoch of the keyring has any wrap.
bool keyring_empty(const WorkspaceKeyring& keyring);
// Distinct fingerprints in the roster (one key may sit on several rows).
size_t roster_distinct_keys(std::span<const RosterDevice> roster);
// Two lines: "  name  ·  kind  ·  owner[  ·  platform]" and six spaces and the fingerprint (no
// final line break).
std::string roster_device_lines(const RosterDevice& device);

// The context under which a workspace key is wrapped for a device: workspace and epoch.
std::string workspace_key_wrap_context(std::string_view workspace, uint64_t epoch);

enum class DeviceMode { Listing, Approving };

// The command on the words after `device` (the verb first; the fingerprint is the positional after
// it); `--json` for machine-readable output.
boost::asio::awaitable<Result<void>> device_command(ParsedWords words, DeviceMode mode);

}  // namespace tarn::account
