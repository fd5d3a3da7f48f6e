/*
 * Runs the `tarn skills` command: the first word picks a verb, and the whole word list, verb
 * included, is passed on to that verb's handler. Handlers return a `Result`, so usage errors,
 * refusals and failed requests travel back as error text while normal output goes to standard
 * output. `find` and `install` are coroutines and share one parser for the source flag; the other
 * verbs run without suspending. `status` builds on `shipped_state`, which compares the installed
 * files with the copies in the binary, and on `claude_auth_text`, which words the credential's
 * condition. No state is kept between calls.
 */
#include "skills/command.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "skills/library/library.hpp"
#include "skills/skills.hpp"
#include "skills/library/skillsync.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// One text serves the help output, `skills_usage_text` and the unknown-subcommand error, so a verb
// added to the dispatcher needs its line only here.
constexpr std::string_view kUsage =
    "Usage: tarn skills <subcommand>\n"
    "\n"
    "Find and install skills. The skill library is curated by tarnkit and readable by every\n"
    "workspace; publishing to it is `tarn library publish` (maintainers only).\n"
    "\n"
    "Subcommands:\n"
    "  list                 List installed skills (~/.claude/skills)\n"
    "  find [query]         Search the library; no query lists everything\n"
    "                       [--source tarnkit|kesto] [--json]\n"
    "  install <name>       Install a skill from the library [--source tarnkit|kesto] [--force]\n"
    "  remove <name>        Uninstall a skill from this machine\n"
    "  sync                 Install/refresh the tarnkit skill family this binary ships\n"
    "                       [--force] [--dir <path>] (the daemon does this at agent spawn)\n"
    "  status [--json]      connector + claude + skill versions on THIS machine\n"
    "\n"
    "Sources:\n"
    "  tarnkit   the curated library (default). Read-only to everyone but tarnkit.\n"
    "  kesto     the social plane, where anyone shares work. No skill index there yet.";

// Returned as the error of `publish`, so the command fails while still telling the user where to
// go. Nothing is looked up or sent first.
constexpr std::string_view kPublishRefusal =
    "`tarn skills publish` does not exist. Publishing a skill has two destinations and neither is this command:\n"
    "\n"
    "The LIBRARY (curated by tarnkit, read-only to everyone else):\n"
    "  tarn library publish <path> [--version <tag>]\n"
    "  Requires membership of the library workspace — run `tarn library status`.\n"
    "\n"
    "KESTO (the social plane, where anyone may share). Sharing a skill there is TWO objects,\n"
    "not one, because a skill is not itself something a person reads:\n"
    "  1. the skill entity — machine-facing, kept out of the consumer feed on purpose\n"
    "  2. an explainer or demo ABOUT it, published as a normal creation and linked to it\n"
    "  Step 2 is yours to write; no command can derive a demo from a SKILL.md. Publish it\n"
    "  with: tarn collection publish <path> --to <collection> --kind report --to-kesto\n"
    "\n"
    "To browse what people have shared: tarn skills find <query> --source kesto";

Result<void> print_usage() { return plat::write_standard_output(fmt::format("{}\n", kUsage)); }

// Expects the verb in `words[0]` and the name directly after it; a flag in that position gets the
// usage text instead of being taken for a name.
Result<void> skills_remove(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1].starts_with("--")) return fail("Usage: tarn skills remove <name>");
    const std::string& name = words[1];
    // The name check comes before any path is built: it is what keeps "../x" inside the directory.
    if (!valid_skill_name(name)) return fail(fmt::format("Invalid skill name \"{}\".", terminal_safe(name)));
    const fs::path target = claude_skills_dir() / name;
    std::error_code ec;
    // `status` follows links, so a link to a directory passes as a directory. A dangling link has
    // no status to exist by; the extra `symlink_status` test lets it past the "not installed"
    // answer, and it is then refused by the directory check below.
    const fs::file_status st = fs::status(target, ec);
    if (!fs::exists(st) && !fs::is_symlink(fs::symlink_status(target, ec)))
        return fail(fmt::format("Skill \"{}\" is not installed.", name));
    if (!fs::is_directory(st)) return fail(fmt::format("\"{}\" is not a skill directory.", name));
    // A link to a skill kept elsewhere loses only the link; remove_all never follows one.
    fs::remove_all(target, ec);
    // An error here can come after some entries were already deleted, so the failure does not mean
    // the skill is still whole.
    if (ec) return fail(fmt::format("could not remove {}: {}", target.string(), ec.message()));
    return plat::write_standard_output(fmt::format("Removed skill: {}\n", name));
}

