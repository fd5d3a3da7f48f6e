#include "foundation/credentials/login.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/attachment.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/env/file.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/neighbours.hpp"
#include "foundation/store/lock.hpp"
#include "platform/filestamp.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> nonempty_str(const Json& j, std::string_view key) {
    auto v = json_str(j, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// A sibling of `guarded` named `.<name><suffix>`, "store" standing in for a missing name.
fs::path sibling(const fs::path& guarded, std::string_view suffix) {
    std::string name = guarded.filename().string();
    if (name.empty() || name == "." || name == "..") name = "store";
    return guarded.parent_path() / fmt::format(".{}{}", name, suffix);
}

}  // namespace

std::optional<Credentials> credentials_parse(std::string_view text) {
    auto j = json_parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    auto server = nonempty_str(*j, "server");
    auto token = nonempty_str(*j, "token");
    if (!server || !token) return std::nullopt;
    return Credentials{*server, *token, nonempty_str(*j, "refresh_token"), json_i64(*j, "access_exp"),
                       nonempty_str(*j, "device_id")};
}

Json credentials_json(const Credentials& c) {
    Json j = Json::object();
    j["server"] = c.server;
    j["token"] = c.token;
    if (c.refresh_token) j["refresh_token"] = *c.refresh_token;
    if (c.access_exp) j["access_exp"] = *c.access_exp;
    if (c.device_id) j["device_id"] = *c.device_id;
    return j;
}

std::string credentials_to_json(const Credentials& c) { return json_compact(credentials_json(c)); }

fs::path credentials_path(const fs::path& dir) { return dir / "credentials.json"; }

fs::path workspaces_dir() { return home_dir() / "workspaces"; }

namespace {

// A command asks for the same credential file several times (its workspace, its login, each
// request's credential); the text read last is handed out again while the file at the name is
// still the one read: same device, inode, size, change and modification times. A file changed
// so recently that its times may not yet tell two writes in a row apart is never kept: file times
// move in clock ticks (a few milliseconds), or in whole seconds on a file system that keeps no
// fraction. Any later change (the daemon's rotation renames a new file into place) then moves the
// change time past the one kept.
struct KeptFile {
    struct stat seen{};
    std::string text;
    // What one parser made of `text`, kept with it: a login asked for on every message is parsed
    // once, not once a message. Null with a parser: the text is unusable to it.
    CredentialFileParse parser = nullptr;
    std::shared_ptr<const void> parsed;
};
std::mutex g_kept_files_mu;
std::unordered_map<std::string, KeptFile> g_kept_files;  // by the path's text
constexpr int64_t kSettledNs = 100'000'000;
// Far above any login, workspace record, `.env` file or environment store.
constexpr size_t kCredentialFileMax = size_t(16) << 20;
constexpr int64_t kSettledWholeSecondsNs = 2'000'000'000;

int64_t stat_ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t realtime_now_ns() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return stat_ns(now);
}

// Whether file times seen after `before_ns` are old enough to tell any later change from them.
// The time is taken before the look: a write after it has later times than any that pass here,
// so only a file last changed well before the look is kept.
bool settled(int64_t mtime_ns, int64_t ctime_ns, int64_t before_ns) {
    const bool whole_seconds = mtime_ns % 1'000'000'000 == 0 && ctime_ns % 1'000'000'000 == 0;
    const int64_t bound = before_ns - (whole_seconds ? kSettledWholeSecondsNs : kSettledNs);
    return ctime_ns <= bound && mtime_ns <= bound;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           stat_ns(a.st_mtim) == stat_ns(b.st_mtim) && stat_ns(a.st_ctim) == stat_ns(b.st_ctim);
}

}  // namespace

std::optional<std::string> credential_file_read(const fs::path& path) {
    const int64_t before_ns = realtime_now_ns();
    struct stat seen{};
    const bool regular = ::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode);
    if (regular) {
        std::lock_guard lk(g_kept_files_mu);
        if (auto it = g_kept_files.find(path.native()); it != g_kept_files.end() && same_file(it->second.seen, seen))
            return it->second.text;
    }
    // A link planted at a credential's name must not make another file the credential, nor a FIFO
    // or a device there hang the reader or feed it without end.
    auto text = plat::read_untrusted_file(path, kCredentialFileMax);
    if (!text || !*text) return std::nullopt;
    // Looked at before the read: a file replaced in between is kept under the older look, which
    // the next look no longer matches.
    const bool keep = regular && settled(stat_ns(seen.st_mtim), stat_ns(seen.st_ctim), before_ns);
    std::lock_guard lk(g_kept_files_mu);
    if (keep)
        g_kept_files.insert_or_assign(path.native(), KeptFile{seen, **text});
    else
        g_kept_files.erase(path.native());
    return std::move(*text);
}

