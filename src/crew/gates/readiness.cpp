/*
 * Judges whether a child's branch may be merged and words the answer. `assess_child_with` combines
 * the agent state it is handed with four readings: recent writes in the worktree, the done record,
 * the gate evidence for the tip, and what the merge would land. `refusals` turns them into reasons
 * to say no, and the text and JSON renderers show them. For the writes, `rd_listing` collects
 * names and perhaps git's index, `rd_times` finds their times, and `scan` holds those against a
 * window. The times are views into their listing, so the two must move together. A question that
 * got no answer stays a state of its own.
 */
#include "crew/gates/readiness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/gates/indexfile.hpp"
#include "crew/gates/ledgercover.hpp"
#include "crew/gates/rewake.hpp"
#include "crew/members/gitask.hpp"
#include "gate/verdicts.hpp"
#include "platform/files.hpp"

namespace tarn::crew::readiness {
namespace fs = std::filesystem;

namespace {

// Joins several lambdas into one visitor, so `std::visit` picks the handler by the alternative's
// type. An alternative that no handler accepts is a compile error, which is how a new state gets
// noticed in the renderers below.
template <class... F> struct rd_overload : F... { using F::operator()...; };
template <class... F> rd_overload(F...) -> rd_overload<F...>;

std::string rd_short8(std::string_view sha) { return std::string(sha.substr(0, 8)); }

// Subtraction that stops at zero. A file time ahead of the clock, say 130 against a now of 100,
// gives age 0; plain unsigned subtraction would wrap to a huge age and make the newest file look
// the oldest.
uint64_t rd_sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Both trimmed, both longer than 6 characters, compared over the shorter length.
bool rd_same_commit(std::string_view recorded, std::string_view tip) {
    // A recorded id of seven characters matches a full tip that starts with it. Six characters or
    // fewer, or an empty id, match nothing, so a short fragment cannot pass for the tip.
    recorded = trim(recorded), tip = trim(tip);
    if (recorded.size() <= 6 || tip.size() <= 6) return false;
    size_t n = std::min(recorded.size(), tip.size());
    return recorded.substr(0, n) == tip.substr(0, n);
}

// The inconclusive count travels only with a green on the tip; a green on another commit does not
// vouch for this one, so its count is dropped.
GateEvidence rd_green_or_other(std::string oracle, std::string_view sha, std::string_view tip, uint64_t inconclusive) {
    if (rd_same_commit(sha, tip)) return {GateEvidence::GreenOnTip{std::move(oracle), std::string(sha), inconclusive}};
    return {GateEvidence::GreenOnOtherSha{std::move(oracle), std::string(sha), std::string(tip)}};
}

// `selection_is_full` has three answers and only a definite yes counts here, so a missing or
// unknown selection is not a full run. A run in which no test passed is not one either.
bool rd_full_run(const ::tarn::gate::Verdict& r) {
    return r.passed > 0 && selection_is_full(r.selection.value_or("")) == std::optional<bool>(true);
}

// The stat of each listed file through an open handle on its folder. A listing comes in path order,
// so the names of one folder follow each other and the kernel walks the worktree's own path once a
// folder rather than once a file. Links are followed as stat() follows them.
class RdFolderStat {
public:
    explicit RdFolderStat(const fs::path& root) : root_(root) {}
    ~RdFolderStat() {
        if (fd_ >= 0) ::close(fd_);
    }
    RdFolderStat(const RdFolderStat&) = delete;
    RdFolderStat& operator=(const RdFolderStat&) = delete;

    bool stat(std::string_view name, struct stat& st) {
        const size_t slash = name.rfind('/');
        const std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
        // `opened_` is needed because files in the root have an empty folder name, the same as the
        // initial `dir_`. Without it the first such name would look like a repeat and no handle
        // would be opened. A failed open is remembered too, so the folder's other names fail
        // without a new attempt.
        if (!opened_ || dir != dir_) {
            if (fd_ >= 0) ::close(fd_);
            dir_.assign(dir);
            opened_ = true;
            const fs::path folder = dir.empty() ? root_ : root_ / dir_;
            // `O_PATH` is enough, since the handle only serves as the starting point for
            // `fstatat`; the folder itself need not be readable.
            fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd_ < 0) return false;
        const std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
        return ::fstatat(fd_, base.c_str(), &st, 0) == 0;
    }

private:
    fs::path root_;
    std::string dir_;
    bool opened_ = false;
    // Owned by this object and closed on a change of folder and on destruction, hence the deleted
    // copy operations. Negative before the first name and after an open that failed.
    int fd_ = -1;
};

// `path` with every run of slashes written as one: two paths are equal as paths (part by part)
// exactly when these spellings are equal.
std::string rd_path_parts(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // A slash is dropped only when the last character written was one too: "a//b///c" becomes
    // "a/b/c", and a leading slash stays.
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
    return out;
}

constexpr std::string_view kLedgerOracle = "cargo-test-gate";
constexpr std::string_view kPhrase = "a file git does not ignore";

}  // namespace

std::string_view GateEvidence::kind() const {
    static constexpr std::string_view words[] = {"green-on-tip",        "green-on-other-sha", "green-by-transfer",
                                                 "green-sha-unknown",   "voided-by-tree-move", "red",
                                                 "unreadable",          "none"};
    // Indexed by the variant's position, so the words must stay in the order in which the
    // alternatives are declared.
    return words[v.index()];
}
// Lets `assess_child_with` choose between the done record's evidence and the ledger's. Only
// evidence that vouches for the tip ranks above 1; a red, an unreadable record, a voided run and a
// green on some other commit all tie there, and a tie is settled by the caller.
int GateEvidence::rank() const {
    if (std::holds_alternative<GreenOnTip>(v)) return 3;
    if (std::holds_alternative<GreenByTransfer>(v)) return 2;
    if (std::holds_alternative<None>(v)) return 0;
    return 1;
}
bool GateEvidence::vouches_for_tip() const {
    return std::holds_alternative<GreenOnTip>(v) || std::holds_alternative<GreenByTransfer>(v);
}

OracleBinding OracleBinding::of(const std::optional<std::string>& configured) {
    // A blank oracle counts as none configured. Any other is kept as written, untrimmed, because
    // `describe_with` quotes it to the reader.
    if (!configured || trim(*configured).empty()) return {};
    return {*configured};
}

GateLedger GateLedger::default_for_user() { return {::tarn::gate::default_verdict_dir()}; }

// No value means the text does not say, which callers must keep apart from false. Only the exact
// full-suite text gives true; "cargo test · crate x" gives false, and "unknown" or any other
// wording gives no value.
std::optional<bool> selection_is_full(std::string_view selection) {
    selection = trim(selection);
    if (selection.empty() || selection == "unknown") return std::nullopt;
    if (selection == FULL_SUITE_SELECTION) return true;
    if (selection.starts_with("cargo test") && selection.find(" · crate ") != std::string_view::npos) return false;
    return std::nullopt;
}

std::pair<std::vector<std::string>, std::vector<std::string>> classify_dirt(std::string_view body) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    size_t at = 0;
    while (at <= body.size()) {
        size_t nl = body.find('\n', at);
        std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        // The loop also runs with `at` equal to the size, so the end is marked by going one past
        // it. A body that ends in a newline yields one last empty line, which the length test
        // below drops.
        at = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Two status letters, a blank and at least one character of path: anything shorter cannot
        // name a file.
        if (line.size() < 4) continue;
        std::string_view path = trim(line.substr(2));
        if (size_t arrow = path.rfind(" -> "); arrow != std::string_view::npos) path = trim(path.substr(arrow + 4));
        if (path.empty()) continue;
        (line.substr(0, 2) == "??" ? out.second : out.first).emplace_back(path);
    }
    return out;
}

