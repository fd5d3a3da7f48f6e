/*
 * Carries out the commands that copy one workspace session into a bundle, compare a bundle's
 * transcript with the workspace's, and load a bundle's sessions into a workspace. Each verb is a
 * coroutine that checks its words first, gathers what it needs from the mesh or the disk, and
 * returns its first error as the command's result. Export collects metadata, creation time, rows,
 * key and secret in that order and writes last, while verify and import look at the bundle before
 * they ask for credentials. Larger disk steps go through run_blocking. The flag parsers and import
 * helpers near the end also serve the migrate command in legacyverbs.cpp, so a change to them
 * affects both.
 */
#include "client/bundles/bundleverbs.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/credentials/remotews.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/sockets/logwire.hpp"
#include "remote/roster.hpp"
#include "remote/sealedkey.hpp"
#include "foundation/config.hpp"
#include "skills/bundles/bundleio.hpp"
#include "skills/bundles/legacy.hpp"

namespace tarn::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace remote;

namespace {

constexpr auto kDial = std::chrono::seconds(30);
constexpr std::string_view kRegistryDoc = "tarnkit-sessions";

// Opens one Doc, reads it once and closes it. `conn` is held by reference across the awaits, so
// the caller must keep it alive until the result is back; the id is taken by value because callers
// pass temporaries.
asio::awaitable<Result<Json>> doc_value(const skills::WorkspaceConn& conn, std::string doc_id) {
    auto doc = co_await mesh::doc_connect(kDial, conn.ws_url, conn.workspace, std::move(doc_id), nullptr, conn.token);
    if (!doc) co_return fail(doc.error());
    auto value = co_await mesh::doc_get(*doc);
    // Closing comes before the read is checked, so a failed read closes the Doc too.
    co_await mesh::doc_close(*doc);
    if (!value) co_return fail(value.error());
    co_return std::move(value->first);
}

// Loads a whole chat log into memory by appending page after page. Export needs the full set at
// once because it opens all the rows before it writes.
asio::awaitable<Result<std::vector<mesh::LogEntry>>> chat_entries(const skills::WorkspaceConn& conn,
                                                                  const std::string& log_id) {
    auto log = co_await mesh::log_connect(kDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
    if (!log) co_return fail(log.error());
    std::vector<mesh::LogEntry> entries;
    // The callback copies the rows out of each page and reports success every time, so it never
    // ends the paging itself; a failure comes back in `read`.
    auto read = co_await skills::log_pages(*log, [&](const std::vector<mesh::LogEntry>& page) -> Result<void> {
        entries.insert(entries.end(), page.begin(), page.end());
        return {};
    });
    // Same order as in doc_value: close first, then look at the error, so both outcomes close the
    // log.
    co_await mesh::log_close(*log);
    if (!read) co_return fail(read.error());
    co_return entries;
}

// The server address is kept in two forms, as given and converted for the web socket calls.
skills::WorkspaceConn conn_of(const CredsAndWs& cw) {
    return {cw.creds.server, http_to_ws_url(cw.creds.server), cw.creds.token, cw.workspace};
}

// The command line's parser takes only words beginning "--" as flags, so `-o <dir>` (or
// `-o=<dir>`) arrives among the positionals: taken out here, with its value.
std::optional<std::string> take_dash_o(std::vector<std::string>& positionals) {
    // The last occurrence wins, as later ones overwrite the value. From `export s1 -o out` the
    // list becomes `export s1` and the result is `out`.
    std::optional<std::string> value;
    // The index moves only when nothing was erased, since an erase shifts the next word into the
    // current position.
    for (size_t i = 0; i < positionals.size();) {
        // A `-o` with no word after it does not match and stays among the positionals.
        if (positionals[i] == "-o" && i + 1 < positionals.size()) {
            value = positionals[i + 1];
            positionals.erase(positionals.begin() + ptrdiff_t(i), positionals.begin() + ptrdiff_t(i) + 2);
        } else if (positionals[i].starts_with("-o=")) {
            value = positionals[i].substr(3);
            positionals.erase(positionals.begin() + ptrdiff_t(i));
        } else {
            ++i;
        }
    }
    return value;
}

// Text that came out of a bundle (a path, a parse error quoting the file, an id a stranger chose)
// reaches the terminal escaped.
Result<void> refuse(const Error& e) { return fail(terminal_safe(e.message)); }

}  // namespace

asio::awaitable<Result<void>> session_export_verb(const SessionWords& w) {
    std::vector<std::string> positionals = w.positionals;
    // Has to run before the count below. With `export -o out` three words arrive but one remains,
    // so the usage text is shown instead of `-o` being taken as the session id.
    const std::optional<std::string> dash_o = take_dash_o(positionals);
    if (positionals.size() < 2) co_return fail("usage: tarn session export <session-id> --out <dir>");
    const std::string sid = positionals[1];
    // The parsed flag takes precedence; the value found among the positionals is used only when
    // the flag is absent.
    std::optional<std::string> out_flag = flag_or(w.flags, "out", "o");
    if (!out_flag) out_flag = dash_o;
    if (!out_flag) co_return fail("tarn session export: --out <dir> is required");
    const fs::path out = *out_flag;

    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    const skills::WorkspaceConn conn = conn_of(*cw);

    auto state = co_await doc_value(conn, "session-" + sid);
    if (!state) co_return fail(state.error());
    // The `path` field is the test for whether the session exists here: a Doc that can be read but
    // has no such string ends the export.
    if (!json_str(*state, "path")) co_return failf("session {} has no metadata in this workspace — nothing to export", sid);

    auto registry = co_await doc_value(conn, std::string(kRegistryDoc));
    if (!registry)
        co_return failf("session {}: cannot read the `{}` registry Doc, which is where a session's `createdAt` lives: "
                        "{}. Nothing was written — a bundle exported without it would restore the session dated 1 "
                        "Jan 1970 and look complete (#1299).",
                        sid, kRegistryDoc, registry.error().message);
    // An unreadable registry stops the export, but a readable one with no row or no `createdAt`
    // for this session does not: the value stays empty and is passed on that way to the session
    // record.
    std::optional<uint64_t> created_at;
    if (const Json* row = json_obj(*registry, sid)) created_at = json_u64(*row, "createdAt");

    const std::string log_id = "chat-" + sid;
    auto entries = co_await chat_entries(conn, log_id);
    if (!entries) co_return fail(entries.error());
    auto key = co_await session_sealed_key(conn.server, conn.ws_url, conn.token, conn.workspace, sid, true);
    if (!key) co_return fail(key.error());

    // Every row is opened before anything is written: a row that does not open leaves no bundle.
    const std::string context = skills::log_sealing_context(conn.workspace, log_id);
    std::vector<skills::TranscriptMessage> messages;
    messages.reserve(entries->size());
    for (const mesh::LogEntry& entry : *entries) {
        auto value = skills::log_entry_open(entry, *key, context, log_id);
        if (!value) {
            // A row whose opened content is malformed is skipped, while any other error ends the
            // export. The exported message count can therefore be lower than the number of rows in
            // the log.
            if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
            co_return failf("cannot export session {}: {}", sid, value.error().message());
        }
        // Not every row has to yield a message; those that give none are left out, and the order
        // of the others is kept.
        if (auto m = skills::chat_entry_message(*value, entry.ts)) messages.push_back(std::move(*m));
    }
    // The raw rows have been converted, so they are destroyed before the write and the transcript
    // is not held twice.
    entries->clear();

    const std::string workspace = conn.workspace;
    // This lambda and the one for the write capture by reference. That holds because the coroutine
    // awaits each call, so its locals outlive the work.
    auto secret_of = [&workspace, &sid] { return skills::bundle_export_secret(home_dir(), workspace, sid); };
    auto secret = co_await run_blocking(secret_of);
    // The secret goes into the session record, so a failure here ends the verb before
    // bundle_export_write is reached.
    if (!secret) co_return failf("session {}: cannot keep its export secret: {}", sid, secret.error().message);
    const Json record = skills::bundle_session_record(sid, created_at, *state, *secret);
    auto write = [&out, &sid, &messages, &record] {
        return skills::bundle_export_write(out, sid, messages, record, now_ms());
    };
    auto written = co_await run_blocking(write);
    if (!written) co_return fail(written.error());
    co_return print_out(fmt::format("exported {}: {} message(s) → {}\n  sha256 {}\n", sid, written->messages,
                                    out.string(), written->sha256));
}

// Computes count and digest on both sides and lets the digest decide. The bundle is read first, so
// a wrong folder or an unreadable session is reported without needing credentials.
asio::awaitable<Result<void>> session_verify_verb(const SessionWords& w) {
    if (w.positionals.size() < 2) co_return fail("usage: tarn session verify <session-id> --against <bundle-dir>");
    const std::string sid = w.positionals[1];
    const std::optional<std::string> against = args_value_of(w.flags, "against");
    if (!against) co_return fail("tarn session verify: --against <bundle-dir> is required");
    const fs::path bundle = *against;

    auto read_bundle = [bundle, sid]() -> Result<skills::TranscriptScan> {
        auto dirs = skills::legacy_session_dirs(bundle);
        if (!dirs) return fail(dirs.error());
        // The folder's last path component must equal the session id exactly; a prefix of the id
        // does not match.
        auto folder = std::ranges::find_if(*dirs, [&](const fs::path& d) { return d.filename() == sid; });
        if (folder == dirs->end()) return failf("{} is not in {}", sid, bundle.string());
        auto record = skills::legacy_session_read(*folder);
        if (!record) return fail(record.error());
        return skills::transcript_scan(record->messages_path);
    };
    auto local = co_await run_blocking(read_bundle);
    if (!local) co_return refuse(local.error());

    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto mesh_side = co_await skills::chat_transcript_digest(conn_of(*cw), sid);
    if (!mesh_side) co_return fail(mesh_side.error());
    const auto& [mesh_count, mesh_digest] = *mesh_side;

    // Both sides are printed before they are compared, so a mismatch still shows the counts and
    // digests.
    auto printed = print_out(fmt::format("session  {}\n  bundle {} message(s)  {}\n  mesh   {} message(s)  {}\n",
                                         terminal_safe(sid), local->count, local->digest, mesh_count, mesh_digest));
    if (!printed) co_return printed;
    // Only the digests are compared. Two transcripts of 12 messages each with different digests
    // are a mismatch, and the message then reads 12 vs 12.
    if (local->digest != mesh_digest)
        co_return failf("MISMATCH — the imported content differs from the bundle ({} vs {} messages). The bundle is "
                        "untouched; re-run the import (it is idempotent) and verify again.",
                        local->count, mesh_count);
    co_return print_out("  OK — content matches\n");
}

std::vector<std::pair<std::string, std::string>> parse_mapping_list(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view piece : split(value, ',')) {
        // Only the first `=` splits, so `a=b=c` gives the pair `a` and `b=c`.
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view from = trim(piece.substr(0, eq)), to = trim(piece.substr(eq + 1));
        // Both sides are copied into owned strings, so the result does not depend on the text
        // behind `value`. Order and duplicates are kept: ` a = b , c, =d` gives the single pair
        // `a`, `b`.
        if (!from.empty() && !to.empty()) pairs.emplace_back(from, to);
    }
    return pairs;
}

