/*
 * Finds cargo build caches under the cache roots, decides whether a listed worktree still owns
 * each one, sizes them, and removes those whose recorded trees are gone. census_build_caches turns
 * the worktree list into a LiveSet and a set of roots, lists each root, then classifies and sizes
 * its children. reap_orphans takes that census afterwards and classifies each orphan again before
 * removing it. Ownership is judged from links, directory names and the manifest paths in cargo's
 * depfiles, and doubt ends in Undetermined, which is kept. Root listing, depfile reading and
 * sizing run through cc_bounded, which caps the wait for each.
 */
#include "crew/reap/caches.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crew/fence/occupancy.hpp"
#include "crew/reap/classify.hpp"
#include "crew/reap/scope.hpp"
#include "platform/files.hpp"

namespace tarn::crew::reap {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Counts depfiles read in one profile's deps directory; files skipped for their extension or type
// do not use it up.
constexpr size_t kCcDepfilesPerDir = 512;
constexpr size_t kCcDepfileBytes = 256 * 1024;
// Limits distinct manifest directories for the whole cache, not per profile. It is tested between
// depfiles, so a single file naming several directories can carry the set past 8.
constexpr size_t kCcManifestDirCap = 8;
constexpr std::string_view kCcManifestKey = "env-dep:CARGO_MANIFEST_DIR=";

// Runs `fn` on a worker thread and waits at most the question wait for its answer; nothing when
// it did not answer. The worker is never joined: a late answer is dropped with its promise.
template <class T, class Fn>
std::optional<T> cc_bounded(Fn fn) {
    // The promise is shared because the worker may outlive this call. For the same reason fn has
    // to own what it uses: the callers capture paths and deadlines by value, since a reference
    // into their frame would dangle after a timeout.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    try {
        // An exception leaving a detached thread would end the process, so the worker swallows it
        // and the caller gets nothing, the same result as a timeout.
        std::thread([promise, fn = std::move(fn)]() mutable {
            try {
                promise->set_value(fn());
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        return std::nullopt;
    }
    // Where T is itself an optional or a Result, two failures stay apart: an empty outer optional
    // means no answer came in time, while an inner failure means the question was answered with
    // "could not".
    if (answer.wait_for(kCacheQuestionWait) != std::future_status::ready) return std::nullopt;
    try {
        return answer.get();
    } catch (...) {
        return std::nullopt;
    }
}

// Checks the lead byte and its continuation bytes. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6
// is 2, so the pair passes; C3 alone fails because i + n is 2 and the size is 1. An empty string
// is valid.
bool cc_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Uses symlink_status, so the link itself is looked at and a dangling link still counts. A path
// that cannot be examined reads as not a link.
bool cc_is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

std::string cc_link_text(const fs::path& p) {
    std::error_code ec;
    fs::path t = fs::read_symlink(p, ec);
    return ec ? std::string("?") : t.string();
}

// The normalised absolute target of `<worktree>/connector/target` when that is a readable link.
std::optional<fs::path> cc_connector_target(const fs::path& worktree) {
    const fs::path link = worktree / "connector" / "target";
    std::error_code ec;
    if (!cc_is_link(link)) return std::nullopt;
    fs::path t = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    // A relative link is resolved against the directory holding it, not the process's working
    // directory. With worktree /w/a and link text ../../cache/a, the joined path
    // /w/a/connector/../../cache/a normalises to /w/cache/a.
    if (t.is_relative()) {
        fs::path parent = link.parent_path();
        t = (parent.empty() ? fs::path("/") : parent) / t;
    }
    return lexical_normal(t);
}

std::string cc_unexamined(const fs::path& p, int err) {
    return fmt::format("{} could not be examined: {}", p.string(), std::strerror(err));
}

// Sticks at UINT64_MAX instead of wrapping, so an absurd file size cannot turn a large total into
// a small one.
void cc_add_sat(uint64_t& a, uint64_t b) { a = (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

// Test hook: a delay in milliseconds before every root listing answers.
void cc_listing_delay() {
    if (const char* v = std::getenv("TARN_TEST_CACHE_LIST_DELAY_MS"); v && *v)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoull(v, nullptr, 10)));
}

}  // namespace

// Indexes by the variant's position, so the words must stay in the order of CacheClass's
// alternatives; adding or reordering an alternative means changing this table too.
std::string class_word(const CacheClass& c) {
    static constexpr std::string_view words[] = {"live", "active", "not-a-cache", "symlink", "UNKNOWN", "ORPHAN"};
    return std::string(words[c.index()]);
}

// The final branch takes whatever the earlier ones did not and reads v.gone, so a new alternative
// without that field fails to compile here rather than being reported as an orphan. reap_orphans
// also uses this text to say why a cache is kept after all.
std::string class_reason(const CacheClass& c) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, cachecls::Owned>) return fmt::format("worktree {} is live", v.tree.string());
            else if constexpr (std::is_same_v<T, cachecls::Active>)
                return fmt::format("{} written {}s ago", v.file.string(), v.age);
            else if constexpr (std::is_same_v<T, cachecls::NotACache>)
                return "no .rustc_info.json or CACHEDIR.TAG — not shown to be a cargo target";
            else if constexpr (std::is_same_v<T, cachecls::Symlink>) return fmt::format("symlink -> {}", v.target);
            else if constexpr (std::is_same_v<T, cachecls::Undetermined>)
                return fmt::format("the owning tree CANNOT be determined — {}; kept, not offered", v.why);
            else
                return fmt::format("cargo recorded {} and that tree is gone; nothing written recently",
                                   v.gone.string());
        },
        c);
}