// The members start out empty and the assignment does the work, so the rebasing of the views is
// written in one place.
ListedTimes::ListedTimes(ListedTimes&& o) noexcept { *this = std::move(o); }

ListedTimes& ListedTimes::operator=(ListedTimes&& o) noexcept {
    if (this == &o) return *this;
    // Must be taken before the move, after which `o.listing` no longer leads to the text. Each
    // name's distance from this address is then applied to the new buffer.
    const char* was = o.listing.data();
    listing = std::move(o.listing);
    times = std::move(o.times);
    // A short listing lives inside the object, so its names move with it.
    if (listing.data() != was)
        for (auto& [name, _] : times) name = std::string_view(listing.data() + (name.data() - was), name.size());
    // A moved-from string has unspecified content, so both members are emptied; the source is left
    // with no views into text it no longer owns.
    o.listing.clear();
    o.times.clear();
    return *this;
}

namespace {

using RdTimes = std::vector<std::pair<std::string_view, uint64_t>>;

// The times of the files `listing` names (views into it).
RdTimes rd_stat_times(const fs::path& worktree, std::string_view listing) {
    std::vector<std::string_view> names;
    for (std::string_view rest = listing; !rest.empty();) {
        size_t z = rest.find('\0');
        std::string_view name = rest.substr(0, z);
        rest = z == std::string_view::npos ? std::string_view{} : rest.substr(z + 1);
        // A doubled or leading NUL yields an empty name, which would otherwise be stat'ed as a
        // file.
        if (!name.empty()) names.push_back(name);
    }
    // A large tree is stat'ed in a few runs of consecutive names at once, as git's own index
    // refresh does; each run keeps its folder handles and its own findings, joined in order.
    auto stat_run = [&](size_t from, size_t to, RdTimes& t) {
        RdFolderStat folders(worktree);
        for (size_t i = from; i < to; ++i) {
            struct stat st {};
            // A name without a file, such as one deleted but still in the index, is left out and
            // does not fail the listing. The result can therefore be shorter than the names.
            if (!folders.stat(names[i], st)) continue;
            // The times are unsigned, and a moment before 1970 would turn into an enormous one.
            if (st.st_mtim.tv_sec < 0) continue;
            t.emplace_back(names[i], uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000);
        }
    };
    constexpr size_t kNamesPerRun = 8192, kRunsAtMost = 4;
    // Whole multiples of 8192 names decide the split: 500 names divide to 0 and are raised to 1
    // run, 20,000 give 2, and 100,000 give 12, cut to 4.
    const size_t runs = std::clamp<size_t>(names.size() / kNamesPerRun, 1, kRunsAtMost);
    // Sized before any thread starts, so no element moves while a run writes to it. Each run
    // touches only its own element, which is why no lock is needed.
    std::vector<RdTimes> found(runs);
    {
        // The inner scope matters: leaving it joins the helpers, so `found` is complete before it
        // is read below.
        std::vector<std::jthread> helpers;
        for (size_t r = 1; r < runs; ++r) {
            // One run's end is computed just like the next one's start, so no name is skipped or
            // done twice. With 20,000 names and 2 runs, this thread takes 0 up to 10,000 and the
            // helper takes the rest.
            const size_t from = names.size() * r / runs, to = names.size() * (r + 1) / runs;
            try {
                helpers.emplace_back([&, from, to, r] { stat_run(from, to, found[r]); });
            } catch (const std::system_error&) {
                stat_run(from, to, found[r]);  // no thread to be had: this one does that run too
            }
        }
        // The calling thread does the first run itself, after the helpers have started, so all the
        // runs overlap; a small tree starts no thread at all.
        stat_run(0, names.size() / runs, found[0]);
    }
    RdTimes out = std::move(found[0]);
    for (size_t r = 1; r < runs; ++r) out.insert(out.end(), found[r].begin(), found[r].end());
    return out;
}

}  // namespace

ListedTimes listed_times(const fs::path& worktree, std::string listing) {
    ListedTimes out;
    // The text is moved into the result before it is read, so that the names point into the string
    // the result owns and not into the parameter.
    out.listing = std::move(listing);
    out.times = rd_stat_times(worktree, out.listing);
    return out;
}

