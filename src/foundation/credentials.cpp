/*
 * Reads, writes and picks the login credentials kept as JSON under the home directory, and
 * maintains a few lines of the `.env` file beside them. A credential exists only when both its
 * server and its token are non-empty, so code that holds one need not check again. The coroutines
 * build on this: they find the stored credential for a target, then pass it through the expiry
 * check, which hands it back unchanged while it is not due. No state is kept between calls.
 */
#include "foundation/credentials.hpp"

#include <fstream>
#include <sstream>

#include "foundation/attachment.hpp"
#include "foundation/config.hpp"
#include "foundation/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// An empty string counts as absent, so `"token": ""` is rejected like a missing token and an empty
// `refresh_token` does not make a credential look renewable.
std::optional<std::string> nonempty_str(const Json& j, std::string_view key) {
    auto v = json_str(j, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// A sibling of `guarded` named `.<name><suffix>`, "store" standing in for a missing name.
fs::path sibling(const fs::path& guarded, std::string_view suffix) {
    // `/h/credentials.json` with `.lock` gives `/h/.credentials.json.lock`. A path ending in a
    // slash has no file name, so `/h/` gives `/h/.store.lock`.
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
    // Unset members are left out rather than written as null, so they are still unset when the
    // text is parsed again.
    if (c.refresh_token) j["refresh_token"] = *c.refresh_token;
    if (c.access_exp) j["access_exp"] = *c.access_exp;
    if (c.device_id) j["device_id"] = *c.device_id;
    return j;
}

std::string credentials_to_json(const Credentials& c) { return json_compact(credentials_json(c)); }

fs::path credentials_path(const fs::path& dir) { return dir / "credentials.json"; }

fs::path workspaces_dir() { return home_dir() / "workspaces"; }

// A file that cannot be opened gives nothing, while an empty one gives an empty string: inserting
// no characters marks `ss` as failed, not `in`.
std::optional<std::string> credential_file_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// A missing, malformed or incomplete file gives the same answer, which credentials_fresh reports
// as not being logged in.
std::optional<Credentials> attached_credentials_load(const fs::path& dir) {
    auto text = credential_file_read(credentials_path(dir));
    if (!text) return std::nullopt;
    return credentials_parse(*text);
}

std::optional<Credentials> credentials_load() { return attached_credentials_load(home_dir()); }

Result<void> credentials_save(const Credentials& c) {
    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    return plat::write_private_file_atomic(credentials_path(*dir), credentials_to_json(c));
}

// Without a refresh token there is nothing to renew with, and without an expiry nothing to
// compare, so neither case is ever due.
bool credentials_due(const Credentials& c, int64_t now_secs) {
    if (!c.refresh_token || !c.access_exp) return false;
    int64_t horizon = 0;
    // A sum beyond the range lies past every expiry.
    if (__builtin_add_overflow(now_secs, kRefreshMarginSecs, &horizon)) return true;
    // The boundary counts as due. Were the margin 60 and the expiry 1000, the credential would be
    // due from 940 on, but not at 939.
    return horizon >= *c.access_exp;
}

// When no path can be formed for the workspace name, the result is the workspaces directory
// itself, not a file in it.
fs::path credential_file_for(std::optional<std::string_view> workspace) {
    if (!workspace) return credentials_path(home_dir());
    auto path = attached_workspace_path(home_dir(), *workspace);
    return path ? *path : workspaces_dir();
}

fs::path credential_lock_path(const fs::path& guarded) { return sibling(guarded, ".lock"); }

fs::path rotation_marker_path(const fs::path& guarded) { return sibling(guarded, ".rotating"); }

fs::path env_file_path() { return home_dir() / ".env"; }

Result<void> env_file_update(std::string_view server, std::string_view token,
                             std::optional<std::string_view> workspace) {
    // The length is given because a view made from the bare literal would end at its NUL, and NUL
    // would then not be searched for. A line break inside a value would start a new line and so
    // could set another variable.
    auto holds_break = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
    if (holds_break(server) || holds_break(token) || (workspace && holds_break(*workspace)))
        return fail("refusing to write a .env value that contains a line break");

    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    fs::path path = *dir / ".env";

    std::string old;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // Never rewrite a file whose other lines could not be read: they would be lost.
        auto text = credential_file_read(path);
        if (!text) return failf("cannot read {}", path.string());
        old = std::move(*text);
    }

    struct Managed {
        std::string_view key;
        std::optional<std::string> value;  // nothing: leave its lines alone
        bool written = false;
    };
    Managed managed[] = {
        {"VEXIL_SERVER_URL", std::string(server)},
        {"VEXIL_TOKEN", std::string(token)},
        {"VEXIL_WORKSPACE", workspace ? std::optional<std::string>(std::string(*workspace)) : std::nullopt},
    };

    std::string out;
    std::vector<std::string> lines = split(old, '\n');
    // Each line gets its line feed back below, so an empty last piece is dropped; kept, it would
    // add a blank line at every update.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const std::string& line : lines) {
        std::string_view t = trim(line);
        size_t eq = t.find('=');
        Managed* m = nullptr;
        // ` VEXIL_TOKEN = x` is recognised despite its spaces, while `#VEXIL_TOKEN=x` is a comment
        // and stays.
        if (!t.starts_with('#') && eq != std::string_view::npos) {
            std::string_view key = trim(t.substr(0, eq));
            for (auto& candidate : managed)
                if (candidate.value && candidate.key == key) m = &candidate;
        }
        if (!m) {
            // The untrimmed line is copied, so the indentation and spacing of other entries
            // survive.
            out += line;
            out += '\n';
        } else if (!m->written) {
            // The first line of a key takes the new value in place. Later lines of the same key
            // match neither branch and are dropped, leaving one definition.
            out += fmt::format("{}={}\n", m->key, *m->value);
            m->written = true;
        }
    }
    // Keys the old text did not have go at the end; for a new file that is all of them.
    for (auto& m : managed)
        if (m.value && !m.written) out += fmt::format("{}={}\n", m.key, *m.value);
    return plat::write_private_file_atomic(path, out);
}

asio::awaitable<Result<Credentials>> credentials_fresh() {
    auto creds = credentials_load();
    if (!creds) co_return fail("not logged in — run `tarn login` first");
    co_return co_await credentials_refresh_if_due(std::move(*creds), std::nullopt);
}

asio::awaitable<Result<Credentials>> credentials_for_workspace(std::string workspace) {
    for (auto& served : served_workspaces(std::nullopt)) {
        // The moves happen only on the way out, so the message after the loop still has the name.
        if (served.name == workspace)
            co_return co_await credentials_refresh_if_due(std::move(served.creds), std::move(workspace));
    }
    co_return failf("not attached to workspace '{0}' — run `tarn attach {0}`", workspace);
}

// Failures of lookup or renewal come back as nothing, the same as an anonymous target. An explicit
// token is handed on unexamined.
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

asio::awaitable<Result<Credentials>> credentials_refresh(Credentials creds, std::optional<std::string> workspace,
                                                         bool force) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (!force && !credentials_due(creds, int64_t(now.count()))) co_return creds;
    // The rotation speaks to the server's refresh endpoint through the HTTP client, which this
    // build does not have yet.
    co_return fail("credential refresh is not available yet");
}

// Only the exact words `1`, `true` and `yes` switch agents off; `TRUE`, `0` or an empty value
// leaves them on.
bool primary_agents_enabled() {
    auto v = env_var("TARN_NO_AGENTS");
    if (!v) return true;
    std::string_view t = trim(*v);
    return !(t == "1" || t == "true" || t == "yes");
}

}  // namespace tarn
