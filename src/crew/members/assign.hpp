// `tarn feature assign`: a lead hands one of its live crew children its next piece of work without
// spawning anything — the child keeps its session, worktree, branch and context. One call re-draws
// the fence, hands over issues, renames the child and sends it the new charge, in that order; each
// step reports its own failure, every refusal comes before that step's first write, and nothing is
// rolled back (a later failure names the undo of what is already in place).
//
// The fence re-draw never fences a child out of work it already holds: the paths in flight are
// added to the lead's globs unless `--exact-area` asks for a refusal instead. A concrete path that a
// live sibling's fence holds is refused; a glob that merely overlaps one is a warning. The marker
// is written once and read back, and the receipt is computed from what the store returned.
// Runs in the command process; the git and file work is blocking and runs inline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "crew/fence/area.hpp"
#include "crew/flags.hpp"
#include "crew/fence/ownership.hpp"

namespace tarn::crew {

struct AssignOpts {
    std::string child_ref;
    std::optional<std::string> lead;
    std::vector<std::string> issue_ids;
    std::optional<std::string> area;
    FenceOp area_op = FenceOp::Replace;
    bool strict_area = false, exact_area = false, retake = false;
    std::optional<std::string> name;
    std::string extra;  // the brief
};

boost::asio::awaitable<Result<void>> feature_assign(AssignOpts o);

// What the child's marker says about its fence.
struct AreaStanding {
    struct Fenced { std::vector<std::string> areas; };
    struct NotFenced {};
    struct Unknown { std::string why; };
    std::variant<Fenced, NotFenced, Unknown> v;
};
namespace guard {
AreaStanding area_standing(const std::filesystem::path& root, std::string_view child);
}  // namespace guard

// The trimmed worktree when it is set and on disk, else the project root.
std::string fence_tree_for(std::string_view worktree, bool exists, std::string_view root);

// Whether an archived child can take work: ready, refused (reason), or resumed first (reason).
struct Reuse {
    struct Ready {};
    struct Refuse { std::string reason; };
    struct Resume { std::string reason; };
    std::variant<Ready, Refuse, Resume> v;
};
namespace recycle {
Reuse reuse(bool archived, std::string_view worktree, bool wt_exists, const AreaStanding& standing);
}  // namespace recycle

// The crew object with `feature` replaced and every other key kept, for the rename.
Json renamed_metadata(const Json& crew, std::string_view title);

namespace area {

enum class Dirt { Yes, No, Unknown };

struct Collision {
    std::string path, holder, how;
    Dirt dirty = Dirt::Unknown;
    std::optional<std::string> lead, released;
};

// The in-flight paths the fence would reject.
std::vector<std::string> widen(const std::vector<std::string>& areas, const std::vector<std::string>& in_flight);
// (sibling, its glob, our entry) for each pair equal or matching either way.
struct Clash { std::string sibling, glob, entry; };
std::vector<Clash> overlaps(const std::vector<std::pair<std::string, std::vector<std::string>>>& others,
                            const std::vector<std::string>& areas);
std::optional<std::string> overlap_warning(const std::vector<Clash>& clashes);

// The refused paths held by `holder`, in refusal order.
std::vector<std::string> paths_of_holder(const std::vector<Collision>& binding, std::string_view holder);
// The requested entries that are not among the refused paths, in request order.
std::vector<std::string> remaining_request(const std::vector<std::string>& areas, const std::vector<Collision>& binding);
std::string collision_refusal(std::string_view lead, const std::vector<std::string>& areas,
                              const std::vector<Collision>& binding, const std::vector<Collision>& released);

std::string change_line(const FenceChange& c);
// The refusal when the stored set differs from the asked one; nothing when they agree.
std::optional<std::string> write_mismatch(std::string_view child, const std::vector<std::string>& asked,
                                          const std::vector<std::string>& stored);

}  // namespace area

// The texts the fence step refuses or warns with.
std::string exact_area_refusal(std::string_view child, std::string_view brief);
std::string exact_widen_refusal(const std::vector<std::string>& added, std::string_view on, std::string_view measured,
                                std::string_view child, const std::vector<std::string>& areas);
std::string widen_notice(const std::vector<std::string>& added, size_t globs);

}  // namespace tarn::crew