namespace {

// With `-z` git ends each name with a NUL and does not quote unusual characters, so the names can
// be used as paths as they stand.
Result<std::string> rd_index_names(const fs::path& worktree) { return git_plain(worktree, {"ls-files", "--cached", "-z"}); }

// What the scan reads of a worktree: its listing (the index's names, then the untracked ones the
// status names), and, when the index file itself could be read after the status, that index.
struct RdListing {
    std::string listing;
    // Marks where `rd_times` cuts the listing: names before it may take their time from the index,
    // names after it are stat'ed.
    size_t indexed = 0;  // the bytes of `listing` that are the index's names
    std::optional<indexfile::Snapshot> index;
    std::vector<std::string> named;  // tracked paths the status names (both sides of a rename)
};

Result<RdListing> rd_listing(const fs::path& worktree) {
    RdListing out;
    // Without an index file to read, git lists the index's names, and its failure is the answer.
    const auto index_path = indexfile::locate(worktree);
    if (!index_path) {
        auto names = rd_index_names(worktree);
        if (!names) return std::unexpected(names.error());
        out.listing = std::move(*names);
    }
    // The index is read while the status walks the tree; a status that refreshes it writes a new
    // file, which is then read again, so what is kept is always the file as the status left it.
    std::optional<indexfile::Pinned> early;
    // Declared after `early` and `index_path`, so it is destroyed first: should anything below
    // throw, the thread is joined before the objects it uses go away.
    std::jthread reader;
    if (index_path) {
        try {
            reader = std::jthread([&] { early = indexfile::read_pinned(*index_path); });
        } catch (const std::system_error&) {
            // No thread to be had: the index is read after the status alone.
        }
    }
    auto status = git_plain(worktree, kStatusV2Args);
    // Comes before any return and before `early` is looked at; until the join, the other thread
    // may still be writing it.
    if (reader.joinable()) reader.join();
    if (!status) return std::unexpected(status.error());
    auto entries = gitask::parse_status_v2(*status);
    // An unreadable status fails the whole listing. Skipping the record could hide a changed file,
    // whose time would then be taken from the index.
    if (!entries) return fail("git status printed a record this program cannot read");
    // Taken as the status left it: it has just refreshed the stat data the index keeps of every file.
    if (index_path) {
        out.index = early ? indexfile::read_again(std::move(*early), *index_path) : indexfile::read(*index_path);
        if (out.index) {
            // The text moves but the entries stay valid, since they hold offsets into it and not
            // pointers.
            out.listing = std::move(out.index->names);
            out.index->names.clear();
        } else {
            // The index could not be read here, so git is asked for the names instead; with
            // `index` unset, `rd_times` stats every file.
            auto names = rd_index_names(worktree);
            if (!names) return std::unexpected(names.error());
            out.listing = std::move(*names);
        }
    }
    // Must be measured before the loop appends untracked names, or those would count as the
    // index's own.
    out.indexed = out.listing.size();
    for (const gitask::TreeEntry& e : *entries) {
        if (e.untracked) {
            (out.listing += e.path).push_back('\0');
            continue;
        }
        // Both sides of a rename are kept, as the index's stored time is not trusted for either
        // name.
        out.named.push_back(e.path);
        if (!e.orig.empty()) out.named.push_back(e.orig);
    }
    return out;
}

// The times of the index's files as git recorded them, once git could have refreshed them: a file
// the status names as changed, one git does not keep true (marked, or a link or a submodule,
// which a stat follows), or one whose time is too close to the index's own is stat'ed instead.
// `names`: the listing's part that holds the index's names.
RdTimes rd_index_times(const fs::path& worktree, const RdListing& l, std::string_view names) {
    RdTimes out;
    // Needs `l.index` to be set; `rd_times` checks that before it calls.
    const indexfile::Snapshot& idx = *l.index;
    out.reserve(idx.entries.size());
    std::unordered_set<std::string_view> named(l.named.begin(), l.named.end());
    RdFolderStat folders(worktree);
    for (const indexfile::Entry& e : idx.entries) {
        const std::string_view name = names.substr(e.name_at, e.name_size);
        // All the conditions must hold for the stored time to stand in for a stat. Testing
        // `named.empty()` first saves hashing each name when git reports no tracked change.
        if (e.regular_file() && !e.marked && !idx.racy(e) && (named.empty() || !named.contains(name))) {
            out.emplace_back(name, uint64_t(e.mtime_sec) * 1000 + uint64_t(e.mtime_nsec) / 1'000'000);
            continue;
        }
        struct stat st {};
        // A file that is gone, or whose time lies before 1970, gets no entry, just as in
        // `rd_stat_times`.
        if (!folders.stat(name, st) || st.st_mtim.tv_sec < 0) continue;
        out.emplace_back(name, uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000);
    }
    return out;
}

ListedTimes rd_times(const fs::path& worktree, RdListing l) {
    // The index's times are used only if it was read and is marked refreshable. Otherwise stored
    // times could be out of date, so the whole listing is stat'ed.
    if (!l.index || !l.index->refreshable) return listed_times(worktree, std::move(l.listing));
    ListedTimes out;
    out.listing = std::move(l.listing);
    // Viewed only after the text has reached `out`, so that the names stay good for as long as the
    // result does. `l` has lost its listing by now, but its index, `indexed` and `named` are still
    // intact.
    const std::string_view listing = out.listing;
    out.times = rd_index_times(worktree, l, listing.substr(0, l.indexed));
    RdTimes more = rd_stat_times(worktree, listing.substr(l.indexed));
    out.times.insert(out.times.end(), more.begin(), more.end());
    return out;
}

}  // namespace

Result<std::string> scan_listing(const fs::path& worktree) {
    auto l = rd_listing(worktree);
    if (!l) return std::unexpected(l.error());
    return std::move(l->listing);
}

std::optional<ListedTimes> scan_times(const fs::path& worktree) {
    auto l = rd_listing(worktree);
    if (!l) return std::nullopt;
    return rd_times(worktree, std::move(*l));
}

Result<std::string> last_head_move(const fs::path& worktree) {
    // The output is the entry's selector, a NUL and its subject. With unix dates the selector
    // reads like HEAD@{1700000000}, so `scan` gets the time of the move without parsing a calendar
    // date.
    return git_plain(worktree, {"reflog", "show", "--date=unix", "-1", "--format=%gd%x00%gs", "HEAD"});
}

