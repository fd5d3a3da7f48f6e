/*
 * Turns a `serve` command line into one of five actions, makes one control call for it and renders
 * the JSON reply as terminal text. Control enters at serve_command, which strips the machine
 * option, answers help and hands the remaining words to a coroutine for the verb. Adding and
 * applying differ in where name, directory and access come from, then meet in send_add; listing
 * and info share mount_rows. Results go to standard output and cautionary notes to standard error.
 * No state is kept between calls, so each verb works from its words and the reply alone.
 */
#include "cli/daemon/servecmd.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "client/verbs/selfmeta.hpp"
#include "daemon/control/commands.hpp"
#include "base/yaml.hpp"
#include "daemon/serve/managed.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "tunnel/http.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// Printed verbatim by serve_command. The usage lines mirror the verb chain there, so a new verb
// has to be added in both places; the short forms `rm` and `ls` are accepted without being listed.
constexpr std::string_view kServeHelp = R"TXT(tarn serve — Shared static file server

Serve local directories via a single daemon-managed HTTP server with one capability URL.
Multiple sessions can register different mount points without port conflicts.

Usage:
  tarn serve <name> [directory]       Add a mount and print its URL (dir defaults to .)
  tarn serve add <name> [directory]   Same as above
  tarn serve apply <yaml>             Apply a declarative mount config (idempotent)
  tarn serve remove <name>            Remove a mount
  tarn serve list [--json]            List mounts
  tarn serve info                     Show server status

Access:
  --public              Open to anyone, at a named URL. No secret anywhere.
  (default)             link — the URL itself is the secret: an unguessable 88-bit
                        hostname. Anyone you send it to is in, and so is anyone they
                        forward it to. Nothing else gates the mount.
  --workspace           Any signed-in member of this workspace    ] a visitor is sent
  --owner               The owner's Vexil login only              ] to sign in, then
  --access a@x,b@y      Only these people, by email or user id    ] checked against this

The mount is served at the ROOT of its own hostname, so an app's absolute paths
(/assets/app.js, fetch('/api/...')) work with no rebuild or <base> tag.

Options:
  -m, --machine <id>    Target a specific machine (parity; remote targeting WIP)
  --json                Output as JSON

NOTE: the three gated tiers ARE enforced (#0047). A visitor with no session is sent to
sign in — or to sign up, if they have no account — and is then checked against the tier
above; on the list they are let through, otherwise refused by name. The app itself is
told who the visitor is, in X-Tarnkit-User / -Email / -Workspace / -Role, which it can
trust: any such header a visitor sends is stripped before those are added.

Only a `process:` mount (see `serve apply`) can READ those headers — a static directory
has nothing running to look at them. The visitor's session cookie is never forwarded to
the app.

A mount created before the gate shipped keeps an UNGATED edge until it is re-added, so
run `tarn serve` again for anything older and confirm the Access line names your tier.

NOTE: an unguessable hostname is not a confidential one. It is visible to DNS resolvers
and in the TLS SNI, so it survives being forwarded but not a hostile network.
)TXT";

// Shared by the usage line of add and the refusal in serve_access_from_flags, so both show the
// same list syntax.
constexpr std::string_view kExamplePeople = "alice@example.com,bob@example.com";

// Hands back the result of the write, so output that cannot be written becomes the error of the
// command.
Result<void> serve_out(std::string_view text) { return plat::write_standard_output(text); }

