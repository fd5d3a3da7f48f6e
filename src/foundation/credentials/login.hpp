// The stored login of this computer: `credentials.json` in the state directory (the default
// login), its reading and writing, the `.env` credential lines, which credential a request
// carries, and the due test of a refresh. Attached workspaces are in attachment.hpp.
// Files are replaced atomically (temporary file, flush, rename, owner-only), so a crash never
// leaves a torn credential or loses a just-rotated refresh token. Thread-safe; processes that
// refresh the same credential serialise through the refresh lock (credential_lock_path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/filestamp.hpp"

namespace tarn {

// The server a login talks to when neither the words nor VEXIL_MESH_SERVER_URL name one; the
// default release catalog is served there too.
inline constexpr std::string_view kDefaultServerUrl = "https://vexil.dev";

// One stored login of a workspace.
struct Credentials {
    std::string server;  // base URL of the vexil server; non-empty
    std::string token;   // the access token (bearer); non-empty
    std::optional<std::string> refresh_token;
    std::optional<int64_t> access_exp;  // Unix seconds
    std::optional<std::string> device_id;

    bool operator==(const Credentials&) const = default;
};

// Which credential a request carries.
struct CredentialTarget {
    enum class Kind { Anonymous, Token, DefaultLogin, Workspace };
    Kind kind = Kind::Anonymous;
    std::string text;  // the bearer token (Token) or the workspace name (Workspace)