// First asks whether any listed file was written within the window. If so, it tries to show that
// git did it: no recent file differs from the tip, and HEAD moved a short while ago by something
// other than a commit. Each step of that proof that fails or cannot be read answers `SourcesWarm`,
// so doubt counts as the child writing.
Liveness scan(const fs::path& worktree, uint64_t window_ms, uint64_t now_ms, const ListedTimes* seed) {
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) return {Liveness::Gone{}};
    auto p = presence::presence_of(worktree.string());
    bool usable = p.kind == presence::Presence::Kind::Live ||
                  (p.kind == presence::Presence::Kind::Husk && p.why == presence::HuskWhy::NoPointer);
    if (!usable) return {Liveness::Gone{}};

    // Times taken earlier in the same command are the scan's own: the listing is not asked twice.
    ListedTimes own;
    const ListedTimes* times = seed;
    if (!times) {
        auto listed = rd_listing(worktree);
        if (!listed) {
            const std::string& m = listed.error().message;
            // Tells a git that could not be started from one that ran and failed. For the latter
            // only the first line of the message is kept, so the reason fits into one line of the
            // report.
            if (auto why = git_start_failure(m))
                return {Liveness::Unreadable{"could not run git ls-files: " + std::string(*why)}};
            std::string first(trim(std::string_view(m).substr(0, m.find('\n'))));
            return {Liveness::Unreadable{"git could not list this worktree's files: " +
                                         (first.empty() ? std::string("git ls-files failed") : first)}};
        }
        own = rd_times(worktree, std::move(*listed));
        times = &own;
    }
    std::optional<uint64_t> warmest, newest;
    for (const auto& [name, mtime_ms] : times->times) {
        // `warmest` is the smallest age inside the window and `newest` the smallest outside it.
        // With a window of 60,000 ms, ages of 70,000 and 90,000 give a quiet tree with newest
        // 70,000. An age equal to the window is already outside.
        uint64_t age = rd_sub0(now_ms, mtime_ms);
        if (age < window_ms) warmest = std::min(age, warmest.value_or(age));
        else if (!newest || age < *newest) newest = age;
    }
    // With no files listed, `newest` has no value either, and the renderers then say that there
    // was no file to read.
    if (!warmest) return {Liveness::Quiet{newest}};
    const uint64_t age_ms = *warmest;

    auto status = git_plain(worktree, status_args({"-z"}));
    if (!status) return {Liveness::SourcesWarm{age_ms}};
    // The paths the status names, each in the one spelling of its path's parts, so that a lookup
    // finds a name exactly where comparing the two as paths would.
    std::set<std::string, std::less<>> named;
    bool take_next = false;
    for (std::string_view rest = *status; !rest.empty();) {
        size_t z = rest.find('\0');
        std::string_view e = rest.substr(0, z);
        rest = z == std::string_view::npos ? std::string_view{} : rest.substr(z + 1);
        // In `-z` output a rename or copy takes two entries: "R  new", then a bare "old" without
        // status letters. That second entry must be taken whole; cutting three characters from it
        // would lose part of the name.
        if (take_next) { named.insert(rd_path_parts(e)); take_next = false; continue; }
        if (e.size() < 4) continue;
        named.insert(rd_path_parts(e.substr(3)));
        // Either status column can carry the rename or copy letter, one for the index and one for
        // the worktree, so both are tested.
        take_next = e[0] == 'R' || e[0] == 'C' || e[1] == 'R' || e[1] == 'C';
    }
    for (const auto& [name, mtime_ms] : times->times) {
        if (named.empty()) break;  // a clean tree: no warm file can be one the status names
        if (rd_sub0(now_ms, mtime_ms) >= window_ms) continue;
        // Only a name with a doubled slash needs respelling; the others are looked up as views,
        // with no string built for each file.
        const bool found = name.find("//") == std::string::npos ? named.contains(std::string_view(name))
                                                                 : named.contains(rd_path_parts(name));
        // A recent file that git lists as changed or untracked is not explained by a checkout, so
        // the tree counts as being written.
        if (found) return {Liveness::SourcesWarm{age_ms}};
    }

    auto reflog = last_head_move(worktree);
    if (!reflog) return {Liveness::SourcesWarm{age_ms}};
    std::string_view r = *reflog;
    size_t z = r.find('\0');
    if (z == std::string_view::npos) return {Liveness::SourcesWarm{age_ms}};
    std::string_view sel = r.substr(0, z), subj = r.substr(z + 1);
    size_t ob = sel.find('{'), cb = sel.find('}');
    if (ob == std::string_view::npos || cb == std::string_view::npos || cb < ob) return {Liveness::SourcesWarm{age_ms}};
    std::string secs_text(sel.substr(ob + 1, cb - ob - 1));
    char* end = nullptr;
    // `strtoull` reports overflow only through `errno` and does not clear it on success, so an old
    // value would otherwise be taken for a failure.
    errno = 0;
    unsigned long long secs = std::strtoull(secs_text.c_str(), &end, 10);
    // The text must be a number to its last character: "1700000000" passes, while an empty
    // selector or "5 minutes ago" leaves the answer at warm.
    if (secs_text.empty() || errno != 0 || *end != '\0') return {Liveness::SourcesWarm{age_ms}};
    std::string moved_by(trim(subj.substr(0, subj.find(':'))));
    // The word before the colon says what moved HEAD: "rebase (finish): ..." gives "rebase
    // (finish)". "commit" and "commit (amend)" are turned away, since a commit is a sign of work
    // in the tree and does not explain fresh file times.
    if (moved_by.empty() || moved_by.starts_with("commit")) return {Liveness::SourcesWarm{age_ms}};
    uint64_t moved_ms = rd_sub0(now_ms, uint64_t(secs) * 1000);
    // The move must be less than five minutes old: 299,999 ms still counts, 300,000 does not. An
    // older move cannot account for writes seen just now.
    if (moved_ms > 299'999) return {Liveness::SourcesWarm{age_ms}};
    return {Liveness::CheckoutRefreshed{std::move(moved_by), age_ms, moved_ms}};
}

std::optional<Liveness> witness_for(std::string_view activity, const fs::path& dir) {
    // Only an agent said to be working is checked against its files. For any other there is no
    // value, so no scan is paid for.
    if (activity != "working" || dir.empty()) return std::nullopt;
    return scan(dir, WRITING_WINDOW_MS, now_ms());
}

