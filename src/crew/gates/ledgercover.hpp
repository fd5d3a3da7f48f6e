// Whether a merge that runs no oracle lands code nothing judged: does the branch change any path
// under the repository's gated pathspec, and if it does, does a green verdict recorded on this box
// cover the tree that lands? A record covers a tree when the digest of its covered paths in that
// tree equals the `gatedTree` it stored — the suite judged byte-identical content there, whatever
// else differs. "Could not check" is always `Unknown`, never a pass; `Missing` only when both
// questions were answered. Git computes the landing tree and the digests without touching a
// working tree. Blocking; keeps no state; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crew/landing/mergeinput.hpp"
#include "gate/cover.hpp"
#include "gate/verdicts.hpp"

namespace tarn::crew {

struct LedgerCover {
    struct NothingGated {};
    struct Covered { std::string sha; };
    struct Missing { std::vector<std::string> files; std::string why; };
    struct Unknown { std::string why; };
    std::variant<NothingGated, Covered, Missing, Unknown> v;
    std::string sentence(std::string_view branch, std::string_view base) const;
};

struct TransferAnswer {
    struct Holds {};
    struct OwnTree { std::string judged, lands; };
    struct ThirdTree { std::string judged; std::optional<std::string> branch; std::string lands; };
    struct Unknown { std::string why; };
    std::variant<Holds, OwnTree, ThirdTree, Unknown> v;
    // The refusal sentence of `OwnTree` and `ThirdTree`; empty for the others.
    std::string sentence(std::string_view branch, std::string_view base) const;
};

// The pathspecs the repository's gate script declares (`--default-covers`), else "connector" and
// "tools".
std::vector<std::string> repository_covered_pathspecs(const std::filesystem::path& project_root);

LedgerCover ledger_cover(const std::filesystem::path& dir, const MergeBackInput& input);
TransferAnswer landing_transfer(const std::filesystem::path& repo, std::string_view base_ref, std::string_view tip,
                                const ::tarn::gate::Verdict& record);
// The newest green record whose covered subtree holds at `tree`; failing that the newest that
// judged a different one; failing that the newest that could not be compared.
std::optional<std::pair<::tarn::gate::Verdict, ::tarn::gate::ExactAnswer>> nearest_green_cover(
    const std::filesystem::path& dir, const std::filesystem::path& repo, std::string_view tree);

}  // namespace tarn::crew