std::string row_size_text(const CacheSize& s) {
    if (const auto* b = std::get_if<uint64_t>(&s)) return human_size(*b);
    return fmt::format("could not measure ({})", std::get<std::string>(s));
}

// Gives nothing when the directory cannot be opened, which the census records as not present; an
// empty vector means it opened with no usable names. Names that are not valid UTF-8 are left out,
// and sorting makes the order independent of the file system.
std::optional<std::vector<std::string>> list_cache_root(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string n = it->path().filename().string();
        if (cc_valid_utf8(n)) names.push_back(std::move(n));
    }
    std::ranges::sort(names);
    return names;
}

// Walks with an explicit stack, so depth does not consume call stack. It adds up st_size, the
// apparent length rather than allocated blocks, and a file with two hard links inside the tree is
// counted under both names.
std::optional<SizeTally> size_tree(const std::vector<fs::path>& dirs, Clock::time_point deadline) {
    SizeTally t;
    std::vector<std::pair<fs::path, bool>> stack;
    // A starting point that is itself a link is not entered either.
    for (const auto& d : dirs)
        if (!cc_is_link(d)) stack.emplace_back(d, false);
    while (!stack.empty()) {
        // Running out of time gives no tally at all, because a partial sum would pass for a real
        // size. The clock is read once per directory, so one very large directory can overrun the
        // deadline.
        if (Clock::now() >= deadline) return std::nullopt;
        auto [dir, incremental] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            // Links are neither followed nor counted, which keeps the walk inside the tree and
            // free of link loops.
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                // The flag is inherited: once below a directory named incremental, everything
                // deeper counts in both totals. A starting directory begins with false even if it
                // bears that name itself.
                stack.emplace_back(it->path(), incremental || it->path().filename() == "incremental");
                continue;
            }
            cc_add_sat(t.bytes, static_cast<uint64_t>(st.st_size));
            if (incremental) cc_add_sat(t.incremental_bytes, static_cast<uint64_t>(st.st_size));
        }
    }
    return t;
}