// Flags are searched from the second word on, which relies on the dispatcher passing a list that
// holds at least the verb. Their order does not matter.
Result<void> skills_sync_verb(const std::vector<std::string>& words) {
    const bool force = std::ranges::find(words.begin() + 1, words.end(), "--force") != words.end();
    fs::path dir = claude_skills_dir();
    // The `flag + 1` test keeps the dereference below inside the list when `--dir` is the last
    // word; the default directory then stays in use.
    if (auto flag = std::ranges::find(words.begin() + 1, words.end(), "--dir"); flag != words.end() && flag + 1 != words.end())
        dir = *(flag + 1);
    // Checked before `skills_sync` is called, so switching sync off wins even over `--force`. It
    // counts as success, not as an error.
    if (!skill_sync_enabled())
        return plat::write_standard_output("TARN_SKILL_SYNC is off — nothing written. Unset it to sync.\n");
    auto report = skills_sync(dir, force);
    if (!report) return fail(report.error());
    std::string out;
    // Only real changes on disk select the "Synced" heading. Files left alone because of local
    // edits are listed afterwards in either case, so "already current" can be followed by `!`
    // lines.
    if (!report->written.empty() || !report->removed.empty() || !report->retired_removed.empty()) {
        out += fmt::format("Synced into {}:\n", dir.string());
        for (const auto& item : report->written) out += fmt::format("  + {}\n", item);
        for (const auto& item : report->removed) out += fmt::format("  - {} (no longer shipped)\n", item);
        for (const auto& name : report->retired_removed)
            out += fmt::format("  - {}/ (RETIRED skill — removed; its verbs no longer exist)\n", name);
    } else {
        out += fmt::format("Skills already current in {} ({} skills).\n", dir.string(), shipped_family_dirs().size());
    }
    // These two lists differ in what `--force` does: it overwrites an edited file of a shipped
    // skill, but an edited retired skill stays until it is removed by name.
    for (const auto& item : report->edited)
        out += fmt::format("  ! {} — edited locally, left alone (use --force to overwrite)\n", item);
    for (const auto& name : report->retired_kept)
        out += fmt::format(
            "  ! {0}/ — RETIRED skill (its verbs no longer exist), but you edited it, so it was left alone.\n"
            "      --force will NOT remove it; drop it with `tarn skills remove {0}`.\n",
            terminal_safe(name));
    return plat::write_standard_output(out);
}