std::vector<std::string> parse_name_list(std::string_view value) {
    std::vector<std::string> names;
    // Names keep their order and duplicates, and each is copied out of the input text.
    for (std::string_view piece : split(value, ','))
        if (std::string_view name = trim(piece); !name.empty()) names.emplace_back(name);
    return names;
}

bool flag_bool(const FlagMap& flags, std::string_view name) {
    auto value = args_value_of(flags, name);
    if (!value) return false;
    const std::string word = to_lower_ascii(trim(*value));
    // Any word other than these three turns the flag on, an empty value included. ` No ` is
    // trimmed and lowered to `no`, which turns it off.
    return word != "false" && word != "0" && word != "no";
}

// An absent list, threshold, machine map or workspace flag leaves that option at its ImportOptions
// default, while the yes/no options are assigned on every call. `foreign_source` is not touched
// here; the migrate command sets it afterwards.
skills::ImportOptions import_options_from_flags(const FlagMap& flags) {
    skills::ImportOptions o;
    o.machine = flag_or(flags, "machine", "m");
    if (auto v = args_value_of(flags, "machine-map")) o.machine_map = parse_mapping_list(*v);
    if (auto v = args_value_of(flags, "path-map")) o.path_map = parse_mapping_list(*v);
    if (auto v = args_value_of(flags, "only")) o.only = parse_name_list(*v);
    if (auto v = args_value_of(flags, "exclude")) o.exclude = parse_name_list(*v);
    o.dry_run = flag_bool(flags, "dry-run");
    o.force = flag_bool(flags, "force");
    o.keep_security_context = flag_bool(flags, "keep-security-context");
    o.allow_incomplete = flag_bool(flags, "allow-incomplete");
    o.json = flag_bool(flags, "json");
    o.yes = flag_bool(flags, "yes") || flag_bool(flags, "y");
    if (auto v = args_value_of(flags, "confirm-above")) {
        uint64_t n = 0;
        const char* end = v->data() + v->size();
        auto [ptr, ec] = std::from_chars(v->data(), end, n);
        // The number counts only if the whole value was consumed. `50` sets 50; `50x`, `-1`, an
        // empty value or one too large for 64 bits leaves the default in place.
        if (ec == std::errc() && ptr == end && !v->empty()) o.confirm_above = n;
    }
    auto ws = flag_or(flags, "workspace", "w");
    // An empty workspace name is treated like a missing flag, so the choice is left to
    // remote_creds_and_ws.
    if (ws && !ws->empty()) o.workspace = std::move(ws);
    return o;
}