// Takes both ledgers as arguments, while `assess_child` supplies the user's own. Nothing here
// fails as a whole: a source that cannot be read becomes a state inside the assessment.
Assessment assess_child_with(const fs::path& worktree, std::string_view child, std::string_view tip, AgentState agent,
                             uint64_t now, std::string_view base, const DoneLedger& done, const GateLedger& gates,
                             const ListedTimes* seed) {
    Assessment a;
    a.agent = agent;
    a.liveness = scan(worktree, WRITING_WINDOW_MS, now, seed);
    a.done = done.read(child);

    // The ledger's own record for the tip: absent, unknown (with why), or a record.
    std::optional<::tarn::gate::Verdict> record;
    std::optional<std::string> unknown;
    // After this block, `unknown` means the ledger gave no usable answer, `record` holds what it
    // said, and neither being set means there is no record for the tip. The tip becomes a file
    // name, so one with characters other than letters and digits is refused before a path is built
    // from it.
    if (tip.empty()) {
        unknown = "no commit sha was available to look one up with, so the ledger was never asked — this says nothing "
                  "about whether a gate ran";
    } else if (!std::all_of(tip.begin(), tip.end(), [](char c) { return std::isalnum((unsigned char)c); })) {
        unknown = "the commit id handed in is not alphanumeric, so it cannot name a ledger file and the lookup was "
                  "refused before it was made";
    } else {
        auto text = plat::read_private_file(gates.dir / (std::string(tip) + ".json"));
        if (!text) unknown = text.error().message;
        else if (*text) {
            record = ::tarn::gate::gateverdict::parse(**text, tip);
            if (!record) unknown = fmt::format("{}.json does not parse: not a gate verdict record", tip);
        }
    }
    auto nearest = tip.empty() ? std::nullopt : nearest_green_cover(gates.dir, worktree, tip);
    a.content = cherry_reading(worktree, base.empty() ? std::string_view("main") : base, tip);

    // The done record counts as gate evidence only when it names an oracle. If its commit is
    // missing, or there is no tip to compare with, the green stands but is tied to no commit.
    GateEvidence from_done{GateEvidence::None{}};
    if (auto* rep = std::get_if<DoneState::Reported>(&a.done.v); rep && rep->report.oracle) {
        if (!rep->report.sha || tip.empty()) from_done = {GateEvidence::GreenShaUnknown{*rep->report.oracle}};
        else from_done = rd_green_or_other(*rep->report.oracle, *rep->report.sha, tip, 0);
    }
    // A green from another commit is carried over only if the exact comparison of the covered
    // files holds and that run was a full one. A near match gives no evidence.
    auto transfer = [&]() -> GateEvidence {
        if (nearest && std::holds_alternative<::tarn::gate::ExactAnswer::Holds>(nearest->second.v) && !tip.empty() &&
            rd_full_run(nearest->first))
            return {GateEvidence::GreenByTransfer{std::string(kLedgerOracle), nearest->first.sha, std::string(tip),
                                                  nearest->first.inconclusive}};
        return {GateEvidence::None{}};
    };
    GateEvidence from_ledger{GateEvidence::None{}};
    // The order matters. A malformed record is set aside before its fields are used, and a voided
    // run is recognised before its failures are looked at, so a run whose tree moved is not
    // reported as red. A run that is neither red nor full says too little about the tip, so a
    // transfer is tried in its place.
    if (unknown) from_ledger = {GateEvidence::Unreadable{*unknown}};
    else if (!record) from_ledger = transfer();
    else if (!record->well_formed())
        from_ledger = {GateEvidence::Unreadable{fmt::format(
            "{}.json lacks `passed` or `failed` (or is not a record at all), so it says nothing about that run", tip)}};
    else if (record->is_void()) from_ledger = {GateEvidence::VoidedByTreeMove{std::string(kLedgerOracle), record->sha}};
    else if (!record->failed.empty())
        from_ledger = {GateEvidence::Red{std::string(kLedgerOracle), record->sha, record->failed}};
    else if (rd_full_run(*record))
        from_ledger = rd_green_or_other(std::string(kLedgerOracle), record->sha, tip, record->inconclusive);
    else from_ledger = transfer();

    // Only a strictly higher rank lets the ledger win, so on a tie the done record's evidence is
    // kept. A ledger green on the tip (3) beats a done record for another commit (1); at 3 against
    // 3 the done record stays.
    if (from_ledger.rank() > from_done.rank()) a.gate = std::move(from_ledger);
    else {
        a.gate = std::move(from_done);
        auto* kept = std::get_if<GateEvidence::GreenOnTip>(&a.gate.v);
        auto* led = std::get_if<GateEvidence::GreenOnTip>(&from_ledger.v);
        // The done record's evidence was built with a count of 0. The ledger's count is copied
        // over so that tests which did not really run are still mentioned.
        if (kept && led && kept->inconclusive == 0 && led->inconclusive != 0) kept->inconclusive = led->inconclusive;
    }
    if (auto* rep = std::get_if<DoneState::Reported>(&a.done.v)) a.done_age_ms = done_age_ms(rep->report, now);
    return a;
}

Assessment assess_child(const fs::path& worktree, std::string_view child, std::string_view tip, AgentState agent,
                        uint64_t now, std::string_view base, const ListedTimes* seed) {
    return assess_child_with(worktree, child, tip, agent, now, base, DoneLedger::default_for_user(),
                             GateLedger::default_for_user(), seed);
}

// `Unknown` is deliberately not among these: when git could not say what would land, the merge is
// treated as landing code.
bool lands_nothing(const LandingContent& c) {
    return std::holds_alternative<LandingContent::AllUpstream>(c.v) ||
           std::holds_alternative<LandingContent::NothingAhead>(c.v);
}

// A done record that could be read clears the child at once, whatever the other readings say.
// `will_gate` says that the merge will run a gate itself, in which case a missing verdict is no
// reason to refuse.
std::vector<Refusal> Assessment::refusals(bool will_gate) const {
    std::vector<Refusal> out;
    if (std::holds_alternative<DoneState::Reported>(done.v)) return out;
    auto* warm = std::get_if<Liveness::SourcesWarm>(&liveness.v);
    using K = AgentState::Kind;
    // A working agent is refused whatever its files show, while an idle or unknown one is refused
    // only with recent writes. With no process there is no refusal here, since those writes are
    // then most likely not the child's.
    if (agent.kind == K::Working) out.push_back({Refusal::Kind::AgentWorking});
    else if (agent.kind == K::Idle && warm) out.push_back({Refusal::Kind::StillEditing, warm->age_ms});
    else if (agent.kind == K::Unknown && warm) out.push_back({Refusal::Kind::LivenessUnknown, warm->age_ms});
    if (auto* u = std::get_if<Liveness::Unreadable>(&liveness.v))
        out.push_back({Refusal::Kind::WorktreeUnreadable, 0, u->why});
    if (!will_gate)
        out.push_back({gate.vouches_for_tip() ? Refusal::Kind::NotSaidDone : Refusal::Kind::Unverified, 0, {}, gate,
                       done});
    // With no code to land, the gate's verdict, the missing report and a working agent stop being
    // obstacles. What remains are the refusals about possible writing in the tree, which the merge
    // would remove.
    if (lands_nothing(content))
        std::erase_if(out, [](const Refusal& r) {
            return r.kind != Refusal::Kind::StillEditing && r.kind != Refusal::Kind::LivenessUnknown &&
                   r.kind != Refusal::Kind::WorktreeUnreadable;
        });
    return out;
}

std::string_view kind(const Refusal& r) {
    static constexpr std::string_view words[] = {"agent-working", "still-editing", "liveness-unknown",
                                                 "worktree-unreadable", "unverified", "not-said-done"};
    // Indexed by the enumerator's value, so the words must follow the order of `Refusal::Kind`.
    return words[size_t(r.kind)];
}