Result<std::vector<fs::path>> read_manifest_dirs(const fs::path& cache) {
    std::error_code ec;
    fs::directory_iterator it(cache, ec);
    if (ec) return fail("the cache directory did not list");
    std::vector<fs::path> profiles;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // A linked profile directory is passed over, since its depfiles would describe some other
        // cache.
        if (it->is_directory(tec) && !it->is_symlink(tec)) profiles.push_back(it->path());
    }
    if (ec) return fail("the cache directory did not list");
    std::ranges::sort(profiles);
    std::set<fs::path> found;
    // A depfile that could not be read might have named a live tree: that is no answer, not "none".
    auto unread = [](const fs::path& p, const std::error_code& e) {
        return fail(cc_unexamined(p, e.value()));
    };
    for (const auto& profile : profiles) {
        const fs::path deps_dir = profile / "deps";
        fs::directory_iterator deps(deps_dir, ec);
        // A child without deps is ordinary and says nothing about ownership; other errors opening
        // it could hide a record, so they fail the call.
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return unread(deps_dir, ec);
        size_t read = 0;
        for (; deps != fs::directory_iterator(); deps.increment(ec)) {
            if (ec) return unread(deps_dir, ec);
            if (read >= kCcDepfilesPerDir || found.size() >= kCcManifestDirCap) break;
            const fs::path f = deps->path();
            if (f.extension() != ".d" || cc_is_link(f)) continue;
            std::error_code fec;
            if (!fs::is_regular_file(fs::symlink_status(f, fec))) continue;
            ++read;
            // The build tree is the repository's to fill: what was a file at the listing may be a
            // FIFO or a link now, which is skipped as the listing would have skipped it.
            plat::UntrustedRefusal why = plat::UntrustedRefusal::none;
            auto got = plat::read_untrusted_file_head(f, kCcDepfileBytes, &why);
            // Three outcomes are kept apart: a refused file type is skipped, a read error fails
            // the call with its OS code, and a file that has disappeared is skipped.
            if (!got && why != plat::UntrustedRefusal::none) continue;
            if (!got) return unread(f, std::error_code(got.error().os_code, std::generic_category()));
            if (!*got) continue;  // gone since the listing
            const std::string& bytes = **got;
            size_t pos = 0;
            while (pos < bytes.size()) {
                size_t eol = bytes.find('\n', pos);
                if (eol == std::string::npos) eol = bytes.size();
                std::string_view line(bytes.data() + pos, eol - pos);
                pos = eol + 1;
                // The key may stand anywhere in the line. A line `#
                // env-dep:CARGO_MANIFEST_DIR=/w/a/connector` yields /w/a/connector once the
                // surrounding whitespace is trimmed.
                const size_t k = line.find(kCcManifestKey);
                if (k == std::string_view::npos) continue;
                std::string_view rest = line.substr(k + kCcManifestKey.size());
                while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
                while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
                fs::path dir{std::string(rest)};
                // A relative value is dropped because there is no known directory to resolve it
                // against. The set removes the duplicates that arise when many crates record the
                // same directory.
                if (dir.is_absolute()) found.insert(lexical_normal(dir));
            }
        }
        if (found.size() >= kCcManifestDirCap) break;
    }
    return std::vector<fs::path>(found.begin(), found.end());
}

// If canonical fails, the path git gave is kept instead of dropped. Losing a worktree from this
// list would remove it from the live set and could make its cache look orphaned.
std::vector<fs::path> cache_worktree_list(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& w : git_worktree_list(dir)) {
        std::error_code ec;
        fs::path c = fs::canonical(w.path, ec);
        out.push_back(ec ? w.path : c);
    }
    return out;
}

std::optional<fs::path> env_home() {
    const char* h = std::getenv("HOME");
    if (!h) return std::nullopt;
    return fs::path(h);
}