std::shared_ptr<const void> credential_file_parsed(const fs::path& path, CredentialFileParse parse) {
    struct stat seen{};
    if (::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode)) {
        std::lock_guard lk(g_kept_files_mu);
        if (auto it = g_kept_files.find(path.native());
            it != g_kept_files.end() && same_file(it->second.seen, seen)) {
            KeptFile& kept = it->second;
            if (kept.parser != parse) {
                kept.parsed = parse(kept.text);
                kept.parser = parse;
            }
            return kept.parsed;
        }
    }
    // Not kept (or no longer the file kept): read afresh, which keeps the text of a settled file for
    // the next use to parse once.
    auto text = credential_file_read(path);
    if (!text) return nullptr;
    return parse(*text);
}

std::optional<Credentials> attached_credentials_load(const fs::path& dir) {
    return credential_file_value<Credentials, &credentials_parse>(credentials_path(dir));
}

std::optional<Credentials> credentials_load() { return attached_credentials_load(home_dir()); }

Result<void> credentials_save(const Credentials& c) {
    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    std::string text = credentials_to_json(c);
    return plat::shared_file_update(credentials_path(*dir), [&](const auto&) { return text; });
}

bool credentials_due(const Credentials& c, int64_t now_secs) {
    if (!c.refresh_token || !c.access_exp) return false;
    int64_t horizon = 0;
    // A sum beyond the range lies past every expiry.
    if (__builtin_add_overflow(now_secs, kRefreshMarginSecs, &horizon)) return true;
    return horizon >= *c.access_exp;
}

fs::path credential_file_for(std::optional<std::string_view> workspace) {
    if (!workspace) return credentials_path(home_dir());
    auto path = attached_workspace_path(home_dir(), *workspace);
    return path ? *path : workspaces_dir();
}

fs::path credential_lock_path(const fs::path& guarded) { return sibling(guarded, ".lock"); }

fs::path rotation_marker_path(const fs::path& guarded) { return sibling(guarded, ".rotating"); }

fs::path env_file_path() { return home_dir() / ".env"; }

namespace {

// The lines of a text split at "\n", each without a trailing "\r"; the empty piece after a
// final line break is no line.
std::vector<std::string_view> env_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool env_line_sets(std::string_view line, std::string_view key) {
    std::string_view t = trim_start(line);
    return t.starts_with(key) && t.substr(key.size()).starts_with('=');
}

}  // namespace

fs::path env_file_lock_path() { return store_lock_path(env_file_path()); }

