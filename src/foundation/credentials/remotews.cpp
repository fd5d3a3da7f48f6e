/*
 * Turns the command line, the environment and the stored files into one workspace name and a
 * credential for it. remote_creds_and_ws drives the path: remote_workspace_and_source picks the
 * name and checks it, then credentials_fresh serves the login's own workspace and
 * remote_credential an attached one. Those steps read the stored state separately, so a login or
 * attachment can vanish between them and is tested again. host_workspace_credential works later
 * from the finished context.
 */
#include "foundation/credentials/remotews.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"

namespace tarn {

// The third word that does not begin with `-` ends the scan before a flag behind it is seen: `host
// ls -w ops` gives "ops", while `run box make -w ops` gives nothing.
std::optional<std::string> workspace_flag_in(std::span<const std::string> words) {
    int bare = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") break;
        for (std::string_view name : {"--workspace", "-w"}) {
            if (w == name) return i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
            // The `=` must follow the name directly, so `--workspaces=x` does not match. `-w=`
            // gives an empty string, not nothing; remote_workspace_and_source takes that as
            // absent.
            if (w.starts_with(name) && w.size() > name.size() && w[name.size()] == '=')
                return w.substr(name.size() + 1);
        }
        if (!w.starts_with("-") && ++bare == 3) break;
    }
    return std::nullopt;
}