// Words the evidence as a clause without a final full stop, because callers place it after a mark,
// inside brackets or in the middle of a sentence.
std::string readiness_gate_line(const GateEvidence& g) {
    constexpr std::string_view inconclusive_tail =
        "test(s) in that run reported INCONCLUSIVE — their assertions DID NOT RUN, so this green is silent about them "
        "(#0531/#0620)";
    return std::visit(
        rd_overload{
            [&](const GateEvidence::GreenOnTip& e) {
                std::string s = fmt::format("gate `{}` reported GREEN on {} — the commit this would merge", e.oracle,
                                            rd_short8(e.sha));
                if (e.inconclusive)
                    s += fmt::format(", BUT {} {}. Re-run those names on a quiet box before reading it as clean",
                                     e.inconclusive, inconclusive_tail);
                return s;
            },
            [](const GateEvidence::GreenOnOtherSha& e) {
                return fmt::format("gate `{}` reported green on {}, but this would merge {} — the gate NEVER SAW what "
                                   "you are about to land (a clean rebase is not a working one)",
                                   e.oracle, rd_short8(e.gate_sha), rd_short8(e.tip));
            },
            [&](const GateEvidence::GreenByTransfer& e) {
                std::string s = fmt::format(
                    "gate `{}` reported GREEN on {}, and the covered subtree it judged is BYTE-IDENTICAL to {}'s — so "
                    "it did see what you are about to land, under another commit name (#0712). No re-gate is owed for "
                    "the covered paths; a slot spent here could only re-prove it",
                    e.oracle, rd_short8(e.verdict_sha), rd_short8(e.tip));
                if (e.inconclusive) s += fmt::format(". BUT {} {}", e.inconclusive, inconclusive_tail);
                return s;
            },
            [](const GateEvidence::GreenShaUnknown& e) {
                return fmt::format("gate `{}` reported green, but on WHICH commit was not recorded — it cannot be tied "
                                   "to what this would merge",
                                   e.oracle);
            },
            [](const GateEvidence::VoidedByTreeMove& e) {
                return fmt::format("gate `{}` DISOWNED its own run on {} — the working tree changed while it was in "
                                   "flight (#0543), so it judged a tree that no longer exists. This is NOT a red and NOT "
                                   "a green: re-run on a tree you are not editing",
                                   e.oracle, rd_short8(e.sha));
            },
            [](const GateEvidence::Red& e) {
                std::string failures = e.failed.empty() ? std::string("No test names were recorded with it.")
                                                        : fmt::format("Failed: {}.", fmt::join(e.failed, ", "));
                return fmt::format("gate `{}` reported a RED on {} — the commit this would merge. {} This is a FAILING "
                                   "run, NOT an ungated one: it ran, it judged, and it said no",
                                   e.oracle, rd_short8(e.sha), failures);
            },
            [](const GateEvidence::Unreadable& e) {
                return fmt::format("the gate ledger for this commit COULD NOT BE READ ({}) — a gate may well have run, "
                                   "so this is NOT evidence that nothing checked this code. Read it by hand before "
                                   "re-dispatching the child",
                                   e.why);
            },
            [](const GateEvidence::None&) {
                return std::string(
                    "NO gate has reported green on this child — nothing anywhere says this code was checked. Asked "
                    "twice (#0712): no verdict is keyed to this commit, and no green verdict on this box judged a "
                    "byte-identical covered subtree");
            }},
        g.v);
}

std::string landing_line(const LandingContent& c) {
    return std::visit(
        rd_overload{
            [](const LandingContent::NothingAhead& e) {
                return fmt::format("this merge would land NO CODE — this branch carries no commit `{0}` does not "
                                   "already have (`git cherry -v {0}` printed nothing), so there is nothing here for a "
                                   "gate verdict to be about (#0883)",
                                   e.base);
            },
            [](const LandingContent::WouldLandCode& e) {
                return fmt::format("this merge WOULD land code — {0} of {1} commit(s) on this branch are not in `{2}` by "
                                   "patch-id (`git cherry -v {2}` marks them `+`)",
                                   e.not_upstream, e.total, e.base);
            },
            [](const LandingContent::Unknown& e) {
                return fmt::format("what this merge would land is UNKNOWN ({}) — read as 'there is code here', which "
                                   "is the only safe reading of an unanswered question (#0883)",
                                   e.why);
            },
            [](const LandingContent::AllUpstream& e) {
                // At most eight commits are named, to keep the line readable: eleven commits show
                // eight and then " … and 3 more".
                size_t shown = std::min<size_t>(e.commits.size(), 8);
                std::vector<std::string> list(e.commits.begin(), e.commits.begin() + long(shown));
                std::string more = e.commits.size() > 8 ? fmt::format(" … and {} more", e.commits.size() - 8) : "";
                return fmt::format("this merge would land NO CODE — all {0} commit(s) on this branch were found ALREADY "
                                   "UPSTREAM in `{1}` by PATCH-ID (`git cherry -v {1}` marks every one `-`), so there is "
                                   "nothing here for a gate verdict to be about: {2}{3} (#0883)",
                                   e.commits.size(), e.base, fmt::join(list, "; "), more);
            }},
        c.v);
}

namespace {

// A clause that can open or continue a sentence. An unreadable record is worded apart from a
// missing one, since it suggests that the child did report.
std::string rd_done_clause(const DoneState& d) {
    if (std::holds_alternative<DoneState::Reported>(d.v)) return "it HAS a `tarn feature done` record";
    if (auto* u = std::get_if<DoneState::Unreadable>(&d.v))
        return fmt::format("its `tarn feature done` record could NOT BE READ ({}), so whether it reported{}is UNKNOWN — "
                           "and an unreadable record is evidence it DID (#0648)",
                           u->why, std::string(18, ' '));
    return "there is NO `tarn feature done` record for this child (the absence of a record, which cannot tell 'it never "
           "ran it' from 'it ran it and the ledger write failed' — #0648)";
}

// Says what is still unproven: the code itself when no green covers the tip, or just that the
// agent has stopped when one does. The advice on `--force` then depends on whether the record is
// absent or unreadable; a reported child gets none.
std::string rd_coverage(bool unverified, const DoneState& d) {
    std::string s = unverified ? "No green gate covers the exact commit this would merge, so what is unproven is that" +
                                     std::string(14, ' ') + "this CODE works at all"
                               : "A green gate DOES cover the exact commit this would merge, so what is unproven is" +
                                     std::string(14, ' ') + "only that the AGENT has stopped";
    if (std::holds_alternative<DoneState::Absent>(d.v))
        s += ". `--force` would override that. Before you do: the child may have reported and failed to RECORD it — "
             "ask it (`tarn session send <id>`) rather than reading the absence as a refusal to finish.";
    else if (std::holds_alternative<DoneState::Unreadable>(d.v))
        s += ". ⚠ `--force` here overrides an UNKNOWN, not a NO: the record exists and cannot be read, so you are not "
             "overriding a child that failed to report — you are overriding this box's inability to tell. Fix or "
             "remove the record first; `tarn feature check` will then give a real answer.";
    return s;
}

}  // namespace

