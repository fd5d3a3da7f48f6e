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
#include "skills/skills.hpp"
#include "skills/skillsync.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

namespace {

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

Result<void> skills_remove(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1].starts_with("--")) return fail("Usage: tarn skills remove <name>");
    const std::string& name = words[1];
    // The name check comes before any path is built: it is what keeps "../x" inside the directory.
    if (!valid_skill_name(name)) return fail(fmt::format("Invalid skill name \"{}\".", terminal_safe(name)));
    const fs::path target = claude_skills_dir() / name;
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    if (!fs::exists(st) && !fs::is_symlink(fs::symlink_status(target, ec)))
        return fail(fmt::format("Skill \"{}\" is not installed.", name));
    if (!fs::is_directory(st)) return fail(fmt::format("\"{}\" is not a skill directory.", name));
    // A link to a skill kept elsewhere loses only the link; remove_all never follows one.
    fs::remove_all(target, ec);
    if (ec) return fail(fmt::format("could not remove {}: {}", target.string(), ec.message()));
    return plat::write_standard_output(fmt::format("Removed skill: {}\n", name));
}

Result<void> skills_sync_verb(const std::vector<std::string>& words) {
    const bool force = std::ranges::find(words.begin() + 1, words.end(), "--force") != words.end();
    fs::path dir = claude_skills_dir();
    if (auto flag = std::ranges::find(words.begin() + 1, words.end(), "--dir"); flag != words.end() && flag + 1 != words.end())
        dir = *(flag + 1);
    if (!skill_sync_enabled())
        return plat::write_standard_output("TARN_SKILL_SYNC is off — nothing written. Unset it to sync.\n");
    auto report = skills_sync(dir, force);
    if (!report) return fail(report.error());
    std::string out;
    if (!report->written.empty() || !report->removed.empty() || !report->retired_removed.empty()) {
        out += fmt::format("Synced into {}:\n", dir.string());
        for (const auto& item : report->written) out += fmt::format("  + {}\n", item);
        for (const auto& item : report->removed) out += fmt::format("  - {} (no longer shipped)\n", item);
        for (const auto& name : report->retired_removed)
            out += fmt::format("  - {}/ (RETIRED skill — removed; its verbs no longer exist)\n", name);
    } else {
        out += fmt::format("Skills already current in {} ({} skills).\n", dir.string(), shipped_family_dirs().size());
    }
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
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = std::chrono::seconds(15);
    auto ran = plat::run_capture(std::move(opts), copts);
    if (!ran) return std::nullopt;
    std::string version(trim(utf8_lossy(ran->out)));
    if (version.empty()) return std::nullopt;
    return version;
}

Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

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
    out += fmt::format("claude      {}\n", version ? terminal_safe(*version) : std::string("not found on PATH"));
    out += fmt::format("claude-auth {}\n", auth);
    out += fmt::format("skills      {} — {}/{} files current in {}\n", state_word, state.current, total, dir.string());
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"missing", &state.missing}, {"stale", &state.stale}, {"edited locally", &state.edited}};
    for (const auto& [label, items] : lists) {
        if (items->empty()) continue;
        std::string joined;
        for (const auto& item : *items) joined += (joined.empty() ? "" : ", ") + item;
        out += fmt::format("  {}: {}\n", label, joined);
    }
    if (!state.ok()) out += "\nrun `tarn skills sync` to install this connector's copies\n";
    return plat::write_standard_output(out);
}

}  // namespace

ShippedState shipped_state(const fs::path& dir) {
    ShippedState out;
    for (const ShippedFile& f : shipped_skill_files()) {
        const std::string item = fmt::format("{}/{}", f.skill, f.path);
        auto installed = skill_file_read(dir / std::string(f.skill) / std::string(f.path));
        if (!installed || !is_valid_utf8(*installed)) {
            out.missing.push_back(item);
            continue;
        }
        if (*installed == f.text) {
            ++out.current;
            continue;
        }
        const auto marker = skill_marker_read(dir / std::string(f.skill));
        const auto* recorded = marker ? marker->recorded(f.path) : nullptr;
        if (recorded && *recorded && **recorded == sha256_lower_hex(*installed)) out.stale.push_back(item);
        else out.edited.push_back(item);
    }
    return out;
}

std::string claude_auth_text(const std::optional<std::string>& api_key, const fs::path& home, uint64_t now_ms) {
    if (api_key && !api_key->empty()) return "api key (ANTHROPIC_API_KEY)";
    auto read = plat::read_untrusted_file(home / ".claude" / ".credentials.json", 1024 * 1024);
    if (!read || !*read) return "none found (run `claude login` on that machine)";
    auto parsed = json_parse(**read);
    const Json* expires = nullptr;
    if (parsed && parsed->is_object())
        if (auto oauth = parsed->find("claudeAiOauth"); oauth != parsed->end() && oauth->is_object())
            if (auto e = oauth->find("expiresAt"); e != oauth->end() && e->is_number_integer()) expires = &*e;
    if (!expires) return "credential present, no expiry to read";
    // Kept signed: a negative expiry is as unreadable as one in seconds.
    const int64_t at = expires->is_number_unsigned() && expires->get<uint64_t>() > uint64_t(INT64_MAX)
                           ? INT64_MAX
                           : expires->get<int64_t>();
    if (at <= 1577836799999) return fmt::format("credential present, expiry UNREADABLE (expiresAt={}) — not a date; sessions here cannot run", expires->dump());
    const int64_t now = int64_t(now_ms);
    const int64_t days = (at > now ? at - now : now - at) / 86'400'000;
    if (at > now) return fmt::format("oauth valid ({}d left)", days);
    return fmt::format("OAUTH EXPIRED {}d ago — sessions here cannot run", days);
}

std::string_view skills_usage_text() { return kUsage; }

Result<void> skills_command(std::vector<std::string> words) {
    if (words.empty() || args_have_help_flag(words)) return print_usage();
    const std::string verb = words[0];
    if (verb == "list" || verb == "ls") {
        skills_list();
        return {};
    }
    if (verb == "remove" || verb == "rm") return skills_remove(words);
    if (verb == "sync") return skills_sync_verb(words);
    if (verb == "status") return skills_status_verb(words);
    if (verb == "find" || verb == "search" || verb == "install" || verb == "add")
        return fail(fmt::format("`tarn skills {}` is not available in this build", verb));
    if (verb == "publish") return fail(std::string(kPublishRefusal));
    return fail(unknown_subcommand("skills", verb, kUsage, [] { (void)print_usage(); }));
}

}  // namespace tarn::skills
