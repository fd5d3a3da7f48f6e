/*
 * Fetches a workspace's wrapped keys and opens the wrap made for one device. workspace_keys_fetch
 * yields a keyring that maps epochs to wraps by device fingerprint; the wraps of one epoch, found
 * with keyring_epoch_get, go to workspace_key_unwrap with the device's private key. The device
 * fingerprint, the last keyring of a workspace and the opened keys are kept process-wide, each
 * behind its own mutex. No mutex is held across the request or an unwrap, so callers arriving
 * together may repeat that work.
 */
#include "foundation/credentials/workspacekey.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/secret.hpp"
#include "foundation/e2e.hpp"

namespace tarn {

namespace {

// A decimal unsigned 64-bit number: digits only, within range.
std::optional<uint64_t> parse_epoch(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // The largest epoch read is 18446744073709551615. With a final 6 instead, the
        // multiplication still fits but adding the 6 overflows, and the text is refused rather
        // than wrapped to 0.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

EpochWraps string_members(const Json& obj) {
    EpochWraps wraps;
    // The helper takes this iterator by reference and leaves it past the member it gave, which is
    // what ends the loop.
    auto it = obj.cbegin();
    while (auto m = json_first_string_member(it, obj.cend())) wraps[m->first] = m->second;
    return wraps;
}

std::mutex g_fingerprint_mu;
std::optional<std::string> g_fingerprint;

struct CachedKeyring {
    WorkspaceKeyring ring;
    std::chrono::steady_clock::time_point stored;
};
std::mutex g_cache_mu;
std::map<std::string, CachedKeyring, std::less<>> g_cache;

// Workspace keys already unwrapped, by workspace, epoch, device fingerprint and the wrap's own text:
// every chat row and every send opens its session's key, and the elliptic-curve step of an unwrap
// is the costliest part of that. The same wrap for the same device always opens to the same key, so
// an entry can never be stale; a rotated or replaced wrap is another entry. Failures are not kept.
// An entry's key is wiped when the entry goes.
constexpr size_t kUnwrappedMax = 64;
std::mutex g_unwrapped_mu;
std::map<std::string, WipedKey<32>, std::less<>> g_unwrapped;

std::string unwrapped_key_of(std::string_view workspace_id, uint64_t epoch, std::string_view fingerprint,
                             std::string_view wrap) {
    return fmt::format("{}\n{}\n{}\n{}", workspace_id, epoch, fingerprint, wrap);
}

// The cached keyring when it may be used without asking the server.
std::optional<WorkspaceKeyring> cache_lookup(const std::string& workspace_id, std::optional<uint64_t> epoch,
                                             const std::optional<std::string>& fingerprint) {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(workspace_id);
    if (it == g_cache.end()) return std::nullopt;
    const CachedKeyring& entry = it->second;
    if (fingerprint) {
        // A ring holding this device's wrap for the wanted epoch is used at any age. With no epoch
        // asked, the ring's own current one counts, so a newer epoch on the server shows only once
        // the entry is forgotten or replaced.
        const EpochWraps* wraps = keyring_epoch_get(entry.ring.epochs, epoch.value_or(entry.ring.epoch));
        if (wraps && wraps->contains(*fingerprint)) return entry.ring;
    }
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - entry.stored);
    // Any other ring, such as one without a wrap for this device, is reused only briefly, which
    // spares repeated requests. The cast drops fractions: 1.9 s counts as 1 and is used, 2.0 s is
    // not.
    if (age.count() <= 1) return entry.ring;
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> json_first_string_member(Json::const_iterator& it,
                                                                            Json::const_iterator end) {
    for (; it != end; ++it) {
        if (it.value().is_string()) {
            std::pair<std::string, std::string> out{it.key(), it.value().get<std::string>()};
            ++it;
            return out;
        }
    }
    return std::nullopt;
}

WorkspaceKeyring workspace_keyring_from_json(const Json& reply) {
    WorkspaceKeyring ring;
    ring.epoch = json_u64(reply, "epoch").value_or(0);
    if (const Json* epochs = json_obj(reply, "epochs")) {
        for (auto it = epochs->cbegin(); it != epochs->cend(); ++it) {
            auto epoch = parse_epoch(it.key());
            if (!epoch || !it.value().is_object()) continue;
            ring.epochs[*epoch] = string_members(it.value());
        }
    }
    // `wraps` counts only when `epochs` has no entry for the current epoch: epoch 3 with `epochs`
    // holding just "2" gives entries 2 and 3. With neither, the ring has no entry for its own
    // epoch and keyring_epoch_get answers null.
    if (!ring.epochs.contains(ring.epoch)) {
        if (const Json* wraps = json_obj(reply, "wraps")) ring.epochs[ring.epoch] = string_members(*wraps);
    }
    return ring;
}

// The pointer leads into the given map, so it must not outlive the map or that entry.
const EpochWraps* keyring_epoch_get(const std::map<uint64_t, EpochWraps>& epochs, uint64_t epoch) {
    auto it = epochs.find(epoch);
    return it == epochs.end() ? nullptr : &it->second;
}

std::string WorkspaceKeyError::message() const {
    switch (kind) {
    case WorkspaceKeyErrorKind::NoWrap:
        return fmt::format("no workspace key wrap for this device (fingerprint {})", fingerprint);
    case WorkspaceKeyErrorKind::BadBase64: return fmt::format("not valid base64: {}", detail);
    case WorkspaceKeyErrorKind::Unwrap: return unwrap ? unwrap->message() : "unwrap failed";
    case WorkspaceKeyErrorKind::BadLength: return "workspace key is not 32 bytes";
    }
    return "workspace key error";
}

std::expected<std::array<uint8_t, 32>, WorkspaceKeyError> workspace_key_unwrap(std::string_view workspace_id,
                                                                               uint64_t epoch,
                                                                               const EpochWraps& wraps,
                                                                               const DevicePrivateKey& device) {
    // The fingerprint comes from the key passed in, not from device_fingerprint, so the wrap
    // picked belongs to the private key that has to open it.
    std::string fp = key_fingerprint(device.public_key);
    auto it = wraps.find(fp);
    if (it == wraps.end()) return std::unexpected(WorkspaceKeyError{WorkspaceKeyErrorKind::NoWrap, fp, {}, {}});
    const std::string cache_key = unwrapped_key_of(workspace_id, epoch, fp, it->second);
    {
        std::lock_guard lock(g_unwrapped_mu);
        if (auto hit = g_unwrapped.find(cache_key); hit != g_unwrapped.end()) return hit->second.bytes;
    }
    // Decoding and unwrapping run without the lock; two threads may open the same wrap at once,
    // and the second store then replaces an equal key.
    auto blob = base64_decode(it->second);
    if (!blob)
        return std::unexpected(
            WorkspaceKeyError{WorkspaceKeyErrorKind::BadBase64, {}, "invalid base64 text", std::nullopt});
    auto key = key_unwrap(device, *blob, workspace_key_context(workspace_id, epoch));
    if (!key) return std::unexpected(WorkspaceKeyError{WorkspaceKeyErrorKind::Unwrap, {}, {}, key.error()});
    auto key32 = key32_from_vec(*key);
    if (!key32) return std::unexpected(WorkspaceKeyError{WorkspaceKeyErrorKind::BadLength, {}, {}, std::nullopt});
    std::lock_guard lock(g_unwrapped_mu);
    // At 64 entries the whole map is emptied before the new key goes in; wraps still in use are
    // unwrapped again at their next use.
    if (g_unwrapped.size() >= kUnwrappedMax) g_unwrapped.clear();
    g_unwrapped.insert_or_assign(cache_key, *key32);
    return *key32;
}

asio::awaitable<KeyringResult> workspace_keys_fetch(WorkspaceContext ctx, std::optional<uint64_t> epoch) {
    auto fingerprint = device_fingerprint();
    if (auto cached = cache_lookup(ctx.workspace_id, epoch, fingerprint)) co_return std::move(*cached);

    Json body = Json::object();
    // The epoch is not sent: it only decides whether the cached ring will do, and the ring
    // returned may still lack it.
    body["workspace_id"] = ctx.workspace_id;
    auto reply = co_await json_request("POST", ctx.server + "/auth/workspace-keys/get", ctx.token, json_compact(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    WorkspaceKeyring ring = workspace_keyring_from_json(*reply);

    {
        std::lock_guard lock(g_cache_mu);
        g_cache.insert_or_assign(ctx.workspace_id, CachedKeyring{ring, std::chrono::steady_clock::now()});
    }
    co_return ring;
}

bool workspace_keys_cache_forget(std::string_view workspace_id) {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(workspace_id);
    if (it == g_cache.end()) return false;
    g_cache.erase(it);
    return true;
}

// Only the age test of cache_lookup is affected. Moving a just-stored entry back by 2000 ms makes
// it miss, unless it holds this device's wrap for the wanted epoch.
void workspace_keys_cache_backdate(std::string_view workspace_id, std::chrono::milliseconds by) {
    std::lock_guard lock(g_cache_mu);
    if (auto it = g_cache.find(workspace_id); it != g_cache.end()) it->second.stored -= by;
}

std::optional<std::string> device_fingerprint() {
    std::lock_guard lock(g_fingerprint_mu);
    if (g_fingerprint) return g_fingerprint;
    // A missing key is not remembered, so the next call tries again. The lock stays held during
    // the load, so callers waiting on it find the stored fingerprint once one load succeeds.
    auto key = device_identity_key();
    if (!key) return std::nullopt;
    g_fingerprint = key_fingerprint(key->public_key);
    return g_fingerprint;
}

}  // namespace tarn