    static CredentialTarget anonymous() { return {Kind::Anonymous, {}}; }
    static CredentialTarget bearer(std::string token) { return {Kind::Token, std::move(token)}; }
    static CredentialTarget default_login() { return {Kind::DefaultLogin, {}}; }
    static CredentialTarget workspace(std::string name) { return {Kind::Workspace, std::move(name)}; }
};

// Reads a credential file's text leniently: unknown members ignored; `server` and `token` must be
// non-empty strings; optional texts count only when non-empty strings; `access_exp` only when an
// integer that fits 64 signed bits. Nothing when unusable.
std::optional<Credentials> credentials_parse(std::string_view text);
// The members in file order: server, token, then refresh_token, access_exp, device_id when present.
Json credentials_json(const Credentials& c);
// credentials_json as one line of compact JSON, no trailing newline.
std::string credentials_to_json(const Credentials& c);

// `<dir>/credentials.json`.
std::filesystem::path credentials_path(const std::filesystem::path& dir);
// `<state dir>/workspaces`.
std::filesystem::path workspaces_dir();
// The whole text of a credential, record or `.env` file, read without following a link at its name
// and without blocking on what is not a file; nothing when absent, unreadable, a link, not a regular
// file or past 16 MiB. A file still the one read last time (by its device, inode, size and times)
// gives that text again without a read, when its times were settled as it was read: 100 ms
// before the look, or two seconds on a file system that keeps whole seconds.
std::optional<std::string> credential_file_read(const std::filesystem::path& path);
// What `parse` makes of a credential file's text (read as credential_file_read reads it), null when
// the file cannot be read or `parse` finds the text unusable. While the file is still the one whose
// text is kept, the value made from that text is handed out again: one `lstat` a use.
using CredentialFileParse = std::shared_ptr<const void> (*)(std::string_view text);
std::shared_ptr<const void> credential_file_parsed(const std::filesystem::path& path, CredentialFileParse parse);
// credential_file_parsed for a parser answering std::optional<T>: a copy of the value kept.
template <class T, std::optional<T> (*Parse)(std::string_view)>
std::optional<T> credential_file_value(const std::filesystem::path& path) {
    auto parsed = credential_file_parsed(path, [](std::string_view text) -> std::shared_ptr<const void> {
        auto value = Parse(text);
        if (!value) return nullptr;
        return std::make_shared<const T>(std::move(*value));
    });
    if (!parsed) return std::nullopt;
    return *static_cast<const T*>(parsed.get());
}
// The default login, or nothing when `credentials.json` is absent or unusable. No refresh.
std::optional<Credentials> credentials_load();
// The same reading of `<dir>/credentials.json` for any directory.
std::optional<Credentials> attached_credentials_load(const std::filesystem::path& dir);
// Creates the state directory when missing and replaces `credentials.json` atomically, 0600.
Result<void> credentials_save(const Credentials& c);

// Seconds of validity below which a credential is refreshed.
inline constexpr int64_t kRefreshMarginSecs = 300;
// Due for refresh: it has a refresh token and an expiry, and now + 300 >= expiry.
bool credentials_due(const Credentials& c, int64_t now_secs);

// The file guarding a refresh of the target's credential: `credentials.json` for the default login
// (no workspace), `workspaces/<ws>.json` for an attached workspace, and the `workspaces` directory
// itself for a workspace name that is not a usable id.
std::filesystem::path credential_file_for(std::optional<std::string_view> workspace);
// The refresh lock `.<name>.lock` and the rotation marker `.<name>.rotating` beside that file.
std::filesystem::path credential_lock_path(const std::filesystem::path& guarded);
std::filesystem::path rotation_marker_path(const std::filesystem::path& guarded);

// `<state dir>/.env`; nothing is created.
std::filesystem::path env_file_path();
// Rewrites `.env`: every line that starts, after leading blanks, with one of VEXIL_TOKEN=,
// VEXIL_WORKSPACE=, VEXIL_SERVER_URL=, TARNKIT_INSTANCE_URL= or VEXIL_MESH_SERVER_URL= is dropped,
// the other lines are kept in order, and VEXIL_SERVER_URL, VEXIL_TOKEN and, when known,
// VEXIL_WORKSPACE are appended (without a workspace the file's previous VEXIL_WORKSPACE value is
// kept). Every writer of `.env` holds its lock file (env_file_lock_path) around the read and the
// write, so concurrent rewrites never lose each other's lines. Creates the state directory when
// missing; the file is replaced atomically, 0600. A value holding a line break is refused: it
// would write lines of its own into the file. An existing file that cannot be read is refused too,
// since its other lines would be lost.
Result<void> env_file_update(std::string_view server, std::string_view token,
                             std::optional<std::string_view> workspace);
// The lock file beside `.env`.
std::filesystem::path env_file_lock_path();
// The value of the first line of `.env` text whose text after leading blanks starts with
// "<key>=", trimmed; nothing when there is none or it is empty.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);

// The default login, refreshed first when due; "not logged in — run `tarn login` first" without
// one.
asio::awaitable<Result<Credentials>> credentials_fresh();
// The credential of an attached workspace (not the default login), refreshed first when due.
asio::awaitable<Result<Credentials>> credentials_for_workspace(std::string workspace);
// What a reader that asks for one credential again and again keeps between its uses (a session
// manager asks on every send, console request and state write): the file the credential is read
// from, fixed when the keep is made from a state directory, and the record last given with the
// stamp that file had when it was read.
struct CredentialKeep {
    // The default login with no workspace, else that attached workspace's record. A workspace name
    // that is no usable id leaves `file` empty.
    CredentialKeep(std::optional<std::string> workspace, std::filesystem::path state_dir);
    const std::optional<std::string> workspace;
    std::filesystem::path file;
    struct Kept {
        plat::FileStamp stamp;
        Credentials creds;
    };
    std::mutex mu;
    std::optional<Kept> kept;
};
// The record kept, with one look at the file (no link followed): given while the file is still
// the one it was read from (device, inode, size, modification and change times) and it is not
// due for refresh; nothing otherwise. A logout, a new login or a rotation is seen at the next use.
std::optional<Credentials> credential_keep_get(CredentialKeep& keep);
// The credential read from the keep's file as credentials_fresh (or credentials_for_workspace)
// reads it, refreshed first when due, with the same errors; kept for credential_keep_get unless
// the file was changed too recently for its times to tell the next change (the settle rule of
// credential_file_read).
asio::awaitable<Result<Credentials>> credential_keep_read(CredentialKeep& keep);

// The bearer token a request to the target carries; nothing for Anonymous and whenever the
// credential cannot be had (callers print their own message).
asio::awaitable<std::optional<std::string>> resolve_credentials(CredentialTarget target);

// Refreshes the credential in hand for the target (nothing: the default login; else a workspace
// name) when it is due, or always with `force`. Returns the refreshed, re-read or given credential.
// Refreshes of one credential are serialised across processes by its refresh lock, held across the
// request and the save; a refusal while the stored token still works is printed and recorded, and
// that stored credential comes back; only an expired, unrefreshable token is an error.
asio::awaitable<Result<Credentials>> credentials_refresh(Credentials creds, std::optional<std::string> workspace,
                                                         bool force);
inline asio::awaitable<Result<Credentials>> credentials_refresh_if_due(Credentials creds,
                                                                       std::optional<std::string> workspace) {
    return credentials_refresh(std::move(creds), std::move(workspace), false);
}

// Stores a rotated credential: the attached workspace's record, or for the default login
// `credentials.json`, then the `.env` credential lines when `.env` exists (a failure there is
// printed and changes nothing else), then the rescue companion's copy of the token.
Result<void> credentials_store_refreshed(const std::optional<std::string>& workspace, const Credentials& creds);

// Test hook: the waits for the refresh lock (2,000 ms, and 20,000 ms more once the stored token
// has expired).
void credentials_refresh_lock_waits_set(uint64_t wait_ms, uint64_t expired_wait_ms);

// Milliseconds as one whole unit, truncated and without a blank before it: minutes under 90
// minutes, hours under 48 hours, else days ("89m", "1h", "47h", "2d"). The refresh-failure line,
// the status report and the manage reports all show ages this way.
std::string human_duration(uint64_t ms);

// False when TARN_NO_AGENTS, trimmed, is "1", "true" or "yes".
bool primary_agents_enabled();

}  // namespace tarn