Result<std::string> import_target_machine(const skills::ImportOptions& opts) {
    if (opts.machine) return *opts.machine;
    auto own = this_machine_id();
    if (own) return std::move(*own);
    // This text is a placeholder for the dry run's report and not a machine id. A real import
    // takes the error below instead, so no session is bound to it.
    if (opts.dry_run) return std::string("<this machine — not joined yet>");
    return fail(own.error());
}

Result<void> import_refusal_error(const std::vector<skills::SessionImportResult>& results) {
    // Only the exact status `refused` counts as a failure; other statuses, and an empty list, give
    // success.
    const auto refused = std::ranges::count(results, std::string_view("refused"), &skills::SessionImportResult::status);
    if (refused == 0) return {};
    return failf("{} session(s) could not be imported — see the report above. Nothing was removed from the source; fix "
                 "and re-run (import is idempotent).",
                 refused);
}

// Imports the folders one after another and prints a single report. Bad arguments, an empty bundle
// or missing credentials end it before the first session is touched.
asio::awaitable<Result<void>> session_import_verb(const SessionWords& w) {
    if (w.positionals.size() < 2) {
        // A flag that takes no value elsewhere, written before the path, took the path as its value.
        for (std::string_view flag : {"dry-run", "force", "keep-security-context", "allow-incomplete", "yes", "y", "json"}) {
            auto value = args_value_of(w.flags, flag);
            // With an error code, is_directory answers false for a path it cannot examine instead
            // of throwing. For `import --dry-run ./b` the flag holds `./b`, a directory, so the
            // hint about word order is given.
            std::error_code ec;
            if (value && !value->empty() && fs::is_directory(*value, ec))
                co_return failf("`--{}` takes no value, so it swallowed the bundle path `{}`.\nPut the path FIRST:  "
                                "tarn session import {} --{}\n(or write the flag as `--{}=true`)",
                                flag, terminal_safe(*value), terminal_safe(*value), flag, flag);
        }
        co_return fail("usage: tarn session import <bundle-dir> [--machine <id>] [--dry-run]\nFlags that take no value "
                       "must come AFTER the bundle path.");
    }
    const fs::path bundle = w.positionals[1];
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) co_return failf("{}: not a directory", terminal_safe(bundle.string()));
    const skills::ImportOptions opts = import_options_from_flags(w.flags);

    auto list = [bundle] { return skills::legacy_session_dirs(bundle); };
    auto folders = co_await run_blocking(list);
    if (!folders) co_return refuse(folders.error());
    if (folders->empty())
        co_return failf("{}: no sessions found. Expected `sessions/<id>/session.json` (or a single "
                        "`<id>/session.json`).",
                        terminal_safe(bundle.string()));

    // Stays empty on a dry run, which therefore needs no credentials, and session_import is handed
    // the empty connection.
    std::optional<skills::ImportConnection> conn;
    if (!opts.dry_run) {
        auto chosen = co_await remote_creds_and_ws(opts.workspace);
        if (!chosen) co_return fail(chosen.error());
        // Skipped for JSON, where an extra line would keep the output from parsing.
        if (!opts.json)
            if (auto p = print_out(fmt::format("importing into workspace {}\n\n", chosen->workspace)); !p) co_return p;
        conn = skills::ImportConnection{chosen->creds.server, http_to_ws_url(chosen->creds.server), chosen->creds.token,
                                        chosen->workspace};
    }

    auto target = import_target_machine(opts);
    if (!target) co_return fail(target.error());
    const std::string machine = std::move(*target);

    // The manifest belongs to the whole bundle, so it is read once and shared by the folders in
    // the loop.
    auto read_extras = [bundle] { return skills::bundle_manifest_read(bundle); };
    const skills::BundleExtras extras = co_await run_blocking(read_extras);
    std::vector<skills::SessionImportResult> results;
    for (const fs::path& folder : *folders) {
        // Returns a result row rather than an error, so one refused session does not stop those
        // after it.
        auto one = co_await skills::session_import(folder, opts, machine, extras, conn);
        results.push_back(std::move(one));
    }
    // The report goes out before the refusal error is returned, because that error points the
    // reader to it.
    if (auto p = print_out(skills::session_import_summary(results, opts.dry_run, opts.json)); !p) co_return p;
    co_return import_refusal_error(results);
}

}  // namespace tarn::client
