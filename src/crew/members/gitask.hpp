// One command's questions to git, each asked once. A read-only command (the roster, the check of
// one child or of all of them) makes one `GitAsk` and hands it to every blocking task that reads a
// repository; while a task holds `GitAsk::Use`, the crew's git runner brings every read through it:
//
// - A read already asked in the same tree with the same arguments is answered again from memory.
//   A question about refs alone (no HEAD, index or reflog in it) is keyed by the repository's
//   common directory, so sibling worktrees share its answer.
// - Every porcelain view of a tree's status (untracked files listed or not, NUL-terminated or
//   not) comes from one `git status --porcelain=v2 -z --untracked-files=all` of that tree. A view
//   that cannot be rebuilt byte for byte from it (a path git would quote, submodules under a
//   caller that did not ask for them) is asked of git as before; untracked folders collapse as git
//   would collapse them, told by one `ls-tree` of the folders in question.
// - A base branch is resolved once per repository: one `for-each-ref` of the names git would try.
//
// Nothing is kept beyond the object: a new command asks afresh. Only reads are remembered; a verb
// that may change a repository, a network run or a run with a time limit always runs.
// Thread-safe: one lock around the tables, never held while git runs.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crew/spawn/base.hpp"
#include "platform/process.hpp"

namespace tarn::crew {

// What one run of git answered.
struct GitRun {
    plat::ExitStatus status;
    std::string out, err;
    bool timed_out = false;
};

// Runs `git <args>` in the tree being asked about, as the runner would without an ask.
using GitRunNow = std::function<Result<GitRun>(const std::vector<std::string>& args)>;

namespace gitfiles {
// One ref as `for-each-ref` lists it (see crew/members/gitfiles.hpp).
struct Ref {
    std::string type, sha, short_sha, peeled_type, peeled_sha, peeled_short, symref;
};
using RefTable = std::map<std::string, Ref, std::less<>>;
// Where a tree's repository lives, when the files can say so as git would find it.
struct Place {
    std::filesystem::path gitdir, common;  // canonical
};
}  // namespace gitfiles

namespace gitask {

// One entry of a v2 status, with the letters the v1 porcelain prints (' ' for unchanged).
struct TreeEntry {
    char x = ' ', y = ' ';
    bool untracked = false, submodule = false;
    std::string path, orig;  // `orig`: the source of a rename or copy
};
// The entries of `git status --porcelain=v2 -z`: tracked ones in path order (as the v1 porcelain
// lists them, unmerged among the rest), then untracked ones in git's order; nothing when a record
// does not parse.
std::optional<std::vector<TreeEntry>> parse_status_v2(std::string_view out);

enum class Untracked { All, None, Normal };
struct StatusView {
    Untracked untracked = Untracked::All;
    bool nul = false;               // -z
    bool submodules_named = false;  // --ignore-submodules=none
};
// The view a status argument list asks for; nothing for anything else (paths, other flags).
std::optional<StatusView> status_view_of(const std::vector<std::string>& args);
// The folders whose place in the index decides how `--untracked-files=normal` lists the untracked
// entries: every folder above one that holds nothing the status shows as tracked.
std::vector<std::string> folders_to_ask(const std::vector<TreeEntry>& entries);
// The entries with the untracked ones as that mode lists them: each collapsed into the topmost
// folder above it that holds nothing in the index ("dir/"). `in_head`: those of the asked folders
// that are trees in HEAD. Nothing when the index cannot be told from these (something staged for
// removal under a folder of HEAD that holds nothing else the status shows).
std::optional<std::vector<TreeEntry>> collapse_untracked(const std::vector<TreeEntry>& entries,
                                                         const std::vector<std::string>& in_head);

// The v1 porcelain text of `view`, or nothing when it cannot be rebuilt exactly from `entries`
// (which come through `collapse_untracked` for the normal mode).
std::optional<std::string> render_status(const std::vector<TreeEntry>& entries, const StatusView& view);

// The repository `dir` belongs to, as its common git directory (canonical), from the files alone
// (`gitfiles::place_of`); nothing when it cannot be told (then nothing is shared between trees).
std::optional<std::string> common_dir_key(const std::filesystem::path& dir);

// Whether `git <args>` only reads, so a second ask in the same command may be answered from memory.
bool remembered(const std::vector<std::string>& args);
// Whether its answer depends on refs and objects alone, never on the tree it runs in.
bool refs_only(const std::vector<std::string>& args);

// The refs `git rev-parse` would try for `name`, in its order; nothing for a name it would read as
// something other than a ref (an object id, revision syntax).
std::optional<std::vector<std::string>> ref_candidates(std::string_view name);

// What the ref listing says of one name `git rev-parse` would resolve.
struct ListedRef {
    enum class Kind { Unknown, Missing, Found } kind = Kind::Unknown;  // Unknown: ask rev-parse
    std::string full, sha;  // the one ref it names and its commit's short id, when found
};
// One `git for-each-ref` of every ref git would try for `names`, read as `rev-parse --verify
// --short <name>^{commit}` and `--symbolic-full-name <name>` would answer; `Unknown` wherever the
// listing cannot answer exactly (an ambiguous or symbolic ref, a name that may be an object id).
inline constexpr std::string_view kBaseListingFormat =
    "--format=%(refname)%00%(objecttype)%00%(objectname:short)%00%(*objecttype)%00%(*objectname:short)%00%(symref)";
std::vector<ListedRef> listed_refs(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace gitask

class GitAsk {
public:
    GitAsk() = default;
    GitAsk(const GitAsk&) = delete;
    GitAsk& operator=(const GitAsk&) = delete;

    // Makes `ask` the calling thread's while it lives (nesting restores the one before).
    class Use {
    public:
        explicit Use(GitAsk& ask);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        GitAsk* before_;
    };
    // The ask the calling thread holds, else nothing.
    static GitAsk* current();

    // The answer to `git <args>` in `dir` (`utc`: run with TZ=UTC), asked through `run` only when
    // nothing answers it already.
    Result<GitRun> answer(const std::filesystem::path& dir, const std::vector<std::string>& args, bool utc,
                          const GitRunNow& run);

    // The resolution of `base` in the repository of `dir`, made by `resolve` once per repository.
    BaseResolution base(const std::filesystem::path& dir, std::string_view base,
                        const std::function<BaseResolution()>& resolve);

    // Runs `read(i)` for every i below `n`, a few at a time on threads of their own that hold this
    // ask; returns once all have, rethrowing the first exception one of them threw.
    void each(size_t n, const std::function<void(size_t)>& read);

    // How many git processes this ask has started.
    size_t runs() const;

private:
    std::optional<std::vector<gitask::TreeEntry>> collapsed(const std::filesystem::path& dir,
                                                            const std::vector<gitask::TreeEntry>& entries,
                                                            const GitRunNow& run);
    // A second asker of a question in flight waits for the first one's answer.
    Result<GitRun> ask_once(const std::string& key, const std::vector<std::string>& args, const GitRunNow& run);

    // The answer the repository's files and its one ref listing give, when they give one.
    std::optional<GitRun> from_files(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                     const GitRunNow& run);
    // Where `dir`'s repository lives, found once per tree for the command (the files do not move
    // under a command that only reads).
    std::optional<gitfiles::Place> place(const std::filesystem::path& dir);

    mutable std::mutex mu_;
    std::map<std::string, std::shared_future<Result<GitRun>>> answers_;
    // Each repository's refs, listed once (keyed by its common directory); null when unreadable.
    std::map<std::string, std::shared_future<std::shared_ptr<const gitfiles::RefTable>>> ref_tables_;
    std::map<std::string, std::shared_future<BaseResolution>> bases_;
    std::map<std::string, std::optional<gitfiles::Place>> places_;
    size_t runs_ = 0;
};

}  // namespace tarn::crew
