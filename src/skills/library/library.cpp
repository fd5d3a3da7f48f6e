/*
 * Reads a remote skill library over HTTP, installs a skill from it into the local skills
 * directory, and publishes a local skill folder back to it. The server, workspace and collection
 * are worked out anew for each call from the environment, the stored login or a default, and give
 * the base address of the requests. An install gathers the skill in a temporary folder beside the
 * skills directory and then trades it with the installed copy, so a failed download leaves that
 * copy as it was. A publish stages an artifact, uploads, removes retired files, commits, and reads
 * the result back. The set of names being installed is the mutable state that calls share.
 */
#include "skills/library/library.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"
#include "skills/skills.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// A variable holding nothing but blanks counts as unset, so callers fall through to their next
// source. The value comes back trimmed: "  ws-a " gives "ws-a".
std::optional<std::string> env_not_blank(const char* name) {
    auto value = env_var(name);
    if (!value || trim(*value).empty()) return std::nullopt;
    return std::string(trim(*value));
}

// Callers append "/..." to the result, so a slash left at the end would double. Each one at the
// end goes, not just the last: "host//" becomes "host", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) text.pop_back();
    return text;
}

// The stored login's token, fetched anew for every request so a refresh during a long install is
// picked up; reads of the library go out without one when there is no login.
asio::awaitable<std::optional<std::string>> library_token() {
    auto creds = co_await credentials_fresh();
    if (!creds || creds->token.empty()) co_return std::nullopt;
    co_return creds->token;
}

// The status is recognised from the message text, so this depends on the message carrying the
// number. The list turns a match into an empty result, the install into "not found in the
// library".
bool names_404(const RequestError& e) { return e.message.find("404") != std::string::npos; }

// A raw exchange bounded by the request time limit, as the JSON requests are. The URL stays out of
// the message: a presigned storage address is itself a credential.
asio::awaitable<Result<HttpResponse>> bounded_exchange(std::string method, std::string url,
                                                       std::optional<std::string> token,
                                                       std::optional<std::string> body,
                                                       std::optional<std::string> content_type) {
    // Read once, so the limit applied and the limit named in the message are the same number.
    const uint64_t secs = request_timeout_secs();
    auto exchange =
        http_exchange(std::move(method), std::move(url), std::move(token), std::move(body), std::move(content_type));
    auto timed = request_timeout_new(secs, std::move(exchange));
    auto got = co_await request_timeout_poll(std::move(timed));
    if (!got) co_return failf("no reply within {}s (client deadline)", secs);
    co_return std::move(*got);
}

std::string lower(std::string_view text) { return to_lower_ascii(text); }

// Null when `j` is no object or lacks the key. A key that is present with a JSON null still gives
// a pointer, so callers check the type themselves. The pointer leads into `j` and is good only
// while `j` lives unchanged.
const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    return it == j.end() ? nullptr : &*it;
}

// Each "/"-separated segment percent-encoded: a name holding a space, "%", "?" or "#" must reach
// the file it names, not cut the URL short.
std::string encoded_file_path(std::string_view path) {
    // The slashes between segments stay as they are, since they separate folders in the address:
    // "my docs/a?.md" becomes "my%20docs/a%3F.md".
    std::string out;
    for (const auto& segment : split(path, '/')) {
        if (!out.empty()) out += '/';
        out += url_encode_component(segment);
    }
    return out;
}

// Takes either a bare array or an object with a "files" array, and passes over entries without a
// usable "path". A reply of neither shape gives an empty list, which the install reports as a
// skill without files and the publish takes as nothing to retire.
std::vector<std::string> listed_paths(const Json& reply) {
    const Json* files = reply.is_array() ? &reply : json_arr(reply, "files");
    std::vector<std::string> out;
    if (!files) return out;
    for (const Json& entry : *files)
        if (auto path = json_str(entry, "path"); path && !path->empty()) out.push_back(*path);
    return out;
}

