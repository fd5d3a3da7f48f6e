#include "skills/library/skillsync.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/agent/startops.hpp"
#include "skills/skills.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

namespace {

// A recorded path names a file inside its skill only when it is relative and never climbs: the
// marker is a file anyone with the directory can edit, and its paths decide what is deleted.
bool inside_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    for (const std::string& part : split(path, '/'))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

std::optional<std::string> file_hash(const fs::path& path) {
    auto bytes = skill_file_read(path);
    if (!bytes) return std::nullopt;
    return sha256_lower_hex(*bytes);
}

std::string marker_text(const std::vector<std::pair<std::string, std::string>>& record) {
    Json files = Json::object();
    for (const auto& [path, hash] : record) files[path] = hash;
    Json marker = Json::object();
    marker["managed_by"] = "tarn";
    marker["version"] = "0.0.1";
    marker["files"] = std::move(files);
    return marker.dump(2);
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    return plat::write_private_file_atomic(path, bytes);
}

// One family skill: its files brought to the shipped texts (edits kept unless forced), files no
// longer shipped removed when untouched, and its marker rewritten.
Result<void> sync_one(const fs::path& dir, const std::string& name, bool force, SyncReport& report) {
    const fs::path skill_dir = dir / name;
    const SkillMarker previous = skill_marker_read(skill_dir).value_or(SkillMarker{});
    std::vector<std::pair<std::string, std::string>> record;
    for (const ShippedFile& f : shipped_skill_files()) {
        if (f.skill != name) continue;
        const std::string item = name + "/" + std::string(f.path);
        const fs::path target = skill_dir / std::string(f.path);
        const std::string shipped_hash = sha256_lower_hex(f.text);
        auto current = skill_file_read(target);
        if (current && !is_valid_utf8(*current)) current.reset();
        if (current && *current == f.text) {
            record.emplace_back(f.path, shipped_hash);
            continue;
        }
        const auto* was = previous.recorded(f.path);
        if (current && !force && was && *was && sha256_lower_hex(*current) != **was) {
            report.edited.push_back(item);
            record.emplace_back(f.path, **was);
            continue;
        }
        if (auto w = write_whole(target, f.text); !w) return fail(w.error().context("could not write " + target.string()));
        report.written.push_back(item);
        record.emplace_back(f.path, shipped_hash);
    }
    for (const auto& [path, hash] : previous.files) {
        if (std::ranges::any_of(record, [&](const auto& r) { return r.first == path; })) continue;
        if (!inside_path(path) || !hash) continue;
        const fs::path target = skill_dir / path;
        const auto now = file_hash(target);
        if (!now || *now != *hash) continue;
        std::error_code ec;
        fs::remove(target, ec);
        // Reported only once it is gone; kept in the record so the next sync tries again.
        if (ec && fs::exists(fs::symlink_status(target))) {
            record.emplace_back(path, *hash);
            continue;
        }
        report.removed.push_back(name + "/" + path);
    }
    if (auto made = plat::create_missing_dirs(skill_dir); !made)
        return fail(made.error().context("could not create " + skill_dir.string()));
    if (auto w = plat::write_private_file_atomic(skill_dir / kSkillMarkerName, marker_text(record)); !w)
        return fail(w.error().context("could not write the marker of " + skill_dir.string()));
    return {};
}

// A skill an earlier build shipped: removed whole only when every recorded file is intact and
// nothing else is in it.
void sync_retired(const fs::path& dir, SyncReport& report) {
    const std::vector<std::string> family = shipped_family_dirs();
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return;
    std::ranges::sort(entries);
    for (const fs::path& entry : entries) {
        std::error_code tec;
        // A link is never followed to what it names: only a directory inside the skills directory
        // is this sync's to remove.
        if (fs::is_symlink(fs::symlink_status(entry, tec)) || !fs::is_directory(entry, tec)) continue;
        const std::string name = entry.filename().native();
        if (!is_valid_utf8(name) || std::ranges::find(family, name) != family.end()) continue;
        const auto marker = skill_marker_read(entry);
        if (!marker || marker->managed_by != "tarn") continue;
        // A sync killed while it wrote into this skill left a temporary beside a file it records:
        // its writer is gone, so it is no edit of the user's.
        for (const auto& [path, hash] : marker->files)
            if (inside_path(path)) plat::remove_dead_temporaries(entry / path);
        plat::remove_dead_temporaries(entry / kSkillMarkerName);
        bool intact = true;
        std::vector<std::string> recorded;
        for (const auto& [path, hash] : marker->files) {
            recorded.push_back(path);
            if (!inside_path(path) || !hash || file_hash(entry / path) != *hash) {
                intact = false;
                break;
            }
        }
        if (!intact || !skill_tree_files(entry, recorded)) {
            report.retired_kept.push_back(name);
            continue;
        }
        fs::remove_all(entry, tec);
        if (!tec) report.retired_removed.push_back(name);
    }
}

}  // namespace

