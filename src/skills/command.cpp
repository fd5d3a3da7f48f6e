#include "skills/command.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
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

}  // namespace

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
    if (verb == "find" || verb == "search" || verb == "install" || verb == "add")
        return fail(fmt::format("`tarn skills {}` is not available in this build", verb));
    if (verb == "publish") return fail(std::string(kPublishRefusal));
    return fail(unknown_subcommand("skills", verb, kUsage, [] { (void)print_usage(); }));
}

}  // namespace tarn::skills