// Takes finished text and a length, not a format, so a `%` in a mount name prints as it stands.
void err(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Whole-word match at any position: `--access=a` is not found by asking for `--access`.
bool has_word(const std::vector<std::string>& words, std::string_view w) {
    for (const auto& x : words)
        if (x == w) return true;
    return false;
}

// `a, ,b` -> `a,b`: pieces trimmed, empty ones dropped.
std::string normalize_list(std::string_view value) {
    std::string joined;
    for (std::string_view piece : split(value, ',')) {
        std::string_view t = trim(piece);
        if (t.empty()) continue;
        if (!joined.empty()) joined += ",";
        joined += t;
    }
    // Empty when the input held nothing but commas and blanks; both callers treat that as an
    // error, since it names nobody.
    return joined;
}

std::string str_member(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

// The directory as sent: joined to the current directory when relative, canonical when it exists.
std::string directory_text(const std::string& dir) {
    std::string path = dir;
    // The path is used by another process, whose current directory need not be this one, so a
    // relative path is completed here: `site` typed in /srv becomes /srv/site. If getcwd fails the
    // text stays relative.
    if (!path.starts_with("/")) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + dir;
    }
    char buf[PATH_MAX];
    // realpath also resolves symbolic links and `..`, and needs a buffer of PATH_MAX bytes. It
    // fails for a path that does not exist, and then the joined text is sent as it is.
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

// Reads the access word through the tunnel's own parser, so the line shown to the user follows
// that parser's reading of the word and not a second table kept here.
std::string access_display(const std::string& access, const std::optional<std::string>& owner) {
    return daemon::mount_access_describe(tunnel::parse_mount_access(access, owner));
}

// The one place that builds `serve_add`, for both the flag form and the mount file. Parameters are
// taken by value so that the coroutine frame owns them while it is suspended. `process` is left
// out of the request altogether for a static mount, not sent as null.
asio::awaitable<Result<Json>> send_add(std::string name, std::string directory, std::string access,
                                       std::optional<Json> process) {
    ControlRequest req("serve_add");
    req.add("name", name);
    req.add("directory", directory);
    req.add("access", access);
    if (process) req.add("process", std::move(*process));
    co_return co_await control_call(std::move(req));
}

asio::awaitable<Result<void>> serve_add_command(std::vector<std::string> words) {
    const auto pos = serve_positional_words(words);
    if (pos.empty())
        co_return failf("Usage: tarn serve [add] <name> [directory] [--public | --workspace | --owner | --access {}]",
                        kExamplePeople);
    const std::string& name = pos[0];
    const std::string directory = directory_text(pos.size() > 1 ? pos[1] : ".");
    // Settled before send_add, so an access list that names nobody never reaches the daemon.
    auto access = serve_access_from_flags(words);
    if (!access) co_return fail(access.error());
    auto reply = co_await send_add(name, directory, *access, std::nullopt);
    if (!reply) co_return fail(reply.error());
    const Json* mount = json_obj(*reply, "mount");
    // Stands in when the reply has no `mount` object: every read below then falls to its default,
    // giving no URL line, the directory as typed and the local-only note.
    const Json empty = Json::object();
    const Json& m = mount ? *mount : empty;
    const std::string url = str_member(m, "url");
    // Tells whether a public URL was provisioned, not which tier was asked for: a `link` mount has
    // it true once published, and a `public` mount without a public URL has it false.
    const bool is_public = json_bool(m, "public").value_or(false);
    std::string text = fmt::format("Serving '{}' from {}\nAccess: {}\n", name,
                                   json_str(m, "directory").value_or(directory),
                                   access_display(*access, json_str(m, "ownerEmail")));
    if (!url.empty()) {
        text += fmt::format("  URL: {}\n", url);
        if (client::session_self_apply(url, name, "", client::kind_name_json("serve", name)))
            text += "  added to Launch Pad (session link)\n";
    }
    // The result is written before the notes, and a failed write ends the command here with that
    // error.
    if (auto w = serve_out(text); !w) co_return w;
    if (is_public && *access == "link")
        err("note: the URL is unguessable (88 bits) but NOT confidential in transit \u2014 the hostname is visible to "
            "DNS resolvers and in the TLS SNI. Anyone it is forwarded to is in.\n");
    if (!is_public)
        err("note: this mount is LOCAL-ONLY \u2014 no public URL was provisioned (not logged in, or the server was "
            "unreachable). The URL above is reachable only from this machine; run `tarn login` and re-add to publish "
            "it.\n");
    co_return serve_out(fmt::format("To stop: tarn serve remove {}\n", name));
}

asio::awaitable<Result<void>> serve_remove_command(std::vector<std::string> words) {
    const auto pos = serve_positional_words(words);
    // The second test catches a quoted empty argument, which counts as a positional word.
    if (pos.empty() || pos[0].empty()) co_return fail("Usage: tarn serve remove <name>");
    ControlRequest req("serve_remove");
    req.add("name", pos[0]);
    auto reply = co_await control_call(std::move(req));
    if (!reply) co_return fail(reply.error());
    co_return serve_out(fmt::format("Removed mount '{}'.\n", pos[0]));
}

asio::awaitable<Result<Json>> mount_rows() {
    auto reply = co_await control_call(ControlRequest("serve_list"));
    if (!reply) co_return fail(reply.error());
    const Json* rows = json_arr(*reply, "mounts");
    // Copied out because `rows` points into `reply`, which ends with this coroutine. A reply
    // without the array reads as no mounts.
    co_return rows ? *rows : Json::array();
}

asio::awaitable<Result<void>> serve_list_command(std::vector<std::string> words) {
    auto rows = co_await mount_rows();
    if (!rows) co_return fail(rows.error());
    // Tested before the empty case, so a script gets a JSON array even when nothing is mounted.
    if (has_word(words, "--json")) co_return serve_out(json_pretty(*rows) + "\n");
    if (rows->empty()) co_return serve_out("No serve mounts configured.\n");
    std::string text = "Serve mounts:\n";
    for (const Json& r : *rows)
        text += fmt::format("  {} [{}] ({})  {}\n", str_member(r, "name"), str_member(r, "access"),
                            str_member(r, "directory"), str_member(r, "url"));
    co_return serve_out(text);
}

// Has no request of its own: the count is the number of rows in the `serve_list` reply.
asio::awaitable<Result<void>> serve_info_command() {
    auto rows = co_await mount_rows();
    if (!rows) co_return fail(rows.error());
    co_return serve_out(fmt::format("Serve server: {} mount(s) live (daemon-hosted).\n", rows->size()));
}

asio::awaitable<Result<void>> serve_apply_command(std::vector<std::string> words) {
    const auto pos = serve_positional_words(words);
    if (pos.empty()) co_return fail("Usage: tarn serve apply <yaml-or-json-file> [--machine <id>]");
    const std::string& path = pos[0];
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // An empty file sets the fail bit on `s`, not on `in`, so it passes the next check and is left
    // to the parser and the object test.
    if (in) s << in.rdbuf();
    if (!in || in.bad()) co_return failf("Error: file not found: {}", path);
    Json doc;
    if (path.ends_with(".json")) {
        auto parsed = json_parse(s.str());
        if (!parsed) co_return failf("Error: failed to parse {}: {}", path, parsed.error().message);
        doc = std::move(*parsed);
    } else {
        auto docs = yaml_documents_parse(s.str());
        if (!docs) co_return failf("Error: failed to parse {}: {}", path, docs.error().message);
        // Only the first YAML document counts. A stream without one becomes null, which the object
        // test below turns into an error.
        doc = docs->empty() ? Json(nullptr) : std::move(docs->front());
    }
    if (!doc.is_object()) co_return fail("Error: top-level config must be an object");
    const std::string name = str_member(doc, "name");
    if (name.empty()) co_return fail("Error: name is required");
    const bool has_process = doc.contains("process");
    // Either key is enough, and both may be present.
    if (!doc.contains("directory") && !has_process)
        co_return fail("Error: must specify either directory (static) or process (managed)");
    std::string word = "link";
    if (doc.contains("access")) {
        const Json& a = doc["access"];
        if (a.is_string()) word = a.get<std::string>();
        else if (a.is_array()) {
            // Drops the default first; otherwise `[a, b]` would come out as `link,a,b`, and an
            // empty array would leave `link` in place of reaching the refusal below.
            word.clear();
            for (const Json& e : a)
                if (e.is_string()) word += (word.empty() ? "" : ",") + e.get<std::string>();
        }
        if (a.is_string() || a.is_array()) {
            // Also tidies what the join leaves: the elements `a`, an empty string and ` b ` join
            // to `a,, b ` and end as `a,b`.
            std::string normalized = normalize_list(word);
            if (normalized.empty())
                co_return failf("access: '{}' names nobody. An empty access list admits nobody, and this will not "
                                "silently fall back to a shareable link. Name people (access: [alice@example.com, "
                                "bob@example.com]), or say which open tier you meant: 'public' or (the default) "
                                "'link'.",
                                word);
            word = normalized;
        }
    }
    // A relative `directory` is completed from where the command runs, not from the folder of the
    // file. A process mount that gives none sends the current directory.
    const std::string directory = directory_text(json_str(doc, "directory").value_or("."));
    std::optional<Json> process;
    if (has_process) {
        // Parsed only to report a bad program before the request; the parsed form is dropped and
        // the JSON from the file is what gets sent.
        if (auto program = daemon::managed_program_parse(doc["process"], std::nullopt); !program)
            co_return failf("Error: {}", program.error().message);
        process = doc["process"];
    }
    auto reply = co_await send_add(name, directory, word, std::move(process));
    if (!reply) co_return fail(reply.error());
    const Json* mount = json_obj(*reply, "mount");
    std::string text = fmt::format("Applied mount '{}' ({}).\n", name, word);
    if (mount && !str_member(*mount, "url").empty()) text += fmt::format("  URL: {}\n", str_member(*mount, "url"));
    if (auto w = serve_out(text); !w) co_return w;
    // An absent `public` is an empty optional, which also compares unequal to true, so the note
    // appears unless the reply plainly says the mount is public.
    if (!mount || json_bool(*mount, "public") != true)
        err(fmt::format("note: '{}' is LOCAL-ONLY \u2014 no public URL was provisioned (not logged in, or the server "
                        "was unreachable). The URL above works only from this machine.\n",
                        name));
    co_return Result<void>{};
}

}  // namespace

std::vector<std::string> serve_positional_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i].starts_with("--")) {
            // No table says which flags take a value, so the next word is taken by its look alone:
            // `docs ./site --access a` gives `docs` and `./site`. A single-dash word is not a flag
            // here and would be kept.
            if (i + 1 < words.size() && !words[i + 1].starts_with("--")) ++i;
            continue;
        }
        out.push_back(words[i]);
    }
    return out;
}