// The agent's own version line, or nothing when it cannot be started or says nothing. Bounded in
// time: a hung agent must not hang a status report.
std::optional<std::string> claude_version() {
    plat::SpawnOptions opts;
    opts.argv = {"claude", "--version"};
    // With no input attached, a program that asks a question cannot wait for an answer from the
    // user's terminal.
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = std::chrono::seconds(15);
    auto ran = plat::run_capture(std::move(opts), copts);
    if (!ran) return std::nullopt;
    // The output comes from another program, so it is made valid UTF-8 before it is trimmed and
    // reaches the JSON or text report. Output of nothing but whitespace trims to empty and counts
    // as no version.
    std::string version(trim(utf8_lossy(ran->out)));
    if (version.empty()) return std::nullopt;
    return version;
}

Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// Gathers every value first and then prints it in one of two forms, so the JSON and the text
// report describe the same snapshot. Drift is reported in the output and does not make the command
// fail.
Result<void> skills_status_verb(const std::vector<std::string>& words) {
    const bool json = std::ranges::find(words.begin() + 1, words.end(), "--json") != words.end();
    const fs::path dir = claude_skills_dir();
    const ShippedState state = shipped_state(dir);
    const auto version = claude_version();
    const std::string auth =
        claude_auth_text(env_var("ANTHROPIC_API_KEY"), env_var("HOME").value_or(""), now_ms());
    const std::string state_word = state.ok() ? "ok" : "DRIFT";
    const size_t total = shipped_skill_files().size();
    if (json) {
        Json out = Json::object();
        out["state"] = state_word;
        out["installer"] = Json{{"isSelf", false}, {"daemonRunning", false}, {"commit", nullptr}};
        out["connector"] = Json{{"version", buildinfo::version}, {"commit", buildinfo::commit_short()}};
        // A missing version becomes JSON null instead of leaving the key out, so readers can rely
        // on the key being there.
        out["claude"] = version ? Json(*version) : Json(nullptr);
        out["claude_auth"] = auth;
        Json skills = Json::object();
        skills["root"] = dir.string();
        skills["families"] = string_array(shipped_family_dirs());
        skills["files"] = total;
        skills["current"] = state.current;
        skills["stale"] = string_array(state.stale);
        skills["edited"] = string_array(state.edited);
        skills["missing"] = string_array(state.missing);
        out["skills"] = std::move(skills);
        return plat::write_standard_output(out.dump(2) + "\n");
    }
    std::string out;
    out += fmt::format("connector   {} ({})\n", buildinfo::version, buildinfo::commit_short());
    // The text form goes to a terminal, so the foreign version string is escaped here; the JSON
    // form carries it unescaped because `dump` does its own quoting.
    out += fmt::format("claude      {}\n", version ? terminal_safe(*version) : std::string("not found on PATH"));
    out += fmt::format("claude-auth {}\n", auth);
    out += fmt::format("skills      {} — {}/{} files current in {}\n", state_word, state.current, total, dir.string());
    // Holds pointers into `state` to avoid copying the lists, so `state` must outlive this table.
    // The order here is the order of printing.
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"missing", &state.missing}, {"stale", &state.stale}, {"edited locally", &state.edited}};
    for (const auto& [label, items] : lists) {
        if (items->empty()) continue;
        std::string joined;
        // The separator goes in only once something is there: items "a/x" and "b/y" give "a/x,
        // b/y", with no comma at either end.
        for (const auto& item : *items) joined += (joined.empty() ? "" : ", ") + item;
        out += fmt::format("  {}: {}\n", label, joined);
    }
    if (!state.ok()) out += "\nrun `tarn skills sync` to install this connector's copies\n";
    return plat::write_standard_output(out);
}


enum class SkillSource { library, kesto };

// The first "--source"/"--from" names the source in the word after it; none means the library.
Result<SkillSource> skills_source_flag(const std::vector<std::string>& words, std::optional<std::string>* value) {
    // Only the first match counts; a second source flag is not looked at. `value` must point to an
    // optional, which stays empty without a flag and is filled before the name is checked, so the
    // error can quote it.
    auto flag = std::ranges::find_if(words, [](const std::string& w) { return w == "--source" || w == "--from"; });
    if (flag == words.end()) return SkillSource::library;
    // A following flag is not accepted as the value: `--source --json` is refused instead of being
    // read as a source named "--json".
    if (flag + 1 == words.end() || (flag + 1)->starts_with("--"))
        return fail("`--source` needs a value: `tarnkit` or `kesto`.");
    *value = *(flag + 1);
    if (**value == "tarnkit" || **value == "library") return SkillSource::library;
    if (**value == "kesto") return SkillSource::kesto;
    return fail(fmt::format("Unknown --source \"{}\". Expected `tarnkit` or `kesto`.", terminal_safe(**value)));
}

// Text from a remote row is made safe for a single line, so a line break or control character in
// it cannot disturb the table. An absent value shows as "-" to keep the column filled.
std::string text_cell(const Json& row, std::string_view key) {
    auto text = json_str(row, key);
    return text ? terminal_safe_line(*text) : std::string("-");
}