const std::optional<std::string>* SkillMarker::recorded(std::string_view path) const {
    for (const auto& [p, h] : files)
        if (p == path) return &h;
    return nullptr;
}

std::vector<std::string> shipped_family_dirs() {
    std::set<std::string> names;
    for (const ShippedFile& f : shipped_skill_files()) names.emplace(f.skill);
    return {names.begin(), names.end()};
}

std::optional<SkillMarker> skill_marker_read(const fs::path& skill_dir) {
    const auto text = skill_file_read(skill_dir / kSkillMarkerName);
    if (!text) return std::nullopt;
    auto parsed = json_parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    SkillMarker m;
    if (auto by = parsed->find("managed_by"); by != parsed->end() && by->is_string()) m.managed_by = by->get<std::string>();
    if (auto files = parsed->find("files"); files != parsed->end() && files->is_object())
        for (const auto& [path, hash] : files->items())
            m.files.emplace_back(path, hash.is_string() ? std::optional(hash.get<std::string>()) : std::nullopt);
    return m;
}

bool skill_tree_files(const fs::path& root, const std::vector<std::string>& recorded) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code tec;
        const fs::file_status st = it->symlink_status(tec);
        if (tec) return false;
        if (fs::is_directory(st)) continue;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (rel.empty()) return false;
        if (rel == kSkillMarkerName || std::ranges::find(recorded, rel) != recorded.end()) continue;
        return false;
    }
    return !ec;
}

bool skill_sync_enabled() { return !session::skill_sync_disabled(); }

std::vector<std::string> skills_installed_list(const fs::path& dir) {
    std::vector<std::string> out;
    for (const std::string& name : shipped_family_dirs()) {
        std::error_code ec;
        if (fs::exists(dir / name / "SKILL.md", ec)) out.push_back((dir / name).string());
    }
    return out;
}

void agent_skills_install() {
    session::AgentSkillHooks hooks;
    hooks.sync = []() -> Result<std::optional<std::string>> {
        const fs::path dir = claude_skills_dir();
        auto report = skills_sync(dir, false);
        if (!report) return fail(report.error());
        return skills_sync_line(*report, dir);
    };
    hooks.installed_roots = [] { return skills_installed_list(claude_skills_dir()); };
    session::agent_skill_hooks_set(std::move(hooks));
}

std::optional<std::string> skills_sync_line(const SyncReport& report, const fs::path& dir) {
    const size_t files = report.written.size() + report.removed.size();
    if (files == 0 && report.retired_removed.empty() && report.edited.empty()) return std::nullopt;
    const std::string retired =
        report.retired_removed.empty() ? "" : fmt::format(", removed retired skill(s) {}", fmt::join(report.retired_removed, ", "));
    const std::string edited =
        report.edited.empty() ? "" : fmt::format(" ({} left as edited locally)", report.edited.size());
    return fmt::format("synced {} file(s){} into {}{}", files, retired, dir.string(), edited);
}

Result<SyncReport> skills_sync(const fs::path& dir, bool force) {
    SyncReport report;
    for (const std::string& name : shipped_family_dirs())
        if (auto one = sync_one(dir, name, force, report); !one) return fail(one.error());
    sync_retired(dir, report);
    return report;
}

}  // namespace tarn::skills