// Three kinds return at once, as their text already says what to do. The other three leave the
// switch and get the closing remedy, which is to ask the child to report.
std::string describe_with(const Refusal& r, const fs::path& wt, const OracleBinding& binding) {
    std::string w = wt.string(), s;
    switch (r.kind) {
    case Refusal::Kind::AgentWorking:
        s = fmt::format("it is STILL RUNNING — the daemon reports this child's agent as WORKING right now — and it has "
                        "not run `tarn feature done`. Merging removes {} out from under a live agent: its gate dies "
                        "mid-run and it is then unreachable in BOTH directions (#0383). Wait for it, or ask it to "
                        "report.",
                        w);
        break;
    case Refusal::Kind::StillEditing:
        return fmt::format("it has a LIVE agent (the daemon holds a process for it) and {} in {} was written {} ago — "
                           "it is editing the tree this merge would remove, and it has not run `tarn feature done` "
                           "(#0383).",
                           kPhrase, w, human_ms(r.age_ms));
    case Refusal::Kind::LivenessUnknown:
        return fmt::format(
            "{} in {} was written {} ago, and the daemon could not say whether this child's agent is alive — so "
            "whether it has STOPPED is unknown. Refusing rather than guessing: ask `tarn feature list` or `tarn "
            "session whoami --all` who is on this machine. ⚠ #0689 — `no-process` alone is NOT the all-clear this used "
            "to name: it is one witness, and it was measured disagreeing with the delivery path ninety seconds later. "
            "Clear this with the second witness — `tarn session send <id> \"<ask>\"` answers `ALREADY MID-TURN` when a "
            "turn is in flight.",
            kPhrase, w, human_ms(r.age_ms));
    case Refusal::Kind::WorktreeUnreadable:
        return fmt::format("it has not run `tarn feature done`, and {} could not be read to tell whether it is still "
                           "writing ({}). Refusing rather than guessing — an unreadable tree is not a stopped one.",
                           w, r.why);
    case Refusal::Kind::Unverified:
        s = fmt::format("{} and {} — so this merge would land unchecked work with nothing recording that (#0475). {}",
                        rd_done_clause(r.done), readiness_gate_line(r.gate), rd_coverage(true, r.done));
        break;
    case Refusal::Kind::NotSaidDone:
        s = fmt::format("{} — so nothing says it has STOPPED, and merging removes {} out from under it. Its code is "
                        "checked ({}), so the cheap move is to ask it to report rather than to re-run a suite that "
                        "already passed or to override a gate that is not the one in the way (#0566). {}",
                        rd_done_clause(r.done), w, readiness_gate_line(r.gate), rd_coverage(false, r.done));
        break;
    }
    s += "\n     ";
    // What a report costs depends on the child: with an oracle, `tarn feature done` runs the suite
    // and takes a gate slot; without one it runs no suite.
    if (binding.oracle)
        s += fmt::format("⚠ Asking it to report is NOT free on this child: its oracle is `{}`, so `tarn feature done` "
                         "RUNS that suite in its worktree and takes one of this box's admission slots (measured "
                         "2026-10-15: rc 1 after >120s, refused because two gates were already queued). Waiting out "
                         "what it is already doing may cost less (#1139).",
                         *binding.oracle);
    else
        s += "A THIRD REMEDY, and on THIS child it is free: no oracle is configured, so `tarn feature done` runs no "
             "suite — no cargo, no gate slot, ~10s. It costs neither an unbounded wait nor an override record on this "
             "child's issue (#1139).";
    return s;
}

// Yields five entries in a fixed order: done record, gate, agent, worktree, landing. `roommates`
// holds the ids of the other children standing in the same worktree, and changes only the fourth.
std::vector<std::string> Assessment::lines_attributed(const fs::path& wt, const std::vector<std::string>& roommates) const {
    std::string w = wt.string();
    std::vector<std::string> out;
    out.push_back(std::visit(
        rd_overload{[&](const DoneState::Reported&) {
                        return fmt::format("✅ ran `tarn feature done` {} ago", human_ms(done_age_ms.value_or(0)));
                    },
                    [](const DoneState::Absent&) {
                        return std::string(
                            "⛔ NO `tarn feature done` record exists for this child — stated as the absence of a "
                            "RECORD, which is all that was observed: it cannot distinguish 'it never ran it' from 'it "
                            "ran it and the ledger write failed', and the child's warning about that failure is "
                            "printed on ITS stderr, which you never see (#0648)");
                    },
                    [](const DoneState::Unreadable& u) {
                        return fmt::format("⛔ the `tarn feature done` ledger could not be read for this child ({}) — "
                                           "so whether it reported is UNKNOWN, not 'it did not'. A record that exists "
                                           "and cannot be parsed is evidence it DID report (#0648).",
                                           u.why);
                    }},
        done.v));
    out.push_back((gate.vouches_for_tip() ? "✅ " : "⛔ ") + readiness_gate_line(gate));
    switch (agent.kind) {
    case AgentState::Kind::Working: out.push_back("⛔ the daemon reports this child's agent WORKING right now"); break;
    case AgentState::Kind::Idle:
        out.push_back(agent.idle_ms
                          ? fmt::format("· agent is resident and idle (last turn {} ago)", human_ms(*agent.idle_ms))
                          : std::string("· agent is resident and idle (no turn recorded)"));
        break;
    case AgentState::Kind::NoProcess:
        out.push_back("· the machine reports NO agent process for this child (not re-asked through the delivery path "
                      "— `tarn session send` is what says `ALREADY MID-TURN`)");
        break;
    case AgentState::Kind::Unknown:
        out.push_back("⛔ the daemon could not say whether this child's agent is alive (cannot tell)");
        break;
    }
    std::string live = std::visit(
        rd_overload{
            [](const Liveness::Gone&) { return std::string(); },
            [&](const Liveness::SourcesWarm& e) {
                // Given the "·" mark and not "⛔", in line with `refusals`, which does not refuse
                // on recent writes without a process. The mark also keeps this text out of the
                // roommate rewrite below.
                if (agent.kind == AgentState::Kind::NoProcess)
                    return fmt::format(
                        "· recent writes in {} ({} ago) and the daemon reports no agent process holding it — so those "
                        "writes are most likely NOT the child's (a rebase, a build, a peer). Not refusing on it "
                        "(#0619). If you are about to merge on the strength of this alone, take the second witness "
                        "first: `tarn session send` answers `ALREADY MID-TURN` when a turn is in flight (#0689).",
                        w, human_ms(e.age_ms));
                return fmt::format("⛔ {} in {} was written {} ago", kPhrase, w, human_ms(e.age_ms));
            },
            [&](const Liveness::CheckoutRefreshed& e) {
                return fmt::format(
                    "✅ not the child's writing — {} was written {} ago, but NOTHING in it differs from its tip and "
                    "git says HEAD last moved by `{}` {} ago. That refresh is what touched those files (#0707), so the "
                    "recency is git's and not the child's. A branch reset rewrites every file that DIFFERS, which is "
                    "why this reading grows with how far behind the branch is.",
                    w, human_ms(e.age_ms), e.moved_by, human_ms(e.moved_ms));
            },
            [&](const Liveness::Quiet& e) {
                return e.newest_age_ms
                           ? fmt::format("✅ quiet — no file git does not ignore has been written in {} for {}", w,
                                         human_ms(*e.newest_age_ms))
                           : fmt::format("✅ quiet — {} holds no file git does not ignore", w);
            },
            [&](const Liveness::Unreadable& e) {
                return fmt::format("⛔ {} could not be read, so what is in it is UNKNOWN ({})", w, e.why);
            }},
        liveness.v);
    // The visitor returned an empty string for this state, and the text is supplied here.
    if (std::holds_alternative<Liveness::Gone>(liveness.v))
        live = fmt::format("· worktree {} is already gone — nothing to remove", w);
    // Recognises the warm reading by how its text begins, so that wording and this test must
    // change together. A recent write in a shared tree cannot be pinned on one child, so the line
    // is replaced by one that names the others to ask.
    if (!roommates.empty() && live.starts_with(fmt::format("⛔ {} in ", kPhrase))) {
        std::string block = fmt::format("⚠ CANNOT TELL who is writing in {} — {} children stand in it, so write-recency "
                                        "is a fact about the DIRECTORY and about no one of them:",
                                        w, roommates.size() + 1);
        // `roommates` does not include this child, hence the one added to the count above: two
        // other ids are announced as 3 children.
        for (const std::string& id : roommates)
            block += fmt::format("\n     • also here: {0}\n       ask it directly: tarn session send {0} \"are you "
                                 "still working?\"",
                                 id);
        block += "\n     A child sharing a tree reads as alive for as long as its ROOMMATE works, so do not take this "
                 "as evidence that any of them is (#0723).";
        block += fmt::format("\n     (unattributed reading, true of the directory: {})", trim(live));
        live = std::move(block);
    }
    out.push_back(std::move(live));
    out.push_back((lands_nothing(content) ? "✅ " : "· ") + landing_line(content));
    return out;
}