// Removes a directory tree this installation made itself; failures are left for the next attempt.
void remove_tree(const fs::path& dir) {
    // The error_code form keeps a failed delete from throwing through the caller. A link met in
    // the tree is removed itself, not what it points to.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// One GET whose body goes to `sink` as it arrives, under the request time limit and the bound of a
// skill's file: a library that announces or sends more is refused at the bound, never held in
// memory or written to disk without end.
asio::awaitable<Result<HttpResponse>> bounded_download(std::string url, std::optional<std::string> token,
                                                       BodySink sink) {
    const uint64_t secs = request_timeout_secs();
    auto exchange = send_request_streamed("GET", std::move(url), {}, std::move(token), kSkillFileMax, std::move(sink));
    auto timed = request_timeout_new(secs, std::move(exchange));
    auto got = co_await request_timeout_poll(std::move(timed));
    if (!got) co_return failf("no reply within {}s (client deadline)", secs);
    co_return std::move(*got);
}

// Downloads one listed file into `dir`, following at most one redirect (to presigned storage,
// which must not see the bearer). The bytes of a good answer stream into the file as they come;
// the answer of a redirect or a bad status is read (under the same bound) and dropped. A failure
// leaves the part written, which the caller removes with the whole fresh folder.
asio::awaitable<Result<void>> download_into(const std::string& base, const std::string& name, const std::string& path,
                                            const fs::path& dir) {
    // The path is the library's text, so it is checked before it is joined or any folder is made.
    // Joining alone would not hold it in: "../x" climbs out of `dir`, and an absolute path
    // replaces `dir` altogether.
    if (!skill_path_inside(path)) co_return fail("path outside skill directory (blocked)");
    const fs::path dest = dir / path;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) co_return failf("could not create {}: {}", dest.parent_path().string(), ec.message());
    // Opened by the sink at the first piece of a good answer, not here, so the body of a redirect
    // or an error makes no file and one sink can serve both requests. Still -1 at the end, it
    // tells that no such piece came.
    int fd = -1;
    auto sink = [&fd, &dest](uint16_t status, std::string_view piece) -> Result<void> {
        // Answering success lets the exchange run to its end, so the status is judged below, where
        // the redirect is followed or the failure is worded.
        if (status < 200 || status > 299) return {};
        if (fd < 0) {
            auto made = plat::create_private_file(dest);
            if (!made) return fail(made.error());
            fd = *made;
        }
        // A write may take fewer bytes than it was given: of a piece of 8192, a return of 5000
        // leaves 3192 for the next turn. An interrupted call wrote nothing and is repeated with
        // the same piece.
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Error::from_errno().context(dest.string()));
            piece.remove_prefix(size_t(n));
        }
        return {};
    };
    // Holds a reference to `fd`, not its value, because the file is opened later, inside the sink.
    // It closes the descriptor on whichever return is taken, including those after a failed second
    // request.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    auto token = co_await library_token();
    const std::string url = fmt::format("{}/{}/files/{}", base, url_encode_component(name), encoded_file_path(path));
    auto reply = co_await bounded_download(url, std::move(token), sink);
    if (!reply) co_return fail(reply.error());
    // The second request goes out without a token, and its answer is not examined for another
    // redirect: a second 3xx, like a first one without a location, fails at the status check
    // below. Header names are compared in lower case.
    if (reply->status >= 300 && reply->status <= 399) {
        std::optional<std::string> location;
        for (const auto& [k, v] : reply->headers)
            if (k == "location" && !v.empty()) location = v;
        if (location) {
            reply = co_await bounded_download(*location, std::nullopt, sink);
            if (!reply) co_return fail(reply.error());
        }
    }
    if (reply->status < 200 || reply->status > 299)
        co_return failf("Download failed for {}: {}", path, reply->status);
    // An empty file sends no piece, and is still a file of the skill.
    if (fd < 0) co_return plat::write_private_file(dest, "");
    co_return Result<void>{};
}

// The names being installed by this process. The temporary directory is named by the skill and
// the process, so two installs of one skill at once (two machine calls to the daemon) would share
// it; the second is refused instead.
struct InstallClaim {
    // The mutex and the set are built on first use and shared by the whole process. The lock
    // covers just the insert or the erase; it is not held while an install waits on the network,
    // so installs of different skills run side by side.
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& names() {
        static std::set<std::string> n;
        return n;
    }
    std::string name;
    // False when another claim already has the name. The destructor must then leave the set alone,
    // or the refused install would release the name under the one still running.
    bool held = false;
    explicit InstallClaim(std::string n) : name(std::move(n)) {
        std::lock_guard lock(mu());
        // `second` is false when the name was already in the set, which is how the later of two
        // installs learns that it lost.
        held = names().insert(name).second;
    }
    ~InstallClaim() {
        if (!held) return;
        std::lock_guard lock(mu());
        names().erase(name);
    }
    // A copy would carry `held` along and erase the name when the first of the two died, while the
    // other still counted on it.
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
};

// The full name is the prefix, the skill, a dash and the process id; the sweep takes it apart
// again in that form, so the two must change together.
constexpr std::string_view kFreshPrefix = ".tarn-skill-tmp-";
// Marks a folder holding a copy the user had installed, which the sweep tries to put back before
// it thinks of deleting it.
constexpr std::string_view kAsidePrefix = ".tarn-skill-old-";
// The sweep cuts the prefix off by one length, whichever of the two it found.
static_assert(kFreshPrefix.size() == kAsidePrefix.size());

