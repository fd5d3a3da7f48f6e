#include "session/chatlog/sessionkey.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "foundation/e2e.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"
#include "platform/filestamp.hpp"
#include "session/livetable.hpp"

namespace tarn::session {

namespace {

// Keys are re-read for a workspace at most this often, whatever the number of sessions failing.
constexpr auto kRereadInterval = std::chrono::seconds(2);

std::mutex g_reread_mu;
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> g_reread_at;

// Drops the workspace's cached keyring so the next fetch asks the server, unless that was done
// under 2 seconds ago or there was nothing cached; true when the keys are to be fetched again.
bool workspace_keys_reread(std::string_view workspace) {
    std::lock_guard lock(g_reread_mu);
    const auto now = std::chrono::steady_clock::now();
    if (auto it = g_reread_at.find(workspace); it != g_reread_at.end() && now - it->second < kRereadInterval)
        return false;
    if (!workspace_keys_cache_forget(workspace)) return false;
    g_reread_at.insert_or_assign(std::string(workspace), now);
    return true;
}

SessionKeyError key_error(std::string text) { return {SessionKeyErrorKind::WorkspaceKey, std::move(text)}; }

std::string held_list(const std::vector<uint64_t>& epochs) {
    std::string out = "[";
    for (size_t i = 0; i < epochs.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", epochs[i]);
    return out + "]";
}

// The key from this device's direct grant: none without one; its failure is final.
std::expected<HeldKey, SessionKeyError> open_direct_grant(
    std::string_view session_id, const std::map<std::string, std::string>& to, const DevicePrivateKey& device) {
    auto it = to.find(key_fingerprint(device.public_key));
    if (it == to.end()) return HeldKey{};
    auto blob = base64_decode_std(it->second);
    if (!blob) return std::unexpected(key_error("malformed workspace key material: " + blob.error().message));
    auto key = key_unwrap(device, *blob, session_direct_context(session_id));
    if (!key) return std::unexpected(key_error("could not unwrap the workspace key: " + key.error().message()));
    auto key32 = key32_from_vec(*key);
    if (!key32) return std::unexpected(key_error("malformed workspace key material: direct grant is not 32 bytes"));
    Wipe<SessionKey> wipe_key{*key32};
    return held_key(*key32);
}

}  // namespace

Result<Bytes> base64_decode_std(std::string_view text) {
    if (auto bytes = base64_decode(text)) return std::move(*bytes);
    if (text.size() % 4 != 0) return failf("not valid base64: invalid length {}", text.size());
    std::string_view body = text;
    for (int pads = 0; pads < 2 && body.ends_with('='); ++pads) body.remove_suffix(1);
    for (size_t i = 0; i < body.size(); ++i) {
        const uint8_t c = uint8_t(body[i]);
        const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (symbol) continue;
        if (c >= 0x20 && c < 0x7f) return failf("not valid base64: invalid symbol '{}' at offset {}", char(c), i);
        return failf("not valid base64: invalid byte 0x{:02x} at offset {}", c, i);
    }
    return fail("not valid base64: invalid padding");
}

std::string session_dek_context(std::string_view session_id) {
    return fmt::format("tarnkit/e2ee/session-dek/v2:{}", session_id);
}
std::string session_direct_context(std::string_view session_id) {
    return fmt::format("tarnkit/e2ee/session-direct/v2:{}", session_id);
}
std::string chat_log_name(std::string_view session_id) { return fmt::format("chat-{}", session_id); }
std::string chat_log_subject(std::string_view workspace, std::string_view session_id) {
    return fmt::format("{}/chat-{}", workspace, session_id);
}

std::optional<E2eeBlock> e2ee_block_read(const Json& metadata) {
    const Json* e2ee = json_obj(metadata, "e2ee");
    if (!e2ee) return std::nullopt;
    auto v = e2ee->find("v");
    if (v == e2ee->end() || !v->is_number_integer() || *v != 2) return std::nullopt;
    E2eeBlock block;
    block.epoch = json_u64(*e2ee, "epoch").value_or(0);
    block.dek = json_str(*e2ee, "dek");
    if (const Json* to = json_obj(*e2ee, "to")) {
        std::map<std::string, std::string> grants;
        auto it = to->cbegin();
        while (auto m = json_first_string_member(it, to->cend())) grants[m->first] = m->second;
        block.to = std::move(grants);
    }
    return block;
}

bool metadata_sealed(const Json& metadata) {
    if (!metadata.is_object()) return false;
    if (auto it = metadata.find("e2ee"); it != metadata.end() && !it->is_null()) return true;
    if (const Json* old = json_obj(metadata, "e2eKeys")) {
        auto it = old->cbegin();
        return json_first_string_member(it, old->cend()).has_value();
    }
    return false;
}

std::string SessionKeyError::message() const {
    switch (kind) {
    case SessionKeyErrorKind::EmptyRoster: return "refusing to create a session key with an empty device roster";
    case SessionKeyErrorKind::NoSessionId: return "session_id is required (it binds the grant)";
    case SessionKeyErrorKind::NoDeviceGrant: return fmt::format("this device ({}) has no key for that session", detail);
    case SessionKeyErrorKind::Scheme:
        return fmt::format(
            "this session is encrypted under {} and cannot be read; re-create the session to share it", detail);
    case SessionKeyErrorKind::Message:
    case SessionKeyErrorKind::WorkspaceKey: return detail;
    }
    return detail;
}

std::string workspace_key_error_text(const WorkspaceKeyError& e, uint64_t epoch) {
    switch (e.kind) {
    case WorkspaceKeyErrorKind::NoWrap:
        return fmt::format(
            "this device ({}) holds no workspace key at epoch {} — it was never admitted, or a rotation left it behind",
            e.fingerprint, epoch);
    case WorkspaceKeyErrorKind::BadBase64: return fmt::format("malformed workspace key material: {}", e.message());
    case WorkspaceKeyErrorKind::Unwrap: return fmt::format("could not unwrap the workspace key: {}", e.message());
    case WorkspaceKeyErrorKind::BadLength: return fmt::format("malformed workspace key material: {}", e.message());
    }
    return e.message();
}

Result<SessionKey> session_dek_open(const SessionKey& workspace_key, std::string_view session_id,
                                    std::string_view sealed) {
    auto box = base64_decode_std(sealed);
    if (!box) return failf("malformed workspace key material: {}", box.error().message);
    auto plain = e2e_open(workspace_key, *box, session_dek_context(session_id));
    if (!plain) return failf("could not open the sealed session key: {}", plain.error().message());
    auto key = key32_from_vec(*plain);
    if (!key) return fail("malformed workspace key material: session DEK is not 32 bytes");
    return *key;
}

std::expected<HeldKey, SessionKeyError> session_key_open(std::string_view workspace, std::string_view session_id,
                                                         const Json& metadata, const std::optional<E2eeBlock>& block,
                                                         const WorkspaceKeyring* keyring,
                                                         const DevicePrivateKey& device) {
    if (!block) {
        auto e2ee = metadata.is_object() ? metadata.find("e2ee") : metadata.end();
        if (metadata.is_object() && e2ee != metadata.end() && !e2ee->is_null()) {
            auto v = e2ee->is_object() ? e2ee->find("v") : e2ee->end();
            const bool has_v = e2ee->is_object() && v != e2ee->end();
            return std::unexpected(
                SessionKeyError{SessionKeyErrorKind::Scheme, has_v ? "v" + json_compact(*v) : "v<missing>"});
        }
        if (metadata_sealed(metadata))
            return std::unexpected(SessionKeyError{SessionKeyErrorKind::Scheme, "the previous scheme"});
        return HeldKey{};
    }

    // Sealed to the workspace; a failure here leaves the direct grant to try.
    if (block->dek && keyring) {
        if (const EpochWraps* wraps = keyring_epoch_get(keyring->epochs, block->epoch)) {
            if (auto wk = workspace_key_unwrap(workspace, block->epoch, *wraps, device)) {
                Wipe<SessionKey> wipe_wk{*wk};
                if (auto dek = session_dek_open(*wk, session_id, *block->dek)) {
                    Wipe<SessionKey> wipe_dek{*dek};
                    return held_key(*dek);
                }
            }
        }
    }
    if (block->to) {
        auto granted = open_direct_grant(session_id, *block->to, device);
        if (!granted || *granted) return granted;
    }

    const std::string fingerprint = key_fingerprint(device.public_key);
    std::vector<uint64_t> held;
    if (keyring)
        for (const auto& [epoch, wraps] : keyring->epochs)
            if (wraps.contains(fingerprint)) held.push_back(epoch);
    if (held.empty()) return std::unexpected(key_error("this machine holds no key for this workspace — it has not been admitted"));
    if (std::ranges::find(held, block->epoch) != held.end())
        return std::unexpected(
            key_error(fmt::format("this machine's workspace key at epoch {} does not open this session", block->epoch)));
    return std::unexpected(key_error(fmt::format(
        "this session was sealed under workspace-key epoch {}, and this machine holds {} — it was left out of a rotation",
        block->epoch, held_list(held))));
}

namespace {

// The workspace claim of the token last asked about: every message of a sealed session asks it of
// the same token, and decoding the token costs more than comparing it. The token replaced is wiped
// first, so the buffer it leaves holds none of it.
std::optional<std::string> token_workspace_claim(std::string_view token) {
    static std::mutex mu;
    static std::string last_token;
    static std::optional<std::string> last_claim;
    {
        std::lock_guard lock(mu);
        if (!last_token.empty() && last_token == token) return last_claim;
    }
    auto claim = jwt_workspace_claim(token);
    std::lock_guard lock(mu);
    secret_wipe(last_token.data(), last_token.size());
    last_token.assign(token);
    last_claim = claim;
    return claim;
}

}  // namespace

Result<WorkspaceContext> workspace_client_for(std::string_view server, std::string_view token,
                                              std::string_view workspace) {
    if (auto claim = token_workspace_claim(token); claim && *claim != workspace)
        return failf(
            "this credential is for workspace {}, not {} — a daemon serving more than one workspace must use that "
            "workspace's OWN token (Bearer::Attached), never the default login's",
            *claim, workspace);
    while (server.ends_with('/')) server.remove_suffix(1);
    return WorkspaceContext{std::string(server), std::string(token), std::string(workspace)};
}

asio::awaitable<Result<WorkspaceContext>> workspace_keys_client(const SessionManager& m) {
    auto creds = co_await session_manager_credentials(m);
    if (!creds) co_return failf("not logged in for workspace {}, so this machine cannot read its keys", m.workspace);
    co_return workspace_client_for(ws_to_http_url(m.server), creds->token, m.workspace);
}

namespace {

bool same_key(const SessionKey& a, const SessionKey& b) {
    // Without an early exit: the known key is compared with one a server may have chosen.
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The member of `texts` named `name`, or nothing.
const std::string* text_named(const std::map<std::string, std::string>* texts, const std::string& name) {
    if (!texts) return nullptr;
    auto it = texts->find(name);
    return it == texts->end() ? nullptr : &it->second;
}

bool same_optional(const std::optional<std::string>& kept, const std::string* now) {
    return kept ? now && *kept == *now : !now;
}

// The workspace key's wrap for the device of fingerprint `fp` at the block's epoch, and the block's
// direct grant to it: with the block's sealed key, what a sealed session's key is opened from.
struct OpenedFrom {
    const std::string* wrap = nullptr;
    const std::string* grant = nullptr;
};
OpenedFrom opened_from(const E2eeBlock& block, const WorkspaceKeyring* keyring, const std::string& fp) {
    OpenedFrom from;
    if (keyring) from.wrap = text_named(keyring_epoch_get(keyring->epochs, block.epoch), fp);
    from.grant = text_named(block.to ? &*block.to : nullptr, fp);
    return from;
}

bool same_held(const HeldKey& held, const SessionKey& key) { return held && same_key(held->bytes, key); }

// session_key_open, taking the key this daemon opened before from the same texts for the same
// device when it holds one, and keeping a key it opens now; only a key that opened is kept.
std::expected<HeldKey, SessionKeyError> session_key_open_held(SessionManager& m, const std::string& session_id,
                                                              const Json& metadata,
                                                              const std::optional<E2eeBlock>& block,
                                                              const WorkspaceKeyring* keyring,
                                                              const DevicePrivateKey& device) {
    if (!block) return session_key_open(m.workspace, session_id, metadata, block, keyring, device);
    std::string fingerprint;
    {
        std::lock_guard lock(m.sealed_mu);
        if (auto it = m.opened_keys.find(session_id);
            it != m.opened_keys.end() && it->second.device_public == device.public_key) {
            const OpenedSessionKey& kept = it->second;
            const OpenedFrom now = opened_from(*block, keyring, kept.fingerprint);
            if (kept.epoch == block->epoch && kept.dek == block->dek && same_optional(kept.wrap, now.wrap) &&
                same_optional(kept.grant, now.grant))
                return kept.key;
            fingerprint = kept.fingerprint;
        }
    }
    auto opened = session_key_open(m.workspace, session_id, metadata, block, keyring, device);
    if (!opened || !*opened) return opened;
    if (fingerprint.empty()) fingerprint = key_fingerprint(device.public_key);
    OpenedSessionKey entry;
    entry.device_public = device.public_key;
    entry.epoch = block->epoch;
    entry.dek = block->dek;
    const OpenedFrom from = opened_from(*block, keyring, fingerprint);
    if (from.wrap) entry.wrap = *from.wrap;
    if (from.grant) entry.grant = *from.grant;
    entry.fingerprint = std::move(fingerprint);
    entry.key = *opened;
    std::lock_guard lock(m.sealed_mu);
    // A deleted session's key is not held again by an open that was under way.
    if (!m.deleted_sessions.contains(session_id)) m.opened_keys.insert_or_assign(session_id, std::move(entry));
    return opened;
}

// The key the metadata calls for, with the keys re-read once when they do not open it.
asio::awaitable<Result<HeldKey>> session_key_with_reread(SessionManager& m, const std::string& session_id,
                                                        const Json& metadata, const DevicePrivateKey& device) {
    for (;;) {
        auto block = e2ee_block_read(metadata);
        std::optional<WorkspaceKeyring> ring;
        if (block) {
            auto client = co_await workspace_keys_client(m);
            if (!client) co_return fail(client.error());
            auto fetched = co_await workspace_keys_fetch(std::move(*client), block->epoch);
            if (!fetched) co_return failf("could not read this workspace's keys: {}", fetched.error().message);
            ring = std::move(*fetched);
        }
        auto opened = session_key_open_held(m, session_id, metadata, block, ring ? &*ring : nullptr, device);
        if (opened) co_return std::move(*opened);
        const SessionKeyError& e = opened.error();
        if (e.kind == SessionKeyErrorKind::WorkspaceKey && workspace_keys_reread(m.workspace)) {
            log_line(fmt::format("[tarnkit:e2ee] {}: the workspace key this machine holds does not open this session "
                                 "({}) — re-reading this workspace's keys in case it was admitted after we last looked",
                                 session_id, e.message()));
            continue;
        }
        co_return fail(e.message());
    }
}

std::unexpected<Error> unreachable_key_material(const Error& e) {
    return fail(fmt::format("could not reach the key material: {}", e.message));
}

// How many of the chat log's first rows are read for sealed rows. A sealed session's rows are
// sealed from its first one, written while its state document was surely its own; rows appended
// later (by anyone who can write the log) do not decide.
constexpr uint32_t kFirstRows = 20;

std::string seal_marker_text(std::string_view session_id, const SessionKey& key) {
    // Bound to the session, so one session's marker says nothing about another's key.
    const std::string context = fmt::format("tarnkit/seal-marker/v1:{}\n", session_id);
    Bytes input(context.begin(), context.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto digest = sha256(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    OPENSSL_cleanse(input.data(), input.size());
    return hex_lower(std::span<const uint8_t>(digest)) + "\n";
}

bool same_text(std::string_view a, std::string_view b) {
    // Without an early exit, like the keys the marker stands for.
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// Every send reads the marker: its text is kept with the stamp of the file it was read from, and
// read again whenever the name holds another file or the file changed. A file changed within the
// last moments is not kept: its times are those of a coarse clock, so a rewrite of the same size
// in the same tick would leave the stamp as it was; once that tick is well past, any change moves
// them.
constexpr int64_t kMarkerSettledNs = 100'000'000;
struct KeptMarker {
    plat::FileStamp stamp;
    std::string text;
};
std::mutex g_kept_markers_mu;
std::unordered_map<std::string, KeptMarker> g_kept_markers;  // by the marker's path

// The marker's text; nothing when there is none. A marker that cannot be read (a link at its name,
// no permission) is an error, which the callers count as sealed: it was meant to be there.
Result<std::optional<std::string>> seal_marker_read(const SessionManager& m, std::string_view session_id) {
    const std::filesystem::path path = seal_marker_path(m.state_dir, session_id);
    // The time first, then the stamp, then the read: a change after the time has later times than
    // a stamp settled by then, and a change after the stamp gives another one, so the text kept is
    // never older than the file its stamp stands for.
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::optional<plat::FileStamp> stamp = plat::file_stamp(path.c_str());
    if (stamp) {
        std::lock_guard lock(g_kept_markers_mu);
        if (auto it = g_kept_markers.find(path.native()); it != g_kept_markers.end() && it->second.stamp == *stamp)
            return std::optional<std::string>(it->second.text);
    }
    auto read = plat::read_private_file(path);
    std::lock_guard lock(g_kept_markers_mu);
    const bool settled = stamp && std::max(stamp->mtime_ns, stamp->ctime_ns) < now_ns - kMarkerSettledNs;
    if (settled && read && *read)
        g_kept_markers.insert_or_assign(path.native(), KeptMarker{*stamp, **read});
    else
        g_kept_markers.erase(path.native());
    return read;
}

// Writes the marker for the key: replacing any (a creation), or only where none is yet (a first
// open; true when this call's text is the one there now).
Result<bool> seal_marker_write(const SessionManager& m, std::string_view session_id, const SessionKey& key,
                               bool replace) {
    const auto path = seal_marker_path(m.state_dir, session_id);
    // A deleted session's folder does not come back for a log its agent's last notice opened: the
    // marker would be the only thing in it, left for good.
    if (session_deleted(m, session_id)) return fail(fmt::format("session {} was deleted", session_id));
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    const std::string text = seal_marker_text(session_id, key);
    if (replace) {
        if (auto written = plat::write_private_file_atomic(path, text); !written) return fail(written.error());
        return true;
    }
    auto published = plat::publish_private_file(path, text);
    if (!published) return fail(published.error());
    if (*published) return true;
    // Another open got there first: its key must be this one.
    auto there = plat::read_private_file(path);
    if (!there) return fail(there.error());
    return *there && same_text(**there, text);
}

// What the chat log's first rows say: whether any is sealed, and whether every sealed one opens
// with the handle's key (none opens without a key).
struct FirstRows {
    bool sealed = false;
    bool open = true;
};
asio::awaitable<Result<FirstRows>> chat_log_first_rows(const SealedLog& log) {
    Json filter = Json::object();
    filter["afterSeq"] = 0;
    auto page = co_await mesh::log_read_page(log.conn, std::move(filter), kFirstRows);
    if (!page) co_return unreachable_key_material(page.error());
    FirstRows out;
    for (const auto& row : page->entries) {
        if (row.enc != "e2e") continue;
        out.sealed = true;
        if (!log_row_open(log, row)) out.open = false;
    }
    co_return out;
}

Result<void> refuse_lost(SessionManager& m, const std::string& session_id, std::string_view why) {
    bool first_warning = false;
    {
        std::lock_guard lock(m.sealed_mu);
        first_warning = m.downgrade_warned.insert(session_id).second;
    }
    std::string text = sealed_key_lost_text(session_id);
    if (first_warning)
        log_line(fmt::format("[tarnkit:e2ee] {} — the server's copy of session-{} has no sealed key, or one that is "
                             "not this session's ({}); nothing is written to its chat log until that is repaired",
                             text, session_id, why));
    return fail(std::move(text));
}

// Whether the session's live row says it is sealed, read under the table's lock without copying
// the row.
bool live_row_sealed(const SessionManager& m, const std::string& session_id) {
    if (!m.live) return false;
    return m.live->view(session_id, [](const SessionRow& row) { return metadata_sealed(row.metadata); })
        .value_or(false);
}

// Whether the marker's text is the one made for `key`: known at once when it is the text last found
// to match the key this daemon opened, else worked out, and then remembered with that key.
bool marker_matches(SessionManager& m, const std::string& session_id, std::string_view marker,
                    const SessionKey& key) {
    {
        std::lock_guard lock(m.sealed_mu);
        if (auto it = m.opened_keys.find(session_id); it != m.opened_keys.end() && it->second.marker &&
                                                      same_held(it->second.key, key) &&
                                                      same_text(*it->second.marker, marker))
            return true;
    }
    if (!same_text(marker, seal_marker_text(session_id, key))) return false;
    std::lock_guard lock(m.sealed_mu);
    if (auto it = m.opened_keys.find(session_id); it != m.opened_keys.end() && same_held(it->second.key, key))
        it->second.marker = std::string(marker);
    return true;
}

// Holds a sealed session to its own key (see session_dek_get), and records a key seen for the
// first time in memory and in the marker.
asio::awaitable<Result<void>> sealed_key_keep(SessionManager& m, const std::string& session_id,
                                              const SealedLog& log) {
    const WipedKey<32>* key = log.key.get();
    const bool row_sealed = live_row_sealed(m, session_id);
    HeldKey known;
    bool plain_known = false;
    {
        std::lock_guard lock(m.sealed_mu);
        if (auto it = m.sealed_keys.find(session_id); it != m.sealed_keys.end()) known = it->second;
        plain_known = m.plain_checked.contains(session_id);
    }
    auto marker = seal_marker_read(m, session_id);
    if (!marker) co_return refuse_lost(m, session_id, fmt::format("its seal marker cannot be read: {}",
                                                                  marker.error().message));

    if (*marker) {
        if (!key) co_return refuse_lost(m, session_id, "no key block, and this machine holds its seal marker");
        if (!marker_matches(m, session_id, **marker, key->bytes) || (known && !same_held(known, key->bytes)))
            co_return refuse_lost(m, session_id, "a key that does not match its seal marker");
    } else if (known) {
        if (!key) co_return refuse_lost(m, session_id, "no key block, and this daemon holds its key");
        if (!same_held(known, key->bytes)) co_return refuse_lost(m, session_id, "a key other than the one this daemon holds");
    } else if (!key && row_sealed) {
        co_return refuse_lost(m, session_id, "no key block, and its live row says it is sealed");
    } else if (!key && plain_known) {
        co_return Result<void>{};
    } else {
        auto first = co_await chat_log_first_rows(log);
        if (!first) co_return fail(first.error());
        if (!first->open)
            co_return refuse_lost(m, session_id, key ? "a key that does not open its chat log's sealed rows"
                                                     : "no key block, and its chat log holds sealed rows");
    }

    if (!key) {
        std::lock_guard lock(m.sealed_mu);
        m.plain_checked.insert(session_id);
        co_return Result<void>{};
    }
    if (!*marker) {
        auto written = seal_marker_write(m, session_id, key->bytes, false);
        if (!written)
            // The key is still held in memory; the next open tries the marker again.
            log_line(fmt::format("[tarnkit:e2ee] {}: could not write the seal marker ({}) — this daemon keeps the "
                                 "session sealed, but a restart before it is written relies on the chat log alone",
                                 session_id, written.error().message));
        else if (!*written)
            co_return refuse_lost(m, session_id, "another open recorded a different key");
    }
    bool raced = false;
    {
        // Two first opens with different keys: the one recorded first stands.
        std::lock_guard lock(m.sealed_mu);
        auto [it, fresh] = m.sealed_keys.emplace(session_id, log.key);
        raced = !fresh && !same_held(it->second, key->bytes);
    }
    if (raced) co_return refuse_lost(m, session_id, "another open recorded a different key");
    co_return Result<void>{};
}

}  // namespace

std::filesystem::path seal_marker_path(const std::filesystem::path& state_dir, std::string_view session_id) {
    return path_below(state_dir, {"sessions", safe_name(session_id), "seal-marker"});
}

void session_dek_remember(SessionManager& m, const std::string& session_id, const std::optional<SessionKey>& key) {
    {
        std::lock_guard lock(m.sealed_mu);
        if (key)
            m.sealed_keys.insert_or_assign(session_id, held_key(*key));
        else
            m.sealed_keys.erase(session_id);
        m.opened_keys.erase(session_id);
        m.downgrade_warned.erase(session_id);
        m.plain_checked.erase(session_id);
    }
    if (key) {
        if (auto written = seal_marker_write(m, session_id, *key, true); !written)
            log_line(fmt::format("[tarnkit:e2ee] {}: could not write the seal marker ({}) — the next open tries again",
                                 session_id, written.error().message));
        return;
    }
    std::error_code ec;
    if (!std::filesystem::remove(seal_marker_path(m.state_dir, session_id), ec) && ec &&
        ec != std::errc::no_such_file_or_directory)
        log_line(fmt::format("[tarnkit:e2ee] {}: created plaintext, but an earlier seal marker could not be removed "
                             "({}) — the session will refuse to store until it is",
                             session_id, ec.message()));
}

std::string sealed_key_lost_text(std::string_view session_id) {
    return fmt::format("session {}: the state document has lost its sealed key — refusing to store in clear",
                       session_id);
}

namespace {

// The session's chat log, its entries sealed with `key` (none: plaintext).
asio::awaitable<Result<SealedLog>> chat_log_with(ManagerHandle m, const std::string& session_id, HeldKey key) {
    auto conn = co_await m->logs.get(chat_log_name(session_id));
    if (!conn) co_return unreachable_key_material(conn.error());
    co_return SealedLog{std::move(*conn), chat_log_name(session_id), chat_log_subject(m->workspace, session_id),
                        std::move(key)};
}

// session_dek_get on metadata already read (`known`), or on the state document read now.
asio::awaitable<Result<SealedLog>> session_dek_from(ManagerHandle m, std::string session_id,
                                                   std::optional<Json> known) {
    auto device = co_await device_identity_key_cached();
    HeldKey key;
    {
        Json metadata;
        if (known) {
            metadata = std::move(*known);
        } else {
            auto conn = co_await m->docs.get("session-" + session_id);
            if (!conn) co_return unreachable_key_material(conn.error());
            auto doc = co_await mesh::doc_get(std::move(*conn));
            if (!doc) co_return unreachable_key_material(doc.error());
            metadata = std::move(doc->first);
        }
        if (!device) {
            // Without the device key a sealed session can be neither read nor written: writing its
            // entries in the clear would hand them to the server.
            if (metadata_sealed(metadata)) co_return fail(device.error());
        } else {
            auto opened = co_await session_key_with_reread(*m, session_id, metadata, *device);
            if (!opened) co_return fail(opened.error());
            key = std::move(*opened);
        }
    }
    auto log = co_await chat_log_with(m, session_id, std::move(key));
    if (!log) co_return log;
    if (auto kept = co_await sealed_key_keep(*m, session_id, *log); !kept) co_return fail(kept.error());
    co_return log;
}

}  // namespace

asio::awaitable<Result<SealedLog>> session_dek_get(ManagerHandle m, std::string session_id) {
    co_return co_await session_dek_from(std::move(m), std::move(session_id), std::nullopt);
}

asio::awaitable<Result<SealedLog>> session_dek_get_read(ManagerHandle m, std::string session_id, Json metadata) {
    co_return co_await session_dek_from(std::move(m), std::move(session_id), std::move(metadata));
}

asio::awaitable<Result<SealedLog>> session_dek_get_kept(ManagerHandle m, std::string session_id) {
    HeldKey key;
    bool known = false;
    {
        std::lock_guard lock(m->sealed_mu);
        // A session whose document was refused once is read again each time, so its refusal stands.
        if (!m->downgrade_warned.contains(session_id)) {
            if (auto it = m->sealed_keys.find(session_id); it != m->sealed_keys.end()) {
                key = it->second;
                known = true;
            } else {
                known = m->plain_checked.contains(session_id);
            }
        }
    }
    if (!known || session_deleted(*m, session_id)) co_return co_await session_dek_get(m, session_id);
    co_return co_await chat_log_with(m, session_id, std::move(key));
}

asio::awaitable<Result<bool>> session_sealed_here(ManagerHandle m, std::string session_id) {
    {
        std::lock_guard lock(m->sealed_mu);
        if (m->sealed_keys.contains(session_id)) co_return true;
        if (m->plain_checked.contains(session_id)) co_return false;
    }
    if (auto marker = seal_marker_read(*m, session_id); !marker || *marker) co_return true;
    if (live_row_sealed(*m, session_id)) co_return true;
    auto conn = co_await m->logs.get(chat_log_name(session_id));
    if (!conn) co_return unreachable_key_material(conn.error());
    const SealedLog keyless{std::move(*conn), chat_log_name(session_id), chat_log_subject(m->workspace, session_id),
                            HeldKey{}};
    auto first = co_await chat_log_first_rows(keyless);
    if (!first) co_return fail(first.error());
    co_return first->sealed;
}

void workspace_keys_reread_reset() {
    std::lock_guard lock(g_reread_mu);
    g_reread_at.clear();
}

}  // namespace tarn::session