Result<std::string> serve_access_from_flags(const std::vector<std::string>& words) {
    // The order settles conflicts: public wins over owner, owner over workspace, and any of the
    // three over an `--access` list.
    if (has_word(words, "--public")) return std::string("public");
    if (has_word(words, "--owner")) return std::string("owner");
    if (has_word(words, "--workspace")) return std::string("workspace");
    // Optional, to keep apart no list at all, which means `link`, and an empty one such as
    // `--access=`, which must fail. The loop stops at the first value found, so later lists are
    // ignored.
    std::optional<std::string> value;
    for (size_t i = 0; i < words.size() && !value; ++i) {
        if (words[i].starts_with("--access=")) value = words[i].substr(9);
        else if (words[i] == "--access" && i + 1 < words.size() && !words[i + 1].starts_with("--")) value = words[i + 1];
    }
    if (!value) return std::string("link");
    std::string joined = normalize_list(*value);
    if (joined.empty())
        return failf("--access '{}' names nobody. An empty access list admits nobody, and this will not silently fall "
                     "back to a shareable link. Name people (--access {}), or say which open tier you meant: "
                     "--public or (the default) a link.",
                     *value, kExamplePeople);
    return joined;
}

asio::awaitable<Result<void>> serve_command(std::vector<std::string> args) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        // Removed ahead of everything else because serve_positional_words does not know `-m` as a
        // flag: `-m box docs ./site` has to leave `docs ./site`, or `-m` would be read as the
        // first word. As the last word it simply ends the loop.
        if (args[i] == "--machine" || args[i] == "-m") {
            ++i;
            continue;
        }
        words.push_back(args[i]);
    }
    // The empty test must come first, since the last one reads words[0]. A leading flag means
    // help, so the verb or name has to precede the options.
    if (words.empty() || has_word(words, "--help") || has_word(words, "-h") || words[0].starts_with("-"))
        co_return serve_out(kServeHelp);
    const std::string verb = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (verb == "remove" || verb == "rm") co_return co_await serve_remove_command(std::move(rest));
    if (verb == "list" || verb == "ls") co_return co_await serve_list_command(std::move(rest));
    if (verb == "info") co_return co_await serve_info_command();
    if (verb == "add") co_return co_await serve_add_command(std::move(rest));
    if (verb == "apply") co_return co_await serve_apply_command(std::move(rest));
    // No verb matched, so the first word is itself the mount name and the whole list goes on, not
    // `rest`. A mount named `list` therefore needs the explicit `add`.
    co_return co_await serve_add_command(std::move(words));
}

}  // namespace tarn::cli