// Puts the finished download in place of `target` in one step: the two trees trade names, so the
// name holds the earlier copy or the new one whatever kills this process, never neither. The
// earlier copy, now under the temporary name, goes afterwards.
Result<void> swap_in(const fs::path& fresh, const fs::path& target) {
    // The exchange needs both names to exist on one file system. After it, `fresh` names the
    // earlier copy, so removing `fresh` deletes the old tree and not the download.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        remove_tree(fresh);
        return {};
    }
    // A missing name is the ordinary case of a first install; another error ends here with neither
    // tree moved. The plain rename that follows refuses to replace, so something that took the
    // name since the exchange was tried is not overwritten.
    if (errno != ENOENT) return failf("could not move the new copy into place: {}", std::strerror(errno));
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return failf("could not move the new copy into place: {}", std::strerror(errno));
    return {};
}

// Signal 0 delivers nothing and just tests whether the process exists; EPERM means it does, under
// another user. A number since reused by an unrelated process also reads as alive, so a leftover
// may have to wait for a later sweep.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Works on entries of `home` whose names have the form the installs give them and whose process is
// gone; anything else is passed over. Errors are not reported: the sweep is a side job of an
// install, which goes on whatever happens here.
void install_leftovers_sweep(const fs::path& home, const fs::path& skills_dir) {
    std::error_code ec;
    // The names are gathered before anything is renamed or deleted, since changing a directory
    // while iterating over it leaves open which entries are still seen.
    std::vector<fs::path> found;
    for (fs::directory_iterator it(home, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        found.push_back(it->path());
    for (const fs::path& leftover : found) {
        const std::string name = leftover.filename().string();
        const bool aside = name.starts_with(kAsidePrefix);
        if (!aside && !name.starts_with(kFreshPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(kFreshPrefix.size());
        // The last dash is the one before the process id, as skill names hold dashes too. For
        // ".tarn-skill-tmp-my-skill-4711" the rest is "my-skill-4711", the last dash is at 8, and
        // the parts are "my-skill" and 4711. A dash at 0 would mean an empty skill name.
        const size_t dash = rest.rfind('-');
        if (dash == std::string_view::npos || dash == 0) continue;
        pid_t pid = 0;
        const std::string_view digits = rest.substr(dash + 1);
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The digits must be used up whole: "47x" stops early, an empty text or a number too large
        // for pid_t gives an error, and each is skipped. Zero is refused because kill would take
        // it as this process's own group.
        if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
        // A folder with this process's id may belong to an install of another skill running right
        // now. A stale one of the same skill is removed by the install itself.
        if (pid == ::getpid() || process_alive(pid)) continue;
        // An install that moved the user's copy aside and died before the new one went in: the
        // copy goes back under its own name, unless that name holds a skill again.
        const std::string skill(rest.substr(0, dash));
        const fs::path target = skills_dir / skill;
        // "." and ".." would make the target the skills directory or its parent. These names, and
        // links, are not put back but fall through to the removal.
        if (aside && skill != "." && skill != ".." && !fs::is_symlink(fs::symlink_status(leftover, ec))) {
            fs::create_directories(skills_dir, ec);
            if (::renameat2(AT_FDCWD, leftover.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) continue;
        }
        remove_tree(leftover);
    }
}

namespace {

}  // namespace

// A setting made for the library wins over the login's server, and the login wins over the general
// variable, which therefore matters only without a stored server. Sources are tried in turn, and
// an empty one passes to the next.
Result<std::string> skills_server_url() {
    if (auto server = env_not_blank("VEXIL_SKILLS_SERVER")) return without_trailing_slashes(*server);
    if (auto creds = credentials_load(); creds && !creds->server.empty())
        return without_trailing_slashes(creds->server);
    if (auto server = env_not_blank("VEXIL_SERVER_URL")) return without_trailing_slashes(*server);
    return fail("Cannot determine the skill library server. Run `tarn login` or set VEXIL_SKILLS_SERVER.");
}

// Uses the same blank test as skills_workspace, so the answer agrees with whether that function
// takes the variable or the default.
bool skills_workspace_from_env() { return env_not_blank("VEXIL_SKILLS_WORKSPACE").has_value(); }

Result<std::string> skills_workspace() {
    // The environment wins over the built-in default, which may be blank; then the call fails
    // here, before a request is made.
    const std::string ws = env_not_blank("VEXIL_SKILLS_WORKSPACE").value_or(std::string(trim(kDefaultLibraryWorkspace)));
    if (ws.empty())
        return fail(
            "The skill library has no workspace configured, so there is nothing to read.\n\nThis is deliberate: the "
            "library's workspace id is deployment state, not something this binary can know. A workspace id always "
            "carries a random suffix (ws-<slug>-<rand>), so no hardcoded guess can be right — and a wrong one does "
            "not error, it returns an empty list that reads as \"no skills published yet\".\n\nTo set it up (the "
            "create step needs a SESSION token, not an agent token):\n  tarn workspace create tarnkit-library\nthen "
            "set VEXIL_SKILLS_WORKSPACE to the ws-<id> it prints.");
    // Just the prefix is looked at: "ws-x" passes whether or not such a workspace exists.
    if (!ws.starts_with("ws-"))
        return failf("\"{}\" cannot be a workspace: a workspace subdomain must start with \"{}\" "
                     "(server.ts#routeContext). \"tarnkit\" in particular is the web app's OWN host and owns no "
                     "workspace data plane, so calls to it are answered by the app — a GET returns the SPA's HTML "
                     "with status 200, which looks like success. Set VEXIL_SKILLS_WORKSPACE to a real ws-<id>.",
                     terminal_safe(ws), "ws-");
    return ws;
}

std::string skills_collection() {
    // The alias is used exactly as set: only a blank value falls back.
    auto value = env_var("VEXIL_SKILLS_COLLECTION");
    if (!value || trim(*value).empty()) return "library";
    return *value;
}

// The server is settled first, so with both settings missing the user is told about the server and
// not about the workspace.
Result<std::string> library_artifacts_base() {
    auto server = skills_server_url();
    if (!server) return fail(server.error());
    auto ws = skills_workspace();
    if (!ws) return fail(ws.error());
    return service_url(*server, *ws) + "/artifacts";
}

// Judges the text alone and does not look at the disk, so links are not its concern; the download
// joins the path to a folder the install has just made itself.
bool skill_path_inside(std::string_view path) {
    if (path.empty() || path.starts_with('/')) return false;
    // A control byte has no place in a file name the library lists; a NUL would also cut the path
    // short where the file system reads it ("..\0/x" becomes "..").
    if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return false;
    // Whole segments are compared: "a/..b" passes, while "a/../b" is refused even though it would
    // end up inside.
    for (const auto& segment : split(path, '/'))
        if (segment == "..") return false;
    return true;
}

// Turns one library entry into a row of the listing, or nothing when it is no object or does not
// match `query`. A manifest or metadata of the wrong type is treated as empty, so one odd entry
// cannot spoil the list.
std::optional<Json> skill_library_item(const Json& item, std::string_view query) {
    if (!item.is_object()) return std::nullopt;
    // Static because `manifest` and `meta` are references that may be bound to it.
    static const Json kNone = Json::object();
    const Json* found = member(item, "manifest");
    const Json& manifest = found && found->is_object() ? *found : kNone;
    const Json* meta_found = member(manifest, "metadata");
    const Json& meta = meta_found && meta_found->is_object() ? *meta_found : kNone;
    const auto mname = json_str(manifest, "name");
    // The first of alias, manifest name and id that is there wins. An entry with just the id "a1"
    // is listed with both alias and name "a1"; one with none of them as "unknown".
    std::string alias = json_str(item, "alias").value_or(mname.value_or(json_str(item, "id").value_or("unknown")));
    const std::string description = json_str(manifest, "description").value_or("");
    // The metadata's value is preferred to the manifest's own. A missing one becomes null, not an
    // absent key, so each row has the same keys.
    auto text_or_null = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a ? Json(*a) : b ? Json(*b) : Json(nullptr);
    };
    Json row = Json::object();
    row["alias"] = alias;
    row["name"] = mname.value_or(alias);
    row["description"] = description;
    row["author"] = text_or_null(json_str(meta, "author"), json_str(manifest, "author"));
    row["version"] = text_or_null(json_str(meta, "version"), json_str(manifest, "version"));
    const Json* tags = member(manifest, "tags");
    row["tags"] = tags ? *tags : Json(nullptr);
    const Json* git = member(item, "git_url");
    row["git_url"] = git ? *git : Json(nullptr);
    // Both sides are lowered in ASCII. Alias and description are searched as one text, so a query
    // can span them: "pdf read" finds alias "pdf" with description "Reads files". A blank query
    // keeps the entry.
    const std::string wanted = lower(trim(query));
    if (!wanted.empty() && lower(alias + " " + description).find(wanted) == std::string::npos) return std::nullopt;
    return row;
}

// One request asks for up to 200 children of the collection, and the query is applied here to the
// reply; the limit therefore counts entries before the filter.
asio::awaitable<Result<std::vector<Json>>> skills_library_list(std::string query) {
    auto base = library_artifacts_base();
    if (!base) co_return fail(base.error());
    const std::string collection = skills_collection();
    auto token = co_await library_token();
    const std::string url =
        fmt::format("{}/list_children?parent_id={}&limit=200", *base, url_encode_component(collection));
    auto reply = co_await json_request("GET", url, std::move(token), std::nullopt);
    std::vector<Json> rows;
    if (!reply) {
        // A library whose collection does not exist yet reads as an empty list, not as an error. A
        // reply without an "items" array is treated the same way below.
        if (names_404(reply.error())) co_return rows;
        co_return fail(reply.error());
    }
    const Json* items = reply->is_array() ? &*reply : json_arr(*reply, "items");
    if (!items) co_return rows;
    for (const Json& item : *items)
        if (auto row = skill_library_item(item, query)) rows.push_back(std::move(*row));
    co_return rows;
}

// Checks the name and the target, takes the claim, asks the library about the skill, downloads
// into the temporary folder and swaps that in. The installed copy is untouched until the swap, so
// each failure before it leaves the user with what was there.
asio::awaitable<Result<SkillInstalled>> skill_install(std::string name, bool force, SkillProgress progress) {
    // Comes first because the name becomes part of paths on disk, of the one that is deleted
    // recursively among others.
    if (!valid_skill_name(name))
        co_return failf("Invalid skill name \"{}\". Must be lowercase alphanumeric with hyphens, no consecutive "
                        "hyphens, max 64 chars.",
                        terminal_safe(name));
    const fs::path skills_dir = claude_skills_dir();
    const fs::path target = skills_dir / name;
    std::error_code ec;
    // The link itself is examined, not what it points to, so a dangling link under this name also
    // counts as installed and needs `force`.
    if (fs::exists(fs::symlink_status(target, ec)) && !force)
        co_return failf("Skill \"{}\" is already installed at {}. Use --force to overwrite.", name, target.string());
    auto base = library_artifacts_base();
    if (!base) co_return fail(base.error());
    const std::string id = url_encode_component(name);
    // Must live until the function returns, so that the name stays taken through the clean-up and
    // the swap. It is taken before the temporary folder is touched, as a second install would
    // delete that folder under the first.
    InstallClaim claim(name);
    if (!claim.held) co_return failf("Skill \"{}\" is being installed already; try again when that has finished.", name);

    auto token = co_await library_token();
    auto info = co_await json_request("GET", fmt::format("{}/read?artifact_id={}", *base, id), std::move(token),
                                      std::nullopt);
    if (!info) {
        if (names_404(info.error())) co_return failf("Skill \"{}\" not found in the library.", name);
        co_return failf("Failed to fetch skill info: {}", terminal_safe_line(info.error().message));
    }
    // Named as it is installed: the listing's own name is the publisher's text, which may name a
    // folder this install never writes.
    progress(fmt::format("Installing skill \"{}\"...\n", name));

    token = co_await library_token();
    auto listing = co_await json_request("GET", fmt::format("{}/list_files?artifact_id={}", *base, id),
                                         std::move(token), std::nullopt);
    if (!listing) co_return fail(listing.error());
    const std::vector<std::string> paths = listed_paths(*listing);
    if (paths.empty()) co_return fail("Skill has no files.");
    // The file must lie at the top of the skill: "docs/SKILL.md" does not satisfy this.
    if (std::ranges::find(paths, "SKILL.md") == paths.end())
        co_return fail("Skill is missing a SKILL.md file. The skill may be malformed.");

    // Beside the skills directory, on the same file system, under a name no agent loads as a skill.
    const fs::path home = skills_dir.parent_path();
    // The renames of the swap work only within one file system, which is why the system's
    // temporary directory would not do. For "pdf-tools" in process 4711 the folder is
    // ".tarn-skill-tmp-pdf-tools-4711".
    const fs::path fresh = home / fmt::format("{}{}-{}", kFreshPrefix, name, ::getpid());
    install_leftovers_sweep(home, skills_dir);
    // The sweep passes over this process's own id, so what an earlier attempt here left is cleared
    // now; otherwise its files would be installed along with the new ones.
    remove_tree(fresh);
    fs::create_directories(fresh, ec);
    if (ec) co_return failf("could not create {}: {}", fresh.string(), ec.message());

    std::vector<std::string> failures;
    size_t written = 0;
    // A failed file does not end the loop, so the message can name each file that failed. One
    // failure is still enough to give up the install below.
    for (const std::string& path : paths) {
        auto got = co_await download_into(*base, name, path, fresh);
        if (got) ++written;
        else failures.push_back(fmt::format("  {}: {}", terminal_safe_line(path), terminal_safe_line(got.error().message)));
    }
    if (!failures.empty()) {
        remove_tree(fresh);
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
        co_return failf("Installation failed — {} file(s) could not be downloaded:\n{}\nPartial installation cleaned "
                        "up. Run the command again to retry.",
                        failures.size(), joined);
    }
    // On a first install the directory may not exist, and the rename would fail without it. An
    // error is not looked at here, because it shows up in the swap.
    fs::create_directories(skills_dir, ec);
    if (auto swapped = swap_in(fresh, target); !swapped) {
        remove_tree(fresh);
        co_return fail(swapped.error());
    }
    // By now the skill is in place, so unusable frontmatter earns a warning and does not undo the
    // install.
    if (auto text = skill_file_read(target / "SKILL.md"); text && !skill_frontmatter(*text))
        log_line("Warning: Installed SKILL.md has invalid or missing frontmatter (name/description).");
    std::string done = fmt::format("Installed {} file(s) to {}\n", written, target.string());
    if (auto git = json_str(*info, "git_url"); git && !git->empty())
        done += fmt::format("  Git: {}\n", terminal_safe_line(*git));
    progress(done);
    co_return SkillInstalled{target, written};
}

namespace {

// The files a publish uploads: every entry under `root` except dot-entries (markers, version
// control) and node_modules, as "/"-joined relative paths in byte order. Links are listed but not
// followed (their read is refused and reported): a link could carry a file from outside the skill,
// a key or a token, into a library every workspace reads.
std::vector<std::string> publish_files(const fs::path& root) {
    // Walks the tree with a list of folders still to visit instead of recursion. The relative path
    // is carried along with each folder: "docs" plus the leaf "a.md" gives "docs/a.md".
    std::vector<std::string> out;
    std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
        // Copied out, because pop_back destroys the entry.
        auto [dir, prefix] = pending.back();
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (const auto& entry : it) {
            const std::string leaf = entry.path().filename().string();
            if (leaf.starts_with('.') || leaf == "node_modules") continue;
            const std::string rel = prefix.empty() ? leaf : prefix + "/" + leaf;
            std::error_code sec;
            // The entry's own type is asked for, so a link to a folder is listed as a file and not
            // entered, which also rules out endless loops.
            const auto st = entry.symlink_status(sec);
            if (fs::is_directory(st)) pending.emplace_back(entry.path(), rel);
            else out.push_back(rel);
        }
    }
    // The publish looks up retired files in this list by binary search, which gives wrong answers
    // on an unsorted one.
    std::ranges::sort(out);
    return out;
}

// Carries over the name, the description and a metadata map; other frontmatter keys stay out of
// the manifest. Metadata that is not a map is dropped. skill_library_item reads the author and
// version from this same place.
Json skill_manifest(const SkillFrontMatter& fm, const std::string& name, const std::string& description) {
    Json manifest = Json::object();
    manifest["name"] = name;
    manifest["description"] = description;
    if (const auto* meta = fm.find("metadata"); meta && std::holds_alternative<FrontMatterMap>(*meta)) {
        Json m = Json::object();
        for (const auto& [k, v] : std::get<FrontMatterMap>(*meta)) m[k] = v;
        manifest["metadata"] = std::move(m);
    }
    return manifest;
}

// The requests of one publish, sharing a base address and a token that is chosen once and not
// refreshed between them. The object must outlive each call awaited on it, since the coroutines
// read its members.
struct Library {
    std::string base;
    std::string token;

    // Arguments are taken by value so the coroutine owns them across its suspensions. The token is
    // copied for each request, since the request takes its own away.
    asio::awaitable<JsonResult> get(std::string op, std::string id) const {
        std::string url = fmt::format("{}/{}?artifact_id={}", base, op, url_encode_component(id));
        std::optional<std::string> bearer = token;
        co_return co_await json_request("GET", std::move(url), std::move(bearer), std::nullopt);
    }
    asio::awaitable<JsonResult> post(std::string op, Json body) const {
        std::string url = fmt::format("{}/{}", base, op);
        std::optional<std::string> bearer = token;
        std::optional<std::string> text = json_compact(body);
        co_return co_await json_request("POST", std::move(url), std::move(bearer), std::move(text));
    }
};

// The result is handed on because callers end the publish when standard output cannot be written,
// even part way through, with changes staged and not yet committed.
Result<void> out(std::string_view text) { return plat::write_standard_output(text); }

// Warnings go to standard error as whole lines in one write.
void warn(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    log_line(text);
}

// A skill's file is small; this bounds what one upload reads into memory.
constexpr size_t kPublishFileMax = 256 * 1024 * 1024;

}  // namespace

// Validates the folder locally before the first request, so a malformed skill changes nothing in
// the library. The remote steps then depend on their order: the artifact's id is needed for the
// uploads, and the commit comes after both uploads and removals.
asio::awaitable<Result<void>> library_command(std::string path, std::optional<std::string> version) {
    std::error_code ec;
    // Resolves links and relative parts and fails when the path does not exist; the later reads
    // are all made below this one fixed root.
    const fs::path root = fs::canonical(path, ec);
    if (ec) co_return failf("Path does not exist: {}", path);
    if (!fs::is_directory(root, ec)) co_return failf("Not a directory: {}", root.string());
    if (!fs::exists(root / "SKILL.md", ec))
        co_return failf("No SKILL.md found in {}\nA valid skill must contain a SKILL.md file with name and "
                        "description frontmatter.",
                        root.string());
    // Two failures are told apart: an error means the read went wrong, an empty value that the
    // path is no regular file.
    auto text = plat::read_untrusted_file(root / "SKILL.md", kSkillFileMax);
    if (!text) co_return failf("read SKILL.md: {}", text.error().message);
    if (!*text) co_return fail("read SKILL.md: not a regular file");
    auto fm = skill_frontmatter(**text);
    if (!fm) co_return fail("SKILL.md must have YAML frontmatter with \"name\" and \"description\" fields.");
    const std::string name = fm->text("name").value_or("");
    if (!valid_skill_name(name))
        co_return failf("Invalid skill name \"{}\".\nMust be lowercase alphanumeric with hyphens, no consecutive "
                        "hyphens, 1-64 chars.",
                        terminal_safe(name));
    const std::string description = fm->text("description").value_or("");
    if (trim(description).empty()) co_return fail("SKILL.md description cannot be empty.");
    const std::vector<std::string> files = publish_files(root);
    if (files.empty()) co_return fail("No files to upload.");
    const std::string tag_note = version ? fmt::format(" (version: {})", *version) : std::string();
    if (auto w = out(fmt::format("Publishing skill \"{}\"{}...\n", name, tag_note)); !w) co_return w;

    auto server = skills_server_url();
    if (!server) co_return fail(server.error());
    auto ws = skills_workspace();
    if (!ws) co_return fail(ws.error());
    Library lib{service_url(*server, *ws) + "/artifacts", {}};
    // A token in the environment wins over the login and is used as set, untrimmed; a blank one
    // counts as none.
    if (auto env = env_var("VEXIL_TOKEN"); env && !trim(*env).empty()) {
        lib.token = *env;
    } else if (auto creds = co_await credentials_fresh(); creds && !creds->token.empty()) {
        lib.token = creds->token;
    } else {
        co_return fail("Not logged in. Run \"tarn login\" first.");
    }
    const std::string collection = skills_collection();

    // A failed read of whatever kind leads to the attempt to create the collection, and the error
    // of that attempt is the one that ends the publish.
    if (auto have = co_await lib.get("read", collection); !have) {
        Json body = Json::object();
        body["alias"] = collection;
        body["type"] = "collection";
        body["manifest"] = Json{{"title", "Skill library"},
                                {"description", "tarnkit's curated skill library: installable agent capabilities, "
                                                "versioned, readable by every workspace and published by tarnkit."}};
        body["visibility"] = "public";
        body["config"] = Json{{"is_collection", true}};
        if (auto made = co_await lib.post("create", std::move(body)); !made)
            co_return failf("Failed to create the library collection: {}", made.error().message);
    }

    const Json manifest = skill_manifest(*fm, name, description);
    std::string id;
    bool existing = false;
    // An artifact counts as existing only if the read succeeds and names an id; otherwise one is
    // created. The flag also decides later whether retired files are looked for.
    if (auto found = co_await lib.get("read", name); found && json_str(*found, "id")) {
        existing = true;
        id = *json_str(*found, "id");
        if (auto w = out(fmt::format("Updating existing skill \"{}\"...\n", name)); !w) co_return w;
        Json stage = Json::object();
        stage["artifact_id"] = id;
        stage["manifest"] = manifest;
        stage["stage"] = true;
        if (auto r = co_await lib.post("edit", std::move(stage)); !r)
            co_return failf("Failed to stage skill artifact for editing: {}", r.error().message);
        // Done on each update, even when the artifact may already be in the collection: the
        // listing asks for the collection's children, so one parented elsewhere would not be found
        // there.
        Json move = Json::object();
        move["artifact_id"] = id;
        move["parent_id"] = collection;
        if (auto r = co_await lib.post("set_parent", std::move(move)); !r)
            co_return failf("Failed to move skill \"{}\" into the \"{}\" collection: {}\nThe skill's files may have "
                            "uploaded, but nothing will list it until it is parented to the library.",
                            name, collection, r.error().message);
    } else {
        Json create = Json::object();
        create["alias"] = name;
        create["type"] = "skill";
        create["parent_id"] = collection;
        create["manifest"] = manifest;
        create["config"] = Json{{"storage", "git"}};
        create["version"] = "stage";
        auto made = co_await lib.post("create", std::move(create));
        if (!made) co_return failf("Failed to create skill artifact: {}", made.error().message);
        auto made_id = json_str(*made, "id");
        if (!made_id) co_return fail("create returned no artifact id");
        id = *made_id;
        if (auto w = out("Created new skill artifact with git storage.\n"); !w) co_return w;
    }

    // A file that fails is noted and the next is tried; the publish goes on as long as at least
    // one was uploaded.
    std::vector<std::string> problems;
    size_t uploaded = 0;
    for (const std::string& rel : files) {
        auto bytes = plat::read_untrusted_file(root / rel, kPublishFileMax);
        if (!bytes || !*bytes) {
            const std::string why = bytes ? std::string("not a regular file") : bytes.error().message;
            problems.push_back(fmt::format("{}: read failed: {}", rel, why));
            continue;
        }
        // Each upload takes two steps: the library is told the path and size and answers with an
        // address, and the bytes then go to that address.
        Json ask = Json::object();
        ask["artifact_id"] = id;
        ask["path"] = rel;
        ask["method"] = "PUT";
        // Taken here, before the bytes are moved into the request body.
        ask["size"] = (**bytes).size();
        auto grant = co_await lib.post("put_file", std::move(ask));
        if (!grant) {
            problems.push_back(fmt::format("{}: {}", rel, grant.error().message));
            continue;
        }
        auto url = json_str(*grant, "url");
        if (!url || url->empty()) {
            problems.push_back(fmt::format("{}: failed to get upload URL", rel));
            continue;
        }
        // The presigned address is its own authorisation: the bearer never goes to storage.
        std::optional<std::string> body = std::move(**bytes);
        std::optional<std::string> type = std::string("application/octet-stream");
        auto put = co_await bounded_exchange("PUT", *url, std::nullopt, std::move(body), std::move(type));
        if (!put) problems.push_back(fmt::format("{}: {}", rel, put.error().message));
        else if (put->status < 200 || put->status > 299) problems.push_back(fmt::format("{}: upload returned {}", rel, put->status));
        else ++uploaded;
    }
    if (!problems.empty()) {
        std::string lines = fmt::format("Warning: {} file(s) failed to upload:\n", problems.size());
        for (const auto& p : problems) lines += fmt::format("  {}\n", terminal_safe(p));
        warn(lines);
    }
    // Stops before the removals and the commit, so a run in which nothing could be uploaded does
    // not strip files from the published skill.
    if (uploaded == 0) co_return fail("No files were uploaded. Publish aborted.");

    // A newly created artifact has no files from an earlier publish, so there is nothing to
    // retire.
    if (existing) {
        auto listed = co_await lib.get("list_files", id);
        if (!listed) {
            warn(fmt::format(
                "Warning: could not list the published files, so nothing retired was removed: {}\n"
                "                   Files dropped from the source tree may still be installed.\n",
                listed.error().message));
        } else {
            size_t removed = 0;
            for (const std::string& gone : listed_paths(*listed)) {
                // Compared with the files found locally, not with those uploaded, so a file whose
                // upload just failed is kept. With SKILL.md and a.md here and SKILL.md and b.md
                // listed, b.md alone is removed.
                if (std::ranges::binary_search(files, gone)) continue;
                Json rm = Json::object();
                rm["artifact_id"] = id;
                rm["path"] = gone;
                // A failed removal is a warning: the loop goes on and the new content is still
                // committed.
                if (auto r = co_await lib.post("remove_file", std::move(rm)); !r) {
                    warn(fmt::format(
                        "Warning: could not remove retired file \"{}\": {}\n"
                        "                               It will still be installed by `tarn skills install {}`.\n",
                        terminal_safe(gone), r.error().message, name));
                } else {
                    ++removed;
                    if (auto w = out(fmt::format("  - {} (no longer in the source tree)\n", terminal_safe(gone))); !w)
                        co_return w;
                }
            }
            if (removed > 0)
                if (auto w = out(fmt::format("Removed {} retired file(s) from \"{}\".\n", removed, name)); !w)
                    co_return w;
        }
    }

    Json commit = Json::object();
    commit["artifact_id"] = id;
    // Without a version the commit carries neither a name nor a comment.
    if (version) {
        commit["version"] = *version;
        commit["comment"] = fmt::format("Release {}", *version);
    }
    if (auto r = co_await lib.post("commit", std::move(commit)); !r)
        co_return failf("Failed to commit: {}", r.error().message);

    // Read back by name, as a reader would find it, because success is reported only once the
    // artifact is seen to be in the collection.
    auto landed = co_await lib.get("read", name);
    if (!landed) co_return failf("Published, but could not confirm where it landed: {}", landed.error().message);
    const std::string parent = json_str(*landed, "parent_id").value_or("");
    // The parent may be given as the collection's id or as its alias, so both are accepted. If
    // this read fails `coll_id` is empty, which is why an empty parent is refused first: the two
    // empty texts would otherwise match.
    auto coll = co_await lib.get("read", collection);
    const std::string coll_id = coll ? json_str(*coll, "id").value_or("") : std::string();
    if (parent.empty() || (parent != coll_id && parent != collection))
        co_return failf("\"{}\" was written but is NOT in the \"{}\" collection — it is parented to {}. Nothing will "
                        "list it, and the artifact's own url will still work, so this would otherwise look like a "
                        "successful publish.",
                        name, collection, parent.empty() ? std::string("nothing") : terminal_safe(parent));
    // The count is of files uploaded in this run, which is lower than the number found when some
    // failed.
    std::string done = fmt::format("Published \"{}\" ({} files){}\n", name, uploaded,
                                   version ? fmt::format(" as {}", *version) : std::string());
    done += fmt::format("  View: {}/{}/artifacts/{}\n", *server, *ws, name);
    done += fmt::format("  Git:  {}/{}/git/{}\n", *server, *ws, name);
    if (existing && !version) done += "  Tip: Use --version <tag> to publish a named version.\n";
    co_return out(done);
}

}  // namespace tarn::skills