// The home root comes first and has no owner. Other roots are the parents of the worktrees'
// connector/target links, so links to /c/x/a and /c/x/b give the one root /c/x, owned by whichever
// worktree is listed first.
std::vector<CacheRoot> cache_roots(const std::optional<fs::path>& home, const std::vector<fs::path>& worktrees) {
    std::vector<CacheRoot> roots;
    std::set<fs::path> seen;
    if (home) {
        fs::path d = lexical_normal(*home / ".cargo-local-target");
        seen.insert(d);
        roots.push_back({d, std::nullopt});
    }
    for (const auto& wt : worktrees) {
        auto target = cc_connector_target(wt);
        if (!target) continue;
        fs::path parent = target->parent_path();
        // A link to something like /a would make the file system root a cache root, and every
        // top-level directory a candidate; such parents are refused.
        if (parent.empty() || parent == "/" || parent == *target) continue;
        if (!seen.insert(parent).second) continue;
        roots.push_back({parent, wt});
    }
    return roots;
}

// Prepares the three kinds of evidence classify_cache uses: worktree paths for the walk up from a
// recorded directory, final path components for matching cache names, and link targets for exact
// matches. Paths are normalised because they are compared as text.
LiveSet live_set(const std::vector<fs::path>& worktrees) {
    LiveSet live;
    for (const auto& wt : worktrees) {
        live.live_paths.insert(lexical_normal(wt));
        std::string name = wt.filename().string();
        if (cc_valid_utf8(name)) live.by_name[name] = wt;
        if (auto t = cc_connector_target(wt)) live.link_targets.emplace_back(*t, wt);
    }
    return live;
}

// Evidence of ownership and recent use is tried first, and the depfiles are read only when it
// settles nothing. Orphan is the last resort: it needs cargo markers, no recent write within the
// window, at least one recorded directory, and every recorded directory reported as not found.
CacheClass classify_cache(const fs::path& path, const std::string& name, const LiveSet& live,
                          std::optional<std::chrono::seconds> window) {
    const fs::path p = path_from_components(path);
    if (cc_is_link(p)) return cachecls::Symlink{cc_link_text(p)};
    const fs::path norm = lexical_normal(p);
    for (const auto& [target, wt] : live.link_targets)
        if (target == norm) return cachecls::Owned{wt};
    // A matching directory name is enough to keep the cache, even where no link points to it.
    if (auto it = live.by_name.find(name); it != live.by_name.end()) return cachecls::Owned{it->second};
    std::error_code ec;
    if (!fs::exists(p / ".rustc_info.json", ec) && !fs::exists(p / "CACHEDIR.TAG", ec)) return cachecls::NotACache{};
    // Without a window the recent-write test is skipped. The comparison is strict: with a 2700 s
    // window, an age of 2699 is active and 2700 is not.
    if (window) {
        if (auto w = newest_cache_write(p, window); w && w->age < static_cast<uint64_t>(window->count()))
            return cachecls::Active{w->file, w->age};
    }
    // No answer, a failed read and an empty record all become Undetermined, because none of them
    // shows that the owner is gone.
    auto recorded = cc_bounded<Result<std::vector<fs::path>>>([p] { return read_manifest_dirs(p); });
    if (!recorded) return cachecls::Undetermined{"the volume did not answer"};
    if (!*recorded) return cachecls::Undetermined{recorded->error().message};
    if ((*recorded)->empty()) return cachecls::Undetermined{"no cargo depfile here records a CARGO_MANIFEST_DIR"};
    std::optional<fs::path> gone, candidate;
    std::optional<std::string> unexamined;
    for (const auto& rec : **recorded) {
        const fs::path dir = lexical_normal(rec);
        // Only "not found" says a tree is gone: a directory that cannot be looked at (no
        // permission, a link loop, an I/O error) may still be someone's live tree.
        struct stat st {};
        // stat follows links, so a recorded directory that is now a link to an existing place
        // counts as present.
        if (::stat(dir.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT) {
                if (!gone) gone = dir;
            } else if (!unexamined) {
                unexamined = cc_unexamined(dir, err);
            }
            continue;
        }
        fs::path cur = dir;
        // Climbs from the recorded directory towards the root. With /w/a live and /w/a/connector
        // recorded, the first step matches nothing and finds no .git, and the second matches /w/a.
        // The live test must precede the .git test, since a worktree's own root contains .git and
        // would otherwise end the climb as an unlisted tree.
        while (true) {
            if (live.live_paths.contains(lexical_normal(cur))) return cachecls::Owned{cur};
            const fs::path dotgit = cur / ".git";
            if (::lstat(dotgit.c_str(), &st) == 0) {
                // A .git entry here marks a checkout that is not in the live set. Climbing stops,
                // but the remaining records are still tried, as one of them may lead to a live
                // tree.
                if (!candidate) candidate = cur;
                break;
            }
            if (errno != ENOENT) {
                if (!unexamined) unexamined = cc_unexamined(dotgit, errno);
                break;
            }
            fs::path up = cur.parent_path();
            if (up.empty() || up == cur) {
                // The root was reached without meeting a .git. The directory still exists, so it
                // counts against calling the cache an orphan.
                if (!candidate) candidate = dir;
                break;
            }
            cur = up;
        }
    }
    // The order matters: an existing tree or an unexaminable one outweighs a missing one. If /w/x
    // is gone but /w/b exists unlisted, the result is Undetermined, not Orphan.
    if (candidate) return cachecls::Undetermined{fmt::format("{} is not a worktree git lists", candidate->string())};
    if (unexamined) return cachecls::Undetermined{*unexamined};
    if (gone) return cachecls::Orphan{*gone};
    return cachecls::Undetermined{"cargo's records named no directory"};
}