std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
    for (std::string_view line : env_lines(text)) {
        if (!env_line_sets(line, key)) continue;
        std::string_view t = trim_start(line);
        std::string_view value = trim(t.substr(key.size() + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

Result<void> env_file_update(std::string_view server, std::string_view token,
                             std::optional<std::string_view> workspace) {
    auto holds_break = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
    if (holds_break(server) || holds_break(token) || (workspace && holds_break(*workspace)))
        return fail("refusing to write a .env value that contains a line break");

    return env_file_rewrite([&](std::string_view old) {
        static constexpr std::string_view kManaged[] = {"VEXIL_TOKEN", "VEXIL_WORKSPACE", "VEXIL_SERVER_URL",
                                                        "TARNKIT_INSTANCE_URL", "VEXIL_MESH_SERVER_URL"};
        std::string out;
        for (std::string_view line : env_lines(old)) {
            if (std::ranges::any_of(kManaged, [&](std::string_view key) { return env_line_sets(line, key); }))
                continue;
            out += line;
            out += '\n';
        }
        std::optional<std::string> ws = workspace ? std::optional<std::string>(*workspace)
                                                  : env_file_value(old, "VEXIL_WORKSPACE");
        out += fmt::format("VEXIL_SERVER_URL={}\nVEXIL_TOKEN={}\n", server, token);
        if (ws) out += fmt::format("VEXIL_WORKSPACE={}\n", *ws);
        return out;
    });
}

namespace {

Error not_logged_in() { return Error("not logged in — run `tarn login` first"); }
Error not_attached(std::string_view workspace) {
    return Error(fmt::format("not attached to workspace '{0}' — run `tarn attach {0}`", workspace));
}

// The stored record at `file` (a login, or for a workspace its attachment record), unrefreshed.
std::optional<Credentials> credential_record_load(const fs::path& file, const std::optional<std::string>& workspace) {
    if (!workspace) return credential_file_value<Credentials, &credentials_parse>(file);
    auto record = credential_file_value<WorkspaceAttachment, &workspace_attachment_parse>(file);
    if (!record) return std::nullopt;
    return std::move(record->creds);
}

}  // namespace

asio::awaitable<Result<Credentials>> credentials_fresh() {
    auto creds = credentials_load();
    if (!creds) co_return fail(not_logged_in());
    co_return co_await credentials_refresh_if_due(std::move(*creds), std::nullopt);
}

asio::awaitable<Result<Credentials>> credentials_for_workspace(std::string workspace) {
    // The one record of that name, as the listing of every record would find it.
    if (auto path = attached_workspace_path(home_dir(), workspace)) {
        if (auto creds = credential_record_load(*path, workspace))
            co_return co_await credentials_refresh_if_due(std::move(*creds), std::move(workspace));
    }
    co_return fail(not_attached(workspace));
}

CredentialKeep::CredentialKeep(std::optional<std::string> workspace_, fs::path state_dir)
    : workspace(std::move(workspace_)) {
    if (!workspace) file = credentials_path(state_dir);
    else if (auto path = attached_workspace_path(state_dir, *workspace)) file = std::move(*path);
}

std::optional<Credentials> credential_keep_get(CredentialKeep& keep) {
    if (keep.file.empty()) return std::nullopt;
    const std::optional<plat::FileStamp> stamp = plat::file_stamp(keep.file.c_str());
    if (!stamp) return std::nullopt;
    std::lock_guard lk(keep.mu);
    if (!keep.kept || keep.kept->stamp != *stamp || credentials_due(keep.kept->creds, unix_now_secs()))
        return std::nullopt;
    return keep.kept->creds;
}

asio::awaitable<Result<Credentials>> credential_keep_read(CredentialKeep& keep) {
    if (keep.file.empty()) co_return fail(keep.workspace ? not_attached(*keep.workspace) : not_logged_in());
    // The time, then the stamp, then the read, as credential_file_read takes them: what is kept is
    // never older than the file its stamp stands for, and a file changed too recently for its times
    // to tell the next change is not kept.
    const int64_t before_ns = realtime_now_ns();
    const std::optional<plat::FileStamp> stamp = plat::file_stamp(keep.file.c_str());
    auto creds = credential_record_load(keep.file, keep.workspace);
    if (!creds) {
        std::lock_guard lk(keep.mu);
        keep.kept.reset();
        co_return fail(keep.workspace ? not_attached(*keep.workspace) : not_logged_in());
    }
    Result<Credentials> got = co_await credentials_refresh_if_due(std::move(*creds), keep.workspace);
    std::lock_guard lk(keep.mu);
    if (got && stamp && settled(stamp->mtime_ns, stamp->ctime_ns, before_ns))
        keep.kept = CredentialKeep::Kept{*stamp, *got};
    else
        keep.kept.reset();
    co_return got;
}

asio::awaitable<std::optional<std::string>> resolve_credentials(CredentialTarget target) {
    Result<Credentials> creds = fail("no credential");
    switch (target.kind) {
    case CredentialTarget::Kind::Anonymous: co_return std::nullopt;
    case CredentialTarget::Kind::Token: co_return std::move(target.text);
    case CredentialTarget::Kind::DefaultLogin: creds = co_await credentials_fresh(); break;
    case CredentialTarget::Kind::Workspace: creds = co_await credentials_for_workspace(std::move(target.text)); break;
    }
    if (!creds) co_return std::nullopt;
    co_return std::move(creds->token);
}

namespace {

std::atomic<uint64_t> g_lock_wait_ms{2000};
std::atomic<uint64_t> g_lock_wait_expired_ms{20000};
constexpr uint64_t kLockStaleMs = 20000;

// The stored credential of the target as it is now; the one in hand when nothing is stored.
Credentials credentials_reload(const std::optional<std::string>& workspace, const Credentials& in_hand) {
    if (!workspace) return credentials_load().value_or(in_hand);
    for (auto& served : served_workspaces(std::nullopt))
        if (served.name == *workspace) return std::move(served.creds);
    return in_hand;
}

struct ForkSignal {
    uint64_t count = 0;
    std::string warning;
};

struct Rotated {
    Credentials creds;
    std::optional<ForkSignal> fork;
};

Result<Rotated> rotated_from_reply(const Credentials& old, const Json& reply, int64_t rotation_time) {
    auto access = nonempty_str(reply, "access_token");
    if (!access) return fail("refresh response carried no access token");
    Rotated out;
    out.creds.server = old.server;
    out.creds.token = std::move(*access);
    out.creds.refresh_token = nonempty_str(reply, "refresh_token");
    if (!out.creds.refresh_token) out.creds.refresh_token = old.refresh_token;
    if (auto expires_in = json_i64(reply, "expires_in")) {
        int64_t exp = 0;
        // An expiry beyond the range is no expiry we could compare against.
        if (!__builtin_add_overflow(rotation_time, *expires_in, &exp)) out.creds.access_exp = exp;
    }
    out.creds.device_id = nonempty_str(reply, "device_id");
    if (!out.creds.device_id) out.creds.device_id = old.device_id;
    if (json_bool(reply, "refresh_forked") == true)
        out.fork = ForkSignal{
            json_u64(reply, "fork_count").value_or(0),
            json_str(reply, "warning").value_or(
                "a credential issued to this machine was never received, so its refresh chain has forked")};
    return out;
}

// A failed rotation while the credential `current` was stored: reported and counted; the stored
// credential comes back while its token still works.
Result<Credentials> refresh_failed(const Error& error, Credentials current, int64_t rotation_time) {
    const std::string& e = error.message;
    bool still_works = !current.access_exp || rotation_time < *current.access_exp;
    if (!still_works) {
        record_refusal(CredentialPlane::Refresh, fmt::format("expired and unrefreshable: {}", e), rotation_time);
        return failf("access token expired and could not be refreshed ({}) — run `tarn login` again", e);
    }
    std::string lower = to_lower_ascii(e);
    bool definitive = false;
    for (std::string_view word :
         {"invalid_grant", "invalid_token", "revoked", "invalid_client", "http 400", "http 401", "http 403"})
        if (lower.find(word) != std::string::npos) definitive = true;
    if (definitive) {
        record_refusal(CredentialPlane::Refresh, fmt::format("rejected: {}", e), rotation_time);
        incident_record("cred.refresh.rejected", IncidentSeverity::Broken,
                        fmt::format("[tarn] token refresh REJECTED ({}) — the server refused this credential; it is "
                                    "not a network blip. The refresh token has already been used or is no longer "
                                    "valid, so this machine is likely to be revoked entirely.",
                                    e));
        log_line("[tarn]   run `tarn login` on this machine NOW. Waiting to see whether it 'repeats' is how a "
                   "daemon ends up looping on `token has been revoked`.");
        return current;
    }
    RefreshHealth health = record_refusal(CredentialPlane::Refresh, e, rotation_time);
    if (health.consecutive_failures < 2) {
        log_line(fmt::format("[tarn] token refresh failed ({}); the current token still works for now — run `tarn "
                               "login` again if this repeats",
                               e));
    } else {
        std::string over;
        int64_t span_ms = 0;
        if (health.first_failure_at && *health.first_failure_at < rotation_time &&
            !__builtin_sub_overflow(rotation_time, *health.first_failure_at, &span_ms) &&
            !__builtin_mul_overflow(span_ms, int64_t(1000), &span_ms))
            over = fmt::format(" over the last {}", human_duration(uint64_t(span_ms)));
        log_line(fmt::format("[tarn] ⚠ token refresh has now failed {} times{} — IT HAS REPEATED. Latest: {}. This "
                               "machine will drop off the mesh when the access token expires, and nothing else will "
                               "warn you. Run `tarn login` on this machine now.",
                               health.consecutive_failures, over, e));
    }
    return current;
}

// POST {server}/auth/device/refresh with the refresh token and, when it can be had, this device's
// public key.
asio::awaitable<Result<Rotated>> rotate(Credentials current, int64_t rotation_time) {
    if (!current.refresh_token) co_return fail("credential does not rotate");
    Json body = Json::object();
    body["refresh_token"] = *current.refresh_token;
    if (auto device = device_identity_key()) body["device_pubkey"] = hex_lower(device->public_key);
    std::string server = current.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    auto reply = co_await json_request("POST", server + "/auth/device/refresh", std::nullopt, json_compact(body));
    if (!reply) co_return fail(Error(reply.error()));
    co_return rotated_from_reply(current, *reply, rotation_time);
}

}  // namespace

void credentials_refresh_lock_waits_set(uint64_t wait_ms, uint64_t expired_wait_ms) {
    g_lock_wait_ms = wait_ms;
    g_lock_wait_expired_ms = expired_wait_ms;
}

Result<void> credentials_store_refreshed(const std::optional<std::string>& workspace, const Credentials& creds) {
    if (workspace) {
        auto written = attachment_rewrite(home_dir(), *workspace, creds);
        if (!written) return fail(written.error());
        return {};
    }
    if (auto saved = credentials_save(creds); !saved) return saved;
    fs::path env = env_file_path();
    std::error_code ec;
    if (fs::exists(env, ec)) {
        if (auto updated = env_file_update(creds.server, creds.token, std::nullopt); !updated)
            log_line(fmt::format("[tarn] could not update {}: {}", env.string(), updated.error().message));
    }
    rescue_token_sync(home_dir(), creds, now_ms());
    return {};
}

asio::awaitable<Result<Credentials>> credentials_refresh(Credentials creds, std::optional<std::string> workspace,
                                                         bool force) {
    if (!force && !credentials_due(creds, unix_now_secs())) co_return creds;

    const fs::path guarded = credential_file_for(workspace ? std::optional<std::string_view>(*workspace)
                                                           : std::nullopt);
    const fs::path lock_path = credential_lock_path(guarded);
    const fs::path marker = rotation_marker_path(guarded);

    // The lock is held across the request and the save, so no two processes ever present the same
    // refresh token; a process that cannot get it re-reads what the holder stores.
    StoreLock lock;
    auto take_lock = [&](uint64_t wait_ms) -> asio::awaitable<Result<void>> {
        try {
            auto acquire = [&lock_path, wait_ms] { return store_lock_acquire(lock_path, wait_ms, kLockStaleMs); };
            lock = co_await run_blocking(std::move(acquire));
        } catch (const std::exception& e) {
            co_return failf("refresh lock: {}", e.what());
        }
        co_return Result<void>{};
    };
    if (auto taken = co_await take_lock(g_lock_wait_ms.load()); !taken) co_return fail(taken.error());
    if (!lock.held() && lock.timed_out()) {
        Credentials stored = credentials_reload(workspace, creds);
        // Another process is refreshing; while the stored token works it is the answer.
        if (!stored.access_exp || unix_now_secs() < *stored.access_exp) co_return stored;
        if (auto taken = co_await take_lock(g_lock_wait_expired_ms.load()); !taken) co_return fail(taken.error());
    }

    Credentials current = credentials_reload(workspace, creds);
    const int64_t rotation_time = unix_now_secs();
    if (!force && !credentials_due(current, rotation_time)) co_return current;
    // A holder that is still at work after both waits may be presenting this very refresh token:
    // presenting it alongside would get the machine unenrolled.
    if (!lock.held() && lock.timed_out())
        co_return fail("another process is still refreshing this credential; try again shortly");

    std::error_code ec;
    const bool interrupted_before = fs::exists(marker, ec);
    (void)plat::write_private_file(marker, "1");

    auto rotated = co_await rotate(current, rotation_time);
    if (!rotated) co_return refresh_failed(rotated.error(), std::move(current), rotation_time);

    if (auto stored = credentials_store_refreshed(workspace, rotated->creds); !stored) co_return fail(stored.error());
    fs::remove(marker, ec);

    const Credentials& fresh = rotated->creds;
    if (rotated->fork) {
        if (interrupted_before)
            log_line(fmt::format("[tarn] credential rotation resumed after an interrupted attempt — the server "
                                   "honoured the secret this machine still held. Nothing to do. ({})",
                                   rotated->fork->warning));
        else
            log_line(fmt::format(
                "[tarn] ANOTHER PROCESS IS PRESENTING THIS MACHINE'S CREDENTIAL. This home had no rotation in "
                "flight, yet the server reports that the credential it last issued here was never received — so "
                "something else rotated it. Find and stop the other presenter: a second daemon sharing this home, a "
                "copy of this `~/.tarn` on a CI runner, or a restored backup. Until it stops, this machine will be "
                "unenrolled as soon as the other party refreshes again, and `tarn login` will only buy one more "
                "cycle. (forks in a row: {}; server: {})",
                rotated->fork->count, rotated->fork->warning));
    }
    append_credential_log(home_dir(),
                          fmt::format("ROTATED access token (exp={}, {}s of life){}",
                                      fresh.access_exp ? std::to_string(*fresh.access_exp) : "unknown",
                                      fresh.access_exp ? *fresh.access_exp - rotation_time : 0,
                                      rotated->fork ? ", fork signal present" : ""));
    record_acceptance(CredentialPlane::Refresh, rotation_time);
    lock.release();
    co_return std::move(rotated->creds);
}

bool primary_agents_enabled() {
    auto v = env_var("TARN_NO_AGENTS");
    if (!v) return true;
    std::string_view t = trim(*v);
    return !(t == "1" || t == "true" || t == "yes");
}

std::string human_duration(uint64_t ms) {
    if (ms < 5'400'000) return fmt::format("{}m", ms / 60'000);
    if (ms < 172'800'000) return fmt::format("{}h", ms / 3'600'000);
    return fmt::format("{}d", ms / 86'400'000);
}

}  // namespace tarn