asio::awaitable<Result<void>> find_in_library(std::string query, bool json) {
    // An empty `query` is passed on as it is; that is how `find` without words lists the whole
    // library.
    auto rows = co_await skills_library_list(query);
    if (!rows) co_return fail(rows.error());
    if (rows->empty()) co_return plat::write_standard_output(fmt::format("No skills found matching \"{}\".\n", query));
    if (json) {
        Json all = Json::array();
        for (auto& row : *rows) all.push_back(std::move(row));
        co_return plat::write_standard_output(all.dump(2) + "\n");
    }
    std::vector<std::vector<std::string>> table{{"NAME", "DESCRIPTION", "AUTHOR", "VERSION"}};
    for (const Json& row : *rows) {
        auto description = json_str(row, "description");
        // Cells must follow the heading order, and the widths given to the renderer below must
        // have one entry per column. The description is shortened to 50 to match its column, and
        // before escaping, so the cut cannot split an escape sequence.
        table.push_back({text_cell(row, "alias"),
                         description ? terminal_safe_line(truncate_ellipsis(*description, 50)) : std::string("-"),
                         text_cell(row, "author"), text_cell(row, "version")});
    }
    co_return plat::write_standard_output(skills_table_render(table, {25, 50, 20, 10}));
}

// An empty first value counts as missing: a title of "" with slug "pdf-tools" shows "pdf-tools".
// When neither has text the cell is empty. Passing the same key twice means there is no fallback.
std::string kesto_text(const Json& item, std::string_view first, std::string_view second) {
    auto a = json_str(item, first);
    if (a && !a->empty()) return terminal_safe_line(*a);
    return terminal_safe_line(json_str(item, second).value_or(""));
}

asio::awaitable<Result<void>> find_on_kesto(std::string query, bool json) {
    // The query is encoded so that it stays one parameter: "a&b" is sent as "a%26b" and does not
    // start a second one. At most 50 results are asked for.
    const std::string url =
        fmt::format("{}/skills/search?q={}&limit={}", kesto_server_url(), url_encode_component(query), 50);
    // The search is public: no credential goes with it. Bounded like every other request, so a
    // kesto that never answers does not hold the command.
    std::optional<std::string> no_token;
    const uint64_t secs = request_timeout_secs();
    // The request is not awaited directly but handed to the timeout, which then drives it. Two
    // layers come back: an empty `got` means the deadline passed, while a failed `reply` inside it
    // means the exchange itself failed.
    auto exchange = send_request("GET", url, HttpHeaders{}, no_token, std::nullopt, std::nullopt);
    auto timed = request_timeout_new(secs, std::move(exchange));
    auto got = co_await request_timeout_poll(std::move(timed));
    if (!got) co_return fail(fmt::format("no reply within {}s (client deadline) for {}", secs, url));
    auto& reply = *got;
    if (!reply) co_return fail(reply.error());
    // Parsed before the status is checked, because an error reply may carry its reason in `error`.
    // A body that does not parse becomes null, so a plain-text error page still ends in the HTTP
    // failure below.
    auto parsed = json_parse(reply->body);
    const Json body = parsed ? *parsed : Json(nullptr);
    if (reply->status != 200) {
        auto detail = json_str(body, "error");
        co_return fail(fmt::format("kesto skill search failed: HTTP {} {}", reply->status,
                                   detail ? terminal_safe(*detail) : std::string("(no detail)")));
    }
    // Points into `body` without copying, so `body` must stay alive and unchanged until the output
    // is written.
    const Json* items = body.is_array() ? &body : json_arr(body, "items");
    if (!items) {
        // Quotes at most an 80-byte-scale prefix, cut on a character boundary and escaped, so a
        // large or odd reply cannot flood the terminal.
        const std::string got = body.is_null() ? std::string("a body that is not JSON")
                                               : terminal_safe(std::string(utf8_prefix(json_compact(body), 80)));
        co_return fail(fmt::format(
            "kesto's skill search answered 200 but in a shape this client does not recognise — expected an `items` "
            "array or a bare array, got `{}`. Refusing rather than reporting it as zero skills, which is what an "
            "empty list here would look like.",
            got));
    }
    // Comes before the empty check, so `--json` prints `[]` for no matches and a program reading
    // it still gets JSON.
    if (json) co_return plat::write_standard_output(items->dump(2) + "\n");
    if (items->empty())
        co_return plat::write_standard_output("No skills on kesto match that.\n(kesto currently hosts no user-authored "
                                              "skills; the search itself worked.)\n");
    std::vector<std::vector<std::string>> table{{"NAME", "DESCRIPTION", "BY"}};
    for (const Json& item : *items)
        table.push_back({kesto_text(item, "title", "slug"), kesto_text(item, "summary", "summary"),
                         kesto_text(item, "owner", "author")});
    co_return plat::write_standard_output(
        skills_table_render(table, {28, 44, 16}) +
        "\nOn kesto — shared by people, not curated by tarnkit. Install is not wired yet.\n");
}