std::string empty_worktrees_error() {
    return "git worktree list returned nothing — build caches NOT classified, because an empty live set      would "
           "make every cache on this box look orphaned";
}

// An empty worktree list is an error, not an empty census. A root that fails to list or to answer
// still gets its row, marked by a flag, so the other roots are reported regardless.
Result<std::vector<RootCensus>> census_build_caches(const std::optional<fs::path>& home,
                                                    const std::vector<fs::path>& worktrees,
                                                    std::optional<std::chrono::seconds> window,
                                                    Clock::time_point deadline) {
    if (worktrees.empty()) return fail(empty_worktrees_error());
    const LiveSet live = live_set(worktrees);
    std::vector<RootCensus> out;
    for (const auto& root : cache_roots(home, worktrees)) {
        RootCensus rc{root.dir, {}, root.owner};
        auto listed = cc_bounded<std::optional<std::vector<std::string>>>([dir = root.dir] {
            // The delay runs inside the worker, so setting it beyond the question wait makes the
            // root come out as unanswered.
            cc_listing_delay();
            return list_cache_root(dir);
        });
        if (!listed) rc.unanswered = true;
        else if (!*listed) rc.not_present = true;
        else
            for (const auto& name : **listed) {
                // NotACache is a placeholder, replaced on the next line.
                CacheEntry e{std::string(), root.dir / name, name, cachecls::NotACache{}};
                e.cls = classify_cache(e.path, name, live, window);
                // The deadline limits sizing, not classification: once it has passed, the
                // remaining entries still get their class, with text in place of a size.
                if (Clock::now() >= deadline) {
                    e.size = std::string("sizing budget spent");
                } else {
                    // The deadline travels with the worker, so a walk abandoned here after the
                    // question wait ends by itself at its next check past the deadline.
                    auto sized = cc_bounded<std::optional<SizeTally>>(
                        [dir = e.path, deadline] { return size_tree({dir}, deadline); });
                    if (!sized) e.size = std::string("the volume did not answer");
                    else if (!*sized) e.size = std::string("walk abandoned at the deadline");
                    else e.size = (*sized)->bytes;
                }
                rc.entries.push_back(std::move(e));
            }
        out.push_back(std::move(rc));
    }
    return out;
}

Result<std::vector<RootCensus>> census_with_defaults(const std::vector<fs::path>& worktrees) {
    return census_build_caches(env_home(), worktrees, reap_active_window(), Clock::now() + kCacheCensusBudget);
}