namespace {

// This process's arguments after its own name, from the kernel's copy of them.
std::vector<std::string> own_arguments() {
    // The kernel ends each argument with a NUL byte, so an empty argument still comes out as a
    // word. If the file cannot be opened the text is empty, and so is the list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        words.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!words.empty()) words.erase(words.begin());
    return words;
}

std::optional<std::string> nonblank_env(const char* name) {
    auto v = env_var(name);
    if (!v) return std::nullopt;
    std::string_view t = trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<std::string> workspace_flag() {
    static std::once_flag once;
    static std::optional<std::string> value;
    // Concurrent first callers wait here for the one scan; after it the value is only read, so
    // copying it needs no lock.
    std::call_once(once, [] { value = workspace_flag_in(own_arguments()); });
    return value;
}

std::filesystem::path workspace_selection_path() { return home_dir() / "active-workspace"; }

std::optional<std::string> workspace_selection() {
    auto text = plat::read_private_file(workspace_selection_path());
    if (!text || !*text) return std::nullopt;
    std::string_view first = **text;
    first = first.substr(0, first.find('\n'));
    first = trim_unicode(first);
    if (first.empty()) return std::nullopt;
    return std::string(first);
}

std::optional<std::string> login_workspace() {
    if (auto ws = nonblank_env("VEXIL_WORKSPACE")) return ws;
    if (auto login = credentials_load()) return jwt_workspace_named(login->token);
    return std::nullopt;
}

Result<ServedWorkspace> served_workspace_named(std::optional<std::string_view> name) {
    const std::optional<std::string> hint = login_workspace();
    std::vector<ServedWorkspace> served = served_workspaces(hint);
    if (served.empty()) return fail("not attached to any workspace — run `tarn login` first");
    for (ServedWorkspace& w : served)
        if (name ? w.name == *name : w.primary) return std::move(w);
    std::string names;
    for (const ServedWorkspace& w : served) names += (names.empty() ? "" : ", ") + w.name;
    return failf("not attached to workspace '{0}' — attached to: {1}. Attach it with `tarn attach {0}`.",
                 name.value_or(""), names);
}

Credentials credentials_from_token(std::string server, std::string token) {
    Credentials c;
    c.server = std::move(server);
    c.token = std::move(token);
    return c;
}

asio::awaitable<Result<Credentials>> remote_credential(ServedWorkspace served) {
    if (served.primary) co_return co_await credentials_refresh_if_due(std::move(served.creds), std::nullopt);
    // The list may be old: a workspace detached since then must not be dialled with what is left.
    std::optional<ServedWorkspace> now;
    for (ServedWorkspace& w : served_workspaces(login_workspace()))
        if (w.name == served.name) now = std::move(w);
    if (!now) co_return failf("not attached to workspace '{0}' — run `tarn attach {0}`", served.name);
    // The entry may have become the primary one since the list was read; its refresh then belongs
    // to the default login.
    if (now->primary) co_return co_await credentials_refresh_if_due(std::move(now->creds), std::nullopt);
    // The credential is copied, not moved, as its server is still needed for the result.
    auto fresh = co_await credentials_refresh_if_due(now->creds, now->name);
    if (!fresh) co_return fail(fresh.error());
    // With no refresh token or expiry, credentials_due is false for this result, so a later
    // renewal has to come through this function again with the served entry.
    co_return credentials_from_token(now->creds.server, std::move(fresh->token));
}

Result<WorkspaceChoice> remote_workspace_and_source(std::optional<std::string> flag) {
    std::optional<std::string> chosen;
    WorkspaceSource source = WorkspaceSource::Flag;
    if (flag && !trim_unicode(*flag).empty()) chosen = std::string(trim_unicode(*flag));
    // The later rungs assign inside their conditions, so `source` changes only when that rung gave
    // the value, and a filled `chosen` skips the rungs after it.
    if (!chosen && (chosen = nonblank_env("TARNKIT_WORKSPACE"))) source = WorkspaceSource::Environment;
    if (!chosen && (chosen = workspace_selection())) source = WorkspaceSource::Selection;

    const std::optional<Credentials> login = credentials_load();
    const std::optional<std::string> login_ws = login_workspace();

    if (!chosen && (chosen = login_ws)) source = WorkspaceSource::Default;
    if (!chosen) {
        if (!login) return fail("not logged in — run `tarn login` first");
        return fail("no workspace (set VEXIL_WORKSPACE or re-login)");
    }
    std::vector<ServedWorkspace> served = served_workspaces(login_ws);
    // The login's own workspace passes without an entry in the served list. A stored login is
    // required as well, because VEXIL_WORKSPACE alone can set `login_ws`: with it at "ops" and no
    // login, "ops" must be served.
    if (!(login && login_ws == chosen)) {
        auto named = served_workspace_named(*chosen);
        if (!named) {
            if (source != WorkspaceSource::Selection) return fail(named.error());
            return fail(named.error().message + std::string(kSelectionNotServedHint));
        }
    }
    return WorkspaceChoice{std::move(*chosen), source, std::move(served)};
}

asio::awaitable<Result<RemoteWorkspace>> remote_creds_and_ws(std::optional<std::string> flag) {
    auto choice = remote_workspace_and_source(std::move(flag));
    if (!choice) co_return fail(choice.error());
    RemoteWorkspace place;
    place.workspace = std::move(choice->workspace);
    place.source = choice->source;
    place.served = std::move(choice->served);
    // Of two entries with the same name the primary one wins wherever it stands; otherwise the
    // first is kept.
    for (const ServedWorkspace& w : place.served)
        if (w.name == place.workspace && (!place.chosen || w.primary)) place.chosen = w;
    // The login's own workspace is reached with the stored login, attached or not.
    const bool own = credentials_load() && login_workspace() == place.workspace;
    // The choice was checked against an earlier reading of the files; a login removed since then
    // ends here. Past this line `chosen` is set whenever `own` is false, which the dereference
    // below relies on.
    if (!own && !place.chosen) co_return failf("not attached to workspace '{0}' — run `tarn attach {0}`", place.workspace);
    if (own) {
        auto creds = co_await credentials_fresh();
        if (!creds) co_return fail(creds.error());
        place.creds = std::move(*creds);
        co_return place;
    }
    auto creds = co_await remote_credential(*place.chosen);
    if (!creds) co_return fail(creds.error());
    place.creds = std::move(*creds);
    co_return place;
}

asio::awaitable<Result<Credentials>> host_workspace_credential(const RemoteContext& context,
                                                               std::string_view workspace) {
    if (workspace == context.workspace) co_return context.creds;
    for (const ServedWorkspace& w : context.served)
        if (w.name == workspace) co_return co_await remote_credential(w);
    // A workspace shared with this account but not served here: its hosts take the context's own.
    co_return context.creds;
}

asio::awaitable<Result<RemoteWorkspace>> cli_workspace_context() {
    co_return co_await remote_creds_and_ws(workspace_flag());
}

}  // namespace tarn
