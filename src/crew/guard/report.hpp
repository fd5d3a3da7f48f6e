// `tarn feature guard`: the read-only view of the commit guard — whether git will run the guard's
// hooks here, which build's rules those hooks carry, which crew children are fenced where and with
// what, who holds a path, and where the marker store and the claim store disagree. Its only change
// is putting the hooks back (`--install`). Absence is always said in words.
// Runs in the command process; blocking (git, file reads).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crew/fence/area.hpp"
#include "crew/fence/claims.hpp"
#include "crew/fence/marker.hpp"

namespace tarn::crew {

namespace guard {

// One hook file as found: its path (none without a hooks directory), whether a file is there, and
// whether it is ours.
struct HookRow {
    std::string name;
    std::optional<std::filesystem::path> path;
    bool exists = false, ours = false;
};
std::vector<HookRow> hook_rows(const std::filesystem::path& repository);

// Where the report asks whether the running program was built from the tree at a repository (a
// "tarn: …" line, or none): the issue area's source check, which this area does not include; the
// command front end installs it at start. Until then there is no such line.
using BuildTreeWarning = std::function<std::optional<std::string>(const std::filesystem::path&)>;
void build_tree_warning_set(BuildTreeWarning ask);

// For each installed hook of ours, a line when its body is not both this binary's and the tree's
// copy (under the repository, at `hook_source_path`); when there is one, the build-tree warning
// last.
std::vector<std::string> provenance_report(const std::filesystem::path& repository, const std::vector<HookRow>& rows);

struct Disagreement {
    std::string path, claimed_by, area_holder, via, note;
};
// A claim whose path a different live child also holds through its area glob.
std::vector<Disagreement> store_disagreements(const std::vector<ArmedChild>& roster, const std::vector<Claim>& claims);

struct Subject {
    std::string id, how;
    bool named = false;
};
struct SubjectBlock {
    std::string outcome;  // "fenced", "unfenced" or "unknown"
    std::vector<std::string> lines;
};
SubjectBlock subject_lines(const Subject& subject, const std::vector<ArmedChild>& roster,
                           const std::vector<Claim>& claims, const std::vector<Disagreement>& disagreements);

}  // namespace guard

// Fails only for a named subject that answers to no marker (after the listing was printed).
Result<void> subject_verdict(const std::optional<guard::Subject>& subject, const guard::SubjectBlock& block);

struct GuardOptions {
    bool install = false, print = false, json = false, all = false;
    std::optional<std::string> path;          // --path
    std::optional<std::string> subject;       // the first positional
    std::optional<std::string> this_session;  // TARNKIT_SESSION_ID when non-empty
};
Result<void> feature_guard(const GuardOptions& options);

}  // namespace tarn::crew
