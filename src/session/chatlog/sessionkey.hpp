// Session data keys. A session of a workspace that has an encryption key gets its own 32-byte data
// key; every entry of its chat log is sealed with it, and the session's metadata keeps it sealed
// under the workspace key of one epoch (`e2ee.dek`) and, optionally, directly for single devices
// (`e2ee.to`). Here: the context texts that bind a sealed key to its session, opening a sealed key,
// the opener that decides whether a session is sealed and finds its key, the client that reads a
// workspace's keys, `session_dek_get`, which hands every writer of a chat log the log together
// with its key, and the seal marker that keeps a sealed session sealed across restarts.
// Thread-safe: the keys re-read times are process-wide behind their own mutex, the keys a manager
// holds behind its `sealed_mu`; the marker is replaced atomically; the rest is pure or works on one
// call's values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "session/manager.hpp"

namespace tarn::session {

using SessionKey = std::array<uint8_t, 32>;

// The context a data key is sealed with under a workspace key, and the one of a direct grant to a
// device: each names its purpose, the scheme version and the session, so a sealed key copied to
// another session does not open.
std::string session_dek_context(std::string_view session_id);
std::string session_direct_context(std::string_view session_id);
// "chat-<id>", and the subject its entries are sealed under: "<workspace>/chat-<id>".
std::string chat_log_name(std::string_view session_id);
std::string chat_log_subject(std::string_view workspace, std::string_view session_id);

// The `e2ee` block of the current scheme: present only when `e2ee` is an object whose `v` is the
// integer 2. `epoch` is 0 when absent; `dek` only when a string; `to` only when an object (its
// string members, ordered by fingerprint).
struct E2eeBlock {
    uint64_t epoch = 0;
    std::optional<std::string> dek;
    std::optional<std::map<std::string, std::string>> to;
};
std::optional<E2eeBlock> e2ee_block_read(const Json& metadata);

// True when the metadata says the session is sealed under any scheme: an `e2ee` member that is not
// null, or an `e2eKeys` object with a string member (the previous scheme).
bool metadata_sealed(const Json& metadata);

enum class SessionKeyErrorKind {
    EmptyRoster = 1,
    NoSessionId = 2,
    NoDeviceGrant = 3,  // detail: the device fingerprint
    Message = 4,        // detail: shown unchanged
    Scheme = 5,         // detail: "v2", "v<missing>" or "the previous scheme"
    WorkspaceKey = 6,   // detail: the workspace-key text, shown unchanged
};

struct SessionKeyError {
    SessionKeyErrorKind kind;
    std::string detail;

    std::string message() const;
};

// Strict standard base64 with padding, or "not valid base64: <why>".
Result<Bytes> base64_decode_std(std::string_view text);

// The text of a workspace key that could not be taken from the keyring wrap at `epoch`.
std::string workspace_key_error_text(const WorkspaceKeyError& e, uint64_t epoch);

// Opens a data key sealed (standard base64) under the workspace key for that session. Errors:
// "malformed workspace key material: not valid base64: …", "malformed workspace key material:
// session DEK is not 32 bytes", "could not open the sealed session key: …".
Result<SessionKey> session_dek_open(const SessionKey& workspace_key, std::string_view session_id,
                                    std::string_view sealed);

// The key of a session from its metadata: none when the session is not sealed; else the data key
// from `dek` under the keyring's key of the block's epoch, failing that from this device's direct
// grant; else the error that says why (the scheme, or that this machine was never admitted, was
// left out of a rotation, or holds a key that does not open). `keyring` may be absent. The key is
// handed out held (see HeldKey), so each reader and log passes on a pointer, never the bytes.
std::expected<HeldKey, SessionKeyError> session_key_open(std::string_view workspace, std::string_view session_id,
                                                         const Json& metadata, const std::optional<E2eeBlock>& block,
                                                         const WorkspaceKeyring* keyring,
                                                         const DevicePrivateKey& device);

// The client context for reading a workspace's keys: the server base without a trailing "/", the
// token and the workspace. A token whose `workspace` claim names another workspace is refused.
Result<WorkspaceContext> workspace_client_for(std::string_view server, std::string_view token,
                                              std::string_view workspace);
// The same for the manager's workspace, with the credential the manager acts with now and its
// server base in HTTP form.
asio::awaitable<Result<WorkspaceContext>> workspace_keys_client(const SessionManager& m);

// The session's chat log with its data key (none for a plaintext session), for everyone who
// writes or reads that log. Only a failure to reach the state document or the log carries the
// prefix "could not reach the key material" (worth trying again); every other error is final.
// When this machine's keys do not open the session key, they are re-read once (at most once per
// 2 seconds for a workspace) in case the machine was admitted after they were last fetched. The
// key a sealed session's texts opened to is kept by the manager (OpenedSessionKey) and taken again
// while the document and keyring read at the open still hold the same texts for this device.
//
// A sealed session never comes back without a key, nor with another key than its own: the server
// could otherwise strip the block, or plant a grant that opens to a key it chose, and be handed
// the next entries in clear or under a key it knows. It is sealed when this machine holds a seal
// marker for it, when this daemon minted or opened its key, when its live row says so, or when its
// chat log's first rows are sealed. Its key is checked against the marker (or the key this daemon
// holds); without either, the key must open the log's first sealed rows, and the first key that
// passes is written to the marker and remembered for the manager's lifetime. A refusal is
// sealed_key_lost_text, logged once per session.
asio::awaitable<Result<SealedLog>> session_dek_get(ManagerHandle m, std::string session_id);
// The same on the session's state document as the caller read it a moment before (`metadata`),
// instead of reading it again. Only the members kSealMembers names are read from it.
inline constexpr std::array<std::string_view, 2> kSealMembers = {"e2ee", "e2eKeys"};
asio::awaitable<Result<SealedLog>> session_dek_get_read(ManagerHandle m, std::string session_id, Json metadata);
// For the rows an agent writes during a turn: the session's log with the key this daemon holds for
// it (minted, or opened and checked by an earlier session_dek_get; for a plaintext session, none
// once its log was checked), without reading the state document again: a sealed session's key
// never changes under this daemon, and the send that began the turn read the document a moment
// before. A session not known yet, one whose document was refused, or one deleted, gets
// session_dek_get.
asio::awaitable<Result<SealedLog>> session_dek_get_kept(ManagerHandle m, std::string session_id);

// Records the data key a creation minted for the session (none: created plaintext), replacing
// whatever an earlier creation of that id left, in memory and in the session's seal marker. From
// then on the session stays sealed under that key, across restarts too (see session_dek_get).
void session_dek_remember(SessionManager& m, const std::string& session_id, const std::optional<SessionKey>& key);
// "session <id>: the state document has lost its sealed key — refusing to store in clear"
std::string sealed_key_lost_text(std::string_view session_id);

// The seal marker: `<state dir>/sessions/<safe id>/seal-marker`, an owner-only file holding a hash
// of the session's data key (never the key), which outlives the daemon that wrote it. It is
// written at creation and at the first open of a key, always replaced atomically, and goes with
// the session's folder when the session is deleted.
std::filesystem::path seal_marker_path(const std::filesystem::path& state_dir, std::string_view session_id);

// Whether the session is sealed on this machine's evidence alone (the marker, a key this daemon
// holds, the live row, or sealed rows among the chat log's first rows), whatever its state
// document says now. Only reaching the chat log can fail ("could not reach the key material: …").
asio::awaitable<Result<bool>> session_sealed_here(ManagerHandle m, std::string session_id);

// Test hook: forgets every workspace's last re-read time.
void workspace_keys_reread_reset();

}  // namespace tarn::session