// Takes the words by value because a coroutine can outlive its caller's temporaries; the frame
// then owns them across each suspension.
asio::awaitable<Result<void>> skills_find(std::vector<std::string> words) {
    const bool json = std::ranges::find(words, "--json") != words.end();
    std::optional<std::string> source_value;
    auto source = skills_source_flag(words, &source_value);
    if (!source) co_return fail(source.error());
    std::string query;
    // Starts at 1 to leave out the verb, and drops flags and the source's value. `find pdf tools
    // --source kesto --json` therefore searches for "pdf tools".
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("--") || (source_value && words[i] == *source_value)) continue;
        query += (query.empty() ? "" : " ") + words[i];
    }
    if (*source == SkillSource::kesto) co_return co_await find_on_kesto(std::move(query), json);
    co_return co_await find_in_library(std::move(query), json);
}

asio::awaitable<Result<void>> skills_install_verb(std::vector<std::string> words) {
    if (words.size() < 2 || words[1].starts_with("--"))
        co_return fail("Usage: tarn skills install <name> [--source tarnkit|kesto] [--force]");
    std::optional<std::string> source_value;
    auto source = skills_source_flag(words, &source_value);
    if (!source) co_return fail(source.error());
    // Refused before anything is fetched or written. The source is recognised rather than unknown,
    // so the message can explain that searching works there.
    if (*source == SkillSource::kesto)
        co_return fail("Cannot install from kesto — searching kesto works (`tarn skills find <query> --source "
                       "kesto`), but installing from it does not: a kesto skill's files live in their room file "
                       "plane, not the library's artifact plane, and there is no client for it here yet.");
    const bool force = std::ranges::find(words, "--force") != words.end();
    // A line that cannot be shown does not stop the install, which is all or nothing; it is said
    // once the install has ended, with what the install did.
    plat::CommandOutput out;
    // The callback holds a reference to `out`. That holds up because the install is awaited in
    // this same frame, so `out` lives until the last progress line; starting the install detached
    // would break it.
    SkillProgress progress = [&out](std::string_view text) { out.write(text); };
    auto done = co_await skill_install(words[1], force, std::move(progress));
    if (!done) co_return fail(out.beside(done.error()));
    const std::string after = fmt::format(" — the skill was installed at {}", done->path.string());
    co_return out.result(after);
}

}  // namespace

// Puts each shipped file into exactly one group, so `current` plus the sizes of the three lists
// equals the number of shipped files. Reads only and changes nothing.
ShippedState shipped_state(const fs::path& dir) {
    ShippedState out;
    for (const ShippedFile& f : shipped_skill_files()) {
        const std::string item = fmt::format("{}/{}", f.skill, f.path);
        auto installed = skill_file_read(dir / std::string(f.skill) / std::string(f.path));
        // A file that cannot be read or is not valid UTF-8 is listed as missing, along with one
        // that is not there.
        if (!installed || !is_valid_utf8(*installed)) {
            out.missing.push_back(item);
            continue;
        }
        if (*installed == f.text) {
            ++out.current;
            continue;
        }
        // The marker tells an old copy from a changed one. If the installed text still has the
        // recorded digest, nobody touched it since and it is stale; after one added line the
        // digest differs and it is edited. With no marker, or no digest for the file, it counts as
        // edited, which is the cautious answer because sync leaves edited files alone.
        const auto marker = skill_marker_read(dir / std::string(f.skill));
        const auto* recorded = marker ? marker->recorded(f.path) : nullptr;
        if (recorded && *recorded && **recorded == sha256_lower_hex(*installed)) out.stale.push_back(item);
        else out.edited.push_back(item);
    }
    return out;
}