Json Assessment::to_json(bool will_gate) const {
    Json j;
    bool said = std::holds_alternative<DoneState::Reported>(done.v);
    j["saidDone"] = said;
    j["saidDoneMsAgo"] = done_age_ms ? Json(*done_age_ms) : Json(nullptr);
    if (said) j["done"] = Json{{"kind", "reported"}};
    else if (auto* u = std::get_if<DoneState::Unreadable>(&done.v)) j["done"] = Json{{"kind", "unreadable"}, {"why", u->why}};
    else j["done"] = Json{{"kind", "no-record"}};
    // Null for evidence that carries no such count, so a reader can tell it from a green whose
    // count is 0.
    Json inconclusive = nullptr;
    if (auto* t = std::get_if<GateEvidence::GreenOnTip>(&gate.v)) inconclusive = t->inconclusive;
    if (auto* t = std::get_if<GateEvidence::GreenByTransfer>(&gate.v)) inconclusive = t->inconclusive;
    j["gate"] = Json{{"kind", gate.kind()},
                     {"vouchesForTip", gate.vouches_for_tip()},
                     {"detail", readiness_gate_line(gate)},
                     {"inconclusive", inconclusive}};
    static constexpr std::string_view agent_words[] = {"working", "idle", "no-process", "unknown"};
    // Null when the daemon could not say; false is kept for a machine that reports no process.
    Json has = agent.kind == AgentState::Kind::Unknown ? Json(nullptr)
                                                       : Json(agent.kind != AgentState::Kind::NoProcess);
    j["agent"] = Json{{"kind", agent_words[size_t(agent.kind)]}, {"hasProcess", has}};
    j["liveness"] = std::visit(
        rd_overload{[](const Liveness::Gone&) { return Json{{"kind", "gone"}}; },
                    [](const Liveness::SourcesWarm& e) { return Json{{"kind", "sources-warm"}, {"ageMs", e.age_ms}}; },
                    [](const Liveness::CheckoutRefreshed& e) {
                        return Json{{"kind", "checkout-refreshed"},
                                    {"ageMs", e.age_ms},
                                    {"movedBy", e.moved_by},
                                    {"movedMs", e.moved_ms}};
                    },
                    [](const Liveness::Quiet& e) {
                        return Json{{"kind", "quiet"},
                                    {"newestAgeMs", e.newest_age_ms ? Json(*e.newest_age_ms) : Json(nullptr)}};
                    },
                    [](const Liveness::Unreadable& e) { return Json{{"kind", "unreadable"}, {"why", e.why}}; }},
        liveness.v);
    // Indexed by the variant's position, so the words must follow the order in which the
    // alternatives of `LandingContent` are declared.
    static constexpr std::string_view content_words[] = {"already-upstream", "nothing-ahead", "unlanded", "unknown"};
    j["content"] = Json{{"kind", content_words[content.v.index()]},
                        {"landsNothing", lands_nothing(content)},
                        {"detail", landing_line(content)}};
    // `ready` means just that this list is empty. It depends on `will_gate`, so the same child can
    // be ready for a merge that runs a gate and not for one without.
    auto refs = refusals(will_gate);
    j["ready"] = refs.empty();
    Json arr = Json::array();
    for (const Refusal& r : refs) arr.push_back(Json{{"kind", kind(r)}});
    j["refusals"] = std::move(arr);
    return j;
}

// A question mark flags a word the files do not back up. Plain "working" needs a recent write that
// git does not explain; a quiet tree reads "working? (quiet ...)". The witness matters only for
// "working", and `idle_ms` only when the activity is none of the three words tested here.
std::string activity_word(std::string_view activity, std::optional<uint64_t> idle_ms,
                          const std::optional<Liveness>& witness) {
    if (activity == "working") {
        if (!witness) return "working? (unwitnessed)";
        return std::visit(
            rd_overload{[](const Liveness::SourcesWarm& e) { return fmt::format("working (wrote {})", human_ms(e.age_ms)); },
                        [](const Liveness::CheckoutRefreshed& e) {
                            return fmt::format("working? (last write was git {} {})", e.moved_by, human_ms(e.age_ms));
                        },
                        [](const Liveness::Quiet& e) {
                            return e.newest_age_ms ? fmt::format("working? (quiet {})", human_ms(*e.newest_age_ms))
                                                   : std::string("working? (no file to read)");
                        },
                        [](const Liveness::Gone&) { return std::string("working? (worktree gone)"); },
                        [](const Liveness::Unreadable&) { return std::string("working? (tree unreadable)"); }},
            witness->v);
    }
    if (activity == "unknown") return "cannot tell";
    if (activity == "no-process") return "no-process?";
    return idle_ms ? "idle " + human_ms(*idle_ms) : std::string("idle (age ?)");
}

}  // namespace tarn::crew::readiness
