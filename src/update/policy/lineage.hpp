// Whether installing a published build moves this machine forward: git is asked, in the source
// checkout this binary was built from (a build setting), whether the release's commit is an
// ancestor of the running build's. Version numbers cannot tell: a machine may run a build ahead of
// the release, and two builds may share one version string. From the answer come the refusal of a
// backwards install and the caveat of a direction nobody here can verify.
//
// Answers are kept for the life of the process (at most 256; the table is emptied when full), so
// git runs at most once per pair of commits. The cache's lock is held for a lookup or an insert
// only, never while git runs. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::update {

enum class TargetLineage : uint8_t { behind, not_behind, unknowable };

// The checkout recorded at build time (TARN_SOURCE_CHECKOUT); empty when the build recorded none.
std::string_view recorded_source_checkout();

// Both commits known (trimmed, not empty, not "unknown") and their trimmed texts different.
bool commits_known_and_different(std::string_view a, std::string_view b);

// Not-behind without git when either commit is unknown or both are the same; unknowable when the
// checkout is not a directory here or git cannot answer. The commits reach git as given.
TargetLineage commit_lineage_in(const std::filesystem::path& checkout, std::string_view target,
                                std::string_view build);
// commit_lineage_in with the recorded checkout.
TargetLineage commit_lineage(std::string_view target, std::string_view build);

// The refusal of a non-deliberate install whose commit is an ancestor of the running one.
std::optional<std::string> backwards_refusal(std::string_view build_commit, std::string_view target_version,
                                             std::string_view target_commit, TargetLineage lineage, bool deliberate);

// The caveat of a non-deliberate install of the same version string at another build when git
// could not order the two.
std::optional<std::string> direction_caveat(std::string_view build_commit, std::string_view from_version,
                                            std::string_view target_commit, std::string_view target_version,
                                            TargetLineage lineage, bool deliberate);

}  // namespace tarn::update