std::string claude_auth_text(const std::optional<std::string>& api_key, const fs::path& home, uint64_t now_ms) {
    // A key in the environment decides the answer before the credential file is opened. An empty
    // key counts as none.
    if (api_key && !api_key->empty()) return "api key (ANTHROPIC_API_KEY)";
    // Reads at most 1 MiB. A failed read and an absent file give the same answer, since neither
    // leaves a credential to describe.
    auto read = plat::read_untrusted_file(home / ".claude" / ".credentials.json", 1024 * 1024);
    if (!read || !*read) return "none found (run `claude login` on that machine)";
    auto parsed = json_parse(**read);
    // Stays null unless every level has the expected type, so broken JSON, a missing object or an
    // expiry stored as text or a fraction all end in "no expiry to read". The pointer refers into
    // `parsed`, which must outlive its uses.
    const Json* expires = nullptr;
    if (parsed && parsed->is_object())
        if (auto oauth = parsed->find("claudeAiOauth"); oauth != parsed->end() && oauth->is_object())
            if (auto e = oauth->find("expiresAt"); e != oauth->end() && e->is_number_integer()) expires = &*e;
    if (!expires) return "credential present, no expiry to read";
    // Kept signed: a negative expiry is as unreadable as one in seconds.
    const int64_t at = expires->is_number_unsigned() && expires->get<uint64_t>() > uint64_t(INT64_MAX)
                           ? INT64_MAX
                           : expires->get<int64_t>();
    // Also catches an expiry written in seconds: 1700000000 is far below the limit and is called
    // unreadable instead of being shown as expired decades ago. Past this line `at` is positive,
    // so the subtraction below cannot overflow.
    if (at <= 1577836799999) return fmt::format("credential present, expiry UNREADABLE (expiresAt={}) — not a date; sessions here cannot run", expires->dump());
    const int64_t now = int64_t(now_ms);
    // Whole days in milliseconds, rounded down: 90,000,000 ms left gives "1d left", and 80,000,000
    // gives "0d left". The larger value comes first so the count is never negative; an expiry
    // equal to `now` counts as expired 0 days ago.
    const int64_t days = (at > now ? at - now : now - at) / 86'400'000;
    if (at > now) return fmt::format("oauth valid ({}d left)", days);
    return fmt::format("OAUTH EXPIRED {}d ago — sessions here cannot run", days);
}

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view skills_usage_text() { return kUsage; }

asio::awaitable<Result<void>> skills_command(std::vector<std::string> words) {
    // Help is handled before any verb, so a recognised help flag prints the usage and neither
    // removes, syncs nor installs anything.
    if (words.empty() || args_have_help_flag(words)) co_return print_usage();
    // A copy, not a reference, because `words` is moved into some of the handlers below.
    const std::string verb = words[0];
    if (verb == "list" || verb == "ls") {
        skills_list();
        co_return Result<void>{};
    }
    if (verb == "remove" || verb == "rm") co_return skills_remove(words);
    if (verb == "sync") co_return skills_sync_verb(words);
    if (verb == "status") co_return skills_status_verb(words);
    if (verb == "find" || verb == "search") co_return co_await skills_find(std::move(words));
    if (verb == "install" || verb == "add") co_return co_await skills_install_verb(std::move(words));
    if (verb == "publish") co_return fail(std::string(kPublishRefusal));
    // The callback lets the helper print the usage itself; a failure to print it is dropped, since
    // the command is already returning an error.
    co_return fail(unknown_subcommand("skills", verb, kUsage, [] { (void)print_usage(); }));
}

}  // namespace tarn::skills