// The last branch prints v.message as it stands, which is how kept::Failed carries its complete
// text.
std::string kept_text(const KeptCache& k) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, kept::NotUnderRoot>) {
                std::vector<std::string> roots;
                for (const auto& r : v.roots) roots.push_back(r.string());
                return fmt::format("{} is not a direct child of any cache root ({})", v.path.string(),
                                   fmt::join(roots, ", "));
            } else if constexpr (std::is_same_v<T, kept::Symlink>)
                return fmt::format("{} is a symlink -> {} — a symlink holds nothing", v.path.string(), v.target);
            else if constexpr (std::is_same_v<T, kept::Vanished>) return fmt::format("{} is not there", v.path.string());
            else if constexpr (std::is_same_v<T, kept::Reclassified>)
                return fmt::format("keeping {}: {}", v.path.string(), v.reason);
            else
                return v.message;
        },
        k);
}

// The census may be old by now, so it serves as a list of candidates and each one is checked again
// just before removal. Every orphan ends in exactly one list, kept with a reason or reclaimed, and
// a failure on one does not stop the rest.
ReapOutcome reap_orphans(const std::vector<RootCensus>& census, const std::vector<fs::path>& worktrees,
                         std::optional<std::chrono::seconds> window, const std::vector<CacheRoot>& roots) {
    ReapOutcome out;
    // With no worktrees nothing could match as live, so nothing is removed and the refusal is
    // reported as a kept entry.
    if (worktrees.empty()) {
        out.kept.push_back(kept::Failed{empty_worktrees_error()});
        return out;
    }
    const LiveSet live = live_set(worktrees);
    std::vector<fs::path> dirs;
    for (const auto& r : roots) dirs.push_back(lexical_normal(r.dir));
    for (const auto& rc : census)
        for (const auto& e : rc.entries) {
            if (!std::holds_alternative<cachecls::Orphan>(e.cls)) continue;
            const fs::path p = lexical_normal(path_from_components(e.path));
            const fs::path parent = p.parent_path();
            // Only a direct child of a given root may be removed. With root /c, /c/a passes, while
            // /c/a/b and /c itself are kept.
            if (parent.empty() || parent == p || std::ranges::find(dirs, parent) == dirs.end()) {
                out.kept.push_back(kept::NotUnderRoot{p, dirs});
                continue;
            }
            struct stat st {};
            // lstat looks at the entry itself, so a link is caught below instead of being judged
            // by its target. An entry that has gone is reported as Vanished, apart from other
            // errors.
            if (::lstat(p.c_str(), &st) != 0) {
                if (errno == ENOENT) out.kept.push_back(kept::Vanished{p});
                else out.kept.push_back(kept::Failed{fmt::format("{}: {}", p.string(), std::strerror(errno))});
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                out.kept.push_back(kept::Symlink{p, cc_link_text(p)});
                continue;
            }
            std::string name = p.filename().string();
            // An empty name stands in for one that is not valid UTF-8, as live_set indexes only
            // valid names; the link and depfile evidence still applies.
            if (!cc_valid_utf8(name)) name.clear();
            // A build or a new worktree since the census turns the class to Active or Owned here,
            // and the cache is kept with that reason.
            CacheClass now = classify_cache(p, name, live, window);
            if (!std::holds_alternative<cachecls::Orphan>(now)) {
                out.kept.push_back(kept::Reclassified{p, class_reason(now)});
                continue;
            }
            // The tree has to be measured before remove_all, as nothing is left to count
            // afterwards.
            TreeCensus tc = tree_census(p);
            std::error_code ec;
            fs::remove_all(p, ec);
            // remove_all can fail after deleting part of the tree, so the cache is listed as kept
            // with the error and no reclaimed figure is claimed for it.
            if (ec) {
                out.kept.push_back(kept::Failed{fmt::format("removing {}: {}", p.string(), ec.message())});
                continue;
            }
            out.reclaimed.push_back({p, std::move(tc)});
        }
    return out;
}

}  // namespace tarn::crew::reap
