/*
 * Answers git questions for one command with as few processes as it can, giving the text git
 * itself would print. GitAsk::answer first tries from_files, which reads repository files and a
 * single ref listing; a verb that is not remembered then runs directly, and the rest go through
 * once(), which maps a key to a shared future. Status questions take a longer path: one v2 status
 * is parsed, collapsed if need be, and rendered as v1 text. Helpers return nothing when they
 * cannot be exact, and the caller then asks git the literal question. The tables share mu_, which
 * is released before git or a resolver runs.
 */
#include "crew/members/gitask.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <map>

#include "base/text.hpp"
#include "base/workers.hpp"
#include "crew/git.hpp"
#include "crew/members/gitfiles.hpp"
#include "foundation/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace gitask {

namespace {

// The verbs that only read what the command is looking at (merge-tree and write-tree add
// unreferenced objects, nothing a later read could see differently).
constexpr std::string_view kReads[] = {"status",  "rev-parse", "rev-list", "merge-base",   "merge-tree",
                                       "cherry",  "diff",      "ls-files", "symbolic-ref", "for-each-ref",
                                       "cat-file", "show",     "log",      "write-tree",   "check-ref-format"};

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, word) != words.end();
}

// A revision whose meaning is the same from every worktree of a repository: no HEAD or other
// per-worktree pseudo-ref, no reflog or upstream (`@`), no index path (`:path`), no per-worktree
// ref namespace.
bool shared_revision(std::string_view rev) {
    // An exclusion such as "^main" is as shareable as "main" itself, so only the revision after
    // the caret is judged.
    if (rev.starts_with('^')) rev.remove_prefix(1);
    if (rev.empty() || rev.starts_with(':') || rev.find("HEAD") != std::string_view::npos ||
        rev.find('@') != std::string_view::npos)
        return false;
    for (std::string_view own : {"refs/worktree/", "refs/bisect/", "refs/rewritten/", "worktrees/", "main-worktree/"})
        if (rev.starts_with(own)) return false;
    // The leading word, up to the first separator, tells a pseudo-ref by its spelling: "MERGE_X~1"
    // gives "MERGE_X", all capitals and underscores, and is refused. A branch named "MAIN" is
    // refused too, which costs only the sharing between worktrees. An empty leading word also
    // counts as pseudo, since all_of holds on nothing.
    const std::string_view first = rev.substr(0, rev.find_first_of("/^~:."));
    const bool pseudo = std::ranges::all_of(first, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    return !pseudo;
}

// The test covers spaces, control bytes, quotes, backslashes and bytes from 0x7f up. It may be
// stricter than git's quoting under some settings, which is harmless: render_status then gives up
// and git prints the text itself.
bool needs_quoting(std::string_view path) {
    return std::ranges::any_of(path, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == '"' || u == '\\' || u >= 0x7f;
    });
}

// The text after the first `n` space-separated fields of `record`.
std::optional<std::string_view> after_fields(std::string_view record, int n) {
    // Only the first n spaces are consumed, so a path that holds spaces comes back whole.
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = record.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    return record.substr(at);
}

char v1_letter(char c) { return c == '.' ? ' ' : c; }

}  // namespace

std::optional<std::vector<TreeEntry>> parse_status_v2(std::string_view out) {
    std::vector<TreeEntry> tracked, untracked;
    const std::vector<std::string> rs = split(out, '\0');
    for (size_t i = 0; i < rs.size(); ++i) {
        const std::string_view r = rs[i];
        if (r.empty() || r.starts_with("# ") || r.starts_with("! ")) continue;
        if (r.starts_with("? ")) {
            untracked.push_back({'?', '?', true, false, std::string(r.substr(2)), {}});
            continue;
        }
        const char kind = r[0];
        // The path follows a fixed number of fields for each kind: 8 for an ordinary change, 9 for
        // a rename or copy (one more for its score) and 10 for an unmerged entry. An unknown kind
        // gives -1 and fails the whole parse, because a skipped record would make the rebuilt
        // status silently incomplete.
        const int fields = kind == '1' ? 8 : kind == '2' ? 9 : kind == 'u' ? 10 : -1;
        // The size test must come first: it makes the fixed offsets below valid, with the two
        // status letters at 2 and 3 and the submodule mark at 5.
        if (fields < 0 || r.size() < 8 || r[1] != ' ' || r[4] != ' ') return std::nullopt;
        auto path = after_fields(r, fields);
        if (!path) return std::nullopt;
        TreeEntry e{v1_letter(r[2]), v1_letter(r[3]), false, r[5] == 'S', std::string(*path), {}};
        if (kind == '2') {
            // Under -z the source of a rename is a NUL-ended record of its own. It is consumed
            // here, or the next turn of the loop would read a bare path as an entry and fail.
            if (++i >= rs.size()) return std::nullopt;
            e.orig = std::string(rs[i]);
        }
        tracked.push_back(std::move(e));
    }
    // The v1 porcelain walks one path-ordered list; v2 prints the unmerged entries after the rest.
    std::ranges::stable_sort(tracked, [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    tracked.insert(tracked.end(), std::make_move_iterator(untracked.begin()), std::make_move_iterator(untracked.end()));
    return tracked;
}

// A status question is rebuilt only if each argument is one of the spellings below. A path,
// "--branch" or "--porcelain=v2" would change the output in ways StatusView cannot hold, so such a
// list yields nothing and is asked of git unchanged. When untracked flags repeat, the last one
// wins.
std::optional<StatusView> status_view_of(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "status") return std::nullopt;
    StatusView v;
    bool porcelain = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--porcelain") porcelain = true;
        else if (a == "-z") v.nul = true;
        else if (a == "--ignore-submodules=none") v.submodules_named = true;
        else if (a == "-uall" || a == "--untracked-files=all") v.untracked = Untracked::All;
        else if (a == "-uno" || a == "--untracked-files=no") v.untracked = Untracked::None;
        else if (a == "-unormal" || a == "--untracked-files=normal") v.untracked = Untracked::Normal;
        else return std::nullopt;
    }
    if (!porcelain) return std::nullopt;
    return v;
}

namespace {

// Every folder above `path` ("a", "a/b" for "a/b/c" or "a/b/c/"), shortest first.
std::vector<std::string_view> folders_above(std::string_view path) {
    // Git ends an untracked directory it does not look into with a slash. Dropping it keeps the
    // entry itself from counting as a folder above itself.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> out;
    for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
        out.push_back(path.substr(0, at));
    return out;
}

// The slash after the prefix is checked so that "ab/c" is not taken to lie under "a"; the folder
// itself is not under itself either.
bool under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether the status shows something of the index under `folder`.
bool indexed_below(const std::vector<TreeEntry>& entries, std::string_view folder) {
    return std::ranges::any_of(entries, [&](const TreeEntry& e) {
        // An entry with a staged deletion has left the index, so it does not keep its folder from
        // collapsing.
        return !e.untracked && e.x != 'D' && under(e.path, folder);
    });
}

}  // namespace

std::vector<std::string> folders_to_ask(const std::vector<TreeEntry>& entries) {
    std::vector<std::string> out;
    for (const TreeEntry& e : entries)
        if (e.untracked)
            for (std::string_view f : folders_above(e.path))
                if (!indexed_below(entries, f)) out.emplace_back(f);
    // Many untracked files share the same folders, so duplicates are dropped before the list
    // becomes arguments of one ls-tree and counts against the limit in collapsed().
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::vector<TreeEntry>> collapse_untracked(const std::vector<TreeEntry>& entries,
                                                         const std::vector<std::string>& in_head) {
    std::vector<TreeEntry> out;
    for (const TreeEntry& e : entries) {
        if (!e.untracked) {
            out.push_back(e);
            continue;
        }
        std::string shown = e.path;
        for (std::string_view f : folders_above(e.path)) {
            if (indexed_below(entries, f)) continue;
            // A status lists changes only, so a folder of unchanged tracked files looks empty in
            // the entries. Its presence in HEAD is what reveals those files, and the search then
            // goes one level deeper.
            if (std::ranges::find(in_head, f) != in_head.end()) {
                // HEAD's files there are in the index unless the status shows them leaving it.
                const bool leaving = std::ranges::any_of(entries, [&](const TreeEntry& t) {
                    return !t.untracked && ((t.x == 'D' && under(t.path, f)) || (t.x == 'R' && under(t.orig, f)));
                });
                if (leaving) return std::nullopt;
                continue;
            }
            shown = std::string(f) + "/";
            break;
        }
        // Untracked entries arrive in path order, so the files of one collapsed folder are
        // neighbours and comparing with the last output is enough: "n/1" and "n/2" give one "n/".
        if (out.empty() || !out.back().untracked || out.back().path != shown)
            out.push_back({'?', '?', true, false, std::move(shown), {}});
    }
    return out;
}

std::optional<std::string> render_status(const std::vector<TreeEntry>& entries, const StatusView& view) {
    std::string out;
    for (const TreeEntry& e : entries) {
        if (e.untracked && view.untracked == Untracked::None) continue;
        // The submodule settings the caller left in force may hide this entry.
        if (e.submodule && !view.submodules_named) return std::nullopt;
        out += e.x;
        out += e.y;
        out += ' ';
        // The two forms order a rename differently: with -z the new path comes first and the
        // source follows as its own field, while the line form prints "old -> new". NUL-ended
        // output carries paths raw, so the quoting check applies to the line form alone.
        if (view.nul) {
            out += e.path;
            out += '\0';
            if (!e.orig.empty()) {
                out += e.orig;
                out += '\0';
            }
            continue;
        }
        if (needs_quoting(e.path) || needs_quoting(e.orig)) return std::nullopt;
        if (!e.orig.empty()) out += e.orig + " -> ";
        out += e.path;
        out += '\n';
    }
    return out;
}

std::optional<std::string> common_dir_key(const fs::path& dir) {
    auto place = gitfiles::place_of(dir);
    if (!place) return std::nullopt;
    return place->common.string();
}

bool remembered(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    // `git branch`, `git worktree` and `git reflog` change things unless they only say what is there.
    if (args == std::vector<std::string>{"branch", "--show-current"}) return true;
    if (args.size() >= 2 && args[0] == "worktree" && args[1] == "list") return true;
    if (args.size() >= 2 && args[0] == "reflog" && args[1] == "show") return true;
    return std::ranges::find(kReads, std::string_view(args[0])) != std::end(kReads);
}

// A true answer lets answer() share one result between sibling worktrees, so this errs towards
// false: an unlisted option or a revision tied to one worktree refuses the whole question.
// `merge-base --is-ancestor main topic` passes, while `merge-base main HEAD` stays keyed by its
// tree.
bool refs_only(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& verb = args[0];
    size_t revisions = 0;
    bool after_options = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (!after_options && a.starts_with('-')) {
            if (a == "--end-of-options") {
                after_options = true;
                continue;
            }
            const bool known = verb == "rev-parse"
                                   ? one_of(a, {"--verify", "--quiet", "-q", "--short", "--symbolic-full-name"})
                               : verb == "merge-base" ? a == "--is-ancestor"
                               : verb == "merge-tree" ? one_of(a, {"--write-tree", "--name-only"})
                               : verb == "rev-list"   ? one_of(a, {"--count", "--left-right"})
                               : verb == "cherry"     ? a == "-v"
                                                      : false;
            if (!known) return false;
            continue;
        }
        if (!shared_revision(a)) return false;
        ++revisions;
    }
    if (verb == "for-each-ref") return true;
    // `git cherry <upstream>` alone compares with HEAD.
    if (verb == "cherry") return revisions == 2;
    // At least one revision is required, because a command without one may fall back on something
    // of the worktree it runs in.
    return one_of(verb, {"rev-parse", "merge-base", "merge-tree", "rev-list"}) && revisions > 0;
}

std::optional<std::vector<std::string>> ref_candidates(std::string_view name) {
    // This admits plain names alone, which keeps out revision syntax such as "main~1", "a..b" or
    // "x@{1}" and glob characters that for-each-ref would expand.
    const bool plain = !name.empty() && !name.starts_with('-') && !name.ends_with('/') &&
                       name.find("..") == std::string_view::npos && name.find("//") == std::string_view::npos &&
                       std::ranges::all_of(name, [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                                  c == '/';
                       });
    if (!plain || name.find("HEAD") != std::string_view::npos) return std::nullopt;
    // A full object id is read as the object before any ref of that name.
    const bool hex = std::ranges::all_of(name, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (hex && (name.size() == 40 || name.size() == 64)) return std::nullopt;
    std::vector<std::string> out;
    if (name.starts_with("refs/")) out.emplace_back(name);
    for (std::string_view rule : {"refs/", "refs/tags/", "refs/heads/", "refs/remotes/"})
        out.push_back(std::string(rule) + std::string(name));
    // A remote's bare name stands for its default branch: "origin" also tries
    // refs/remotes/origin/HEAD. That is normally a symbolic ref, which listed_refs leaves for
    // rev-parse to settle.
    out.push_back("refs/remotes/" + std::string(name) + "/HEAD");
    return out;
}

std::vector<ListedRef> listed_refs(const fs::path& dir, const std::vector<std::string>& names) {
    // Results start as Unknown and each early return leaves them so, which sends the caller to
    // rev-parse instead of reporting a ref missing because a listing failed.
    std::vector<ListedRef> out(names.size());
    std::vector<std::optional<std::vector<std::string>>> tried;
    std::vector<std::string> args = {"for-each-ref", std::string(kBaseListingFormat), "--end-of-options"};
    for (const std::string& name : names) {
        tried.push_back(ref_candidates(name));
        if (tried.back()) args.insert(args.end(), tried.back()->begin(), tried.back()->end());
    }
    // Only the three fixed arguments are there, so no name had candidates. Running for-each-ref
    // without a pattern would list each ref in the repository.
    if (args.size() == 3) return out;
    const auto common = common_dir_key(dir);
    auto listed = gitmerge::git(dir, args);
    if (!listed || !common) return out;
    struct Row {
        std::string type, sha, peeled_type, peeled_sha, symref;
    };
    std::map<std::string, Row, std::less<>> rows;
    for (const std::string& line : split(*listed, '\n')) {
        auto f = split(line, '\0');
        // The format yields six NUL-separated fields, so this drops the empty last line and
        // anything misshapen.
        if (f.size() != 6) continue;
        rows[f[0]] = {f[1], f[2], f[3], f[4], f[5]};
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!tried[i]) continue;
        // A ref of that bare name sits beside HEAD, where no listing of refs/ looks.
        std::error_code ec;
        if (!names[i].starts_with("refs/") && fs::exists(fs::symlink_status(fs::path(*common) / names[i], ec))) continue;
        std::vector<const std::string*> hits;
        for (const std::string& c : *tried[i])
            if (rows.contains(c)) hits.push_back(&c);
        if (hits.empty()) {
            // Not a ref, so git would try it as an abbreviated object id.
            const bool hex = std::ranges::all_of(names[i], [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
            // Git accepts abbreviated ids from four digits up, so "beef" stays Unknown while "abc"
            // or "main" is Missing.
            if (!(hex && names[i].size() >= 4)) out[i].kind = ListedRef::Kind::Missing;
            continue;
        }
        // Two refs for one name, or one that points at another: git's own rules decide.
        const Row& r = rows.find(*hits.front())->second;
        if (hits.size() > 1 || !r.symref.empty()) continue;
        out[i].full = *hits.front();
        // A branch points at its commit directly. An annotated tag has type "tag" and its commit
        // in the peeled fields, so that id is taken instead. A ref that leads to a tree or blob
        // gets no id and ends up Missing, as it would fail when asked for a commit.
        if (r.type == "commit") out[i].sha = r.sha;
        else if (r.peeled_type == "commit") out[i].sha = r.peeled_sha;
        out[i].kind = out[i].sha.empty() ? ListedRef::Kind::Missing : ListedRef::Kind::Found;
    }
    return out;
}

}  // namespace gitask

namespace {

thread_local GitAsk* t_current = nullptr;

// Scope, words and arguments, each ended by a NUL (which no argument holds).
std::string key_of(std::initializer_list<std::string_view> words, const std::vector<std::string>& args) {
    // Ending each part, not just joining them, keeps {"ab", "c"} and {"a", "bc"} from sharing a
    // key and so an answer.
    std::string key;
    for (std::string_view w : words) {
        key += w;
        key += '\0';
    }
    for (const std::string& a : args) {
        key += a;
        key += '\0';
    }
    return key;
}

}  // namespace

// The slot belongs to the thread, so a Use must end on the thread that made it and in reverse
// order of nesting; the GitAsk must outlive it.
GitAsk::Use::Use(GitAsk& ask) : before_(t_current) { t_current = &ask; }
GitAsk::Use::~Use() { t_current = before_; }

GitAsk* GitAsk::current() { return t_current; }

size_t GitAsk::runs() const {
    std::lock_guard lock(mu_);
    return runs_;
}

namespace {

// The value of `key` in `table`: the first asker makes it with `make` while the others wait for it.
// A failure of `make` (a throw, or an answer `keep` refuses) is not kept, so a later ask tries again.
template <class T, class Make, class Keep>
T once(std::mutex& mu, std::map<std::string, std::shared_future<T>>& table, size_t* made, const std::string& key,
       Make make, Keep keep) {
    // The future goes into the table before the work starts, which is how later askers find the
    // question in flight. The lock is dropped before `make` runs, because `make` may call back
    // into this object, as the ref table does through ask_once, and mu_ is not recursive. A `make`
    // that asked for its own key in the same table would wait on itself for good.
    std::promise<T> mine;
    std::shared_future<T> answer;
    {
        std::lock_guard lock(mu);
        if (auto it = table.find(key); it != table.end()) {
            answer = it->second;
        } else {
            table.emplace(key, mine.get_future().share());
            if (made) ++*made;
        }
    }
    if (answer.valid()) return answer.get();
    try {
        T value = make();
        // Waiters are released before the entry is erased. Those already holding the future get
        // the refused value too; only askers that come after the erase try again.
        mine.set_value(value);
        if (!keep(value)) {
            std::lock_guard lock(mu);
            table.erase(key);
        }
        return value;
    } catch (...) {
        // Waiters rethrow the same exception. Without this they would see a broken promise in
        // place of the real cause.
        mine.set_exception(std::current_exception());
        std::lock_guard lock(mu);
        table.erase(key);
        throw;
    }
}

}  // namespace

// A run that ended with a failing exit status still has a value and is kept: "no such ref" is a
// true answer for the rest of the command.
Result<GitRun> GitAsk::ask_once(const std::string& key, const std::vector<std::string>& args, const GitRunNow& run) {
    // A git that could not start is not an answer about the repository.
    return once(mu_, answers_, &runs_, key, [&] { return run(args); }, [](const Result<GitRun>& r) { return r.has_value(); });
}

std::optional<std::vector<gitask::TreeEntry>> GitAsk::collapsed(const fs::path& dir,
                                                                const std::vector<gitask::TreeEntry>& entries,
                                                                const GitRunNow& run) {
    const std::vector<std::string> folders = gitask::folders_to_ask(entries);
    std::vector<std::string> in_head;
    // Past a few hundred folders the listing would cost more than the walk it saves.
    if (folders.size() > 256) return std::nullopt;
    // With no folder to ask about there is no need of HEAD, and ls-tree without paths would list
    // the top of the tree instead.
    if (!folders.empty()) {
        // Folder names are passed as literal pathspecs so that one holding "*" or "[" matches only
        // itself. The full-tree option makes paths count from the repository root, as those in the
        // status do.
        std::vector<std::string> args = {"--literal-pathspecs", "ls-tree", "-d", "-z", "--name-only", "--full-tree",
                                         "HEAD", "--"};
        args.insert(args.end(), folders.begin(), folders.end());
        auto listed = ask_once(key_of({"tree", dir.lexically_normal().string(), ""}, args), args, run);
        // This also covers a repository without commits, where HEAD names no tree. answer() then
        // puts the original status question to git.
        if (!listed || !listed->status.success()) return std::nullopt;
        for (std::string& f : split(listed->out, '\0'))
            if (!f.empty()) in_head.push_back(std::move(f));
    }
    return gitask::collapse_untracked(entries, in_head);
}

namespace {

// The shapes of question the files and the ref listing may answer; any other is not worth a listing.
bool answerable_shape(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& verb = args[0];
    if (verb == "for-each-ref") return args.size() >= 2 && args[1] == gitask::kBaseListingFormat;
    if (verb == "branch") return args == std::vector<std::string>{"branch", "--show-current"};
    if (verb == "symbolic-ref") return args.size() == 4 && args[3] == "HEAD";
    if (verb == "merge-base") return args.size() == 5 && args[1] == "--is-ancestor";
    if (verb == "rev-list") return std::ranges::find(args, "--count") != args.end();
    if (verb != "rev-parse") return false;
    // Any other option, such as "--show-toplevel", asks for something refs do not tell, so it is
    // turned away before a listing is paid for.
    return std::ranges::all_of(args.begin() + 1, args.end(), [](const std::string& a) {
        return !a.starts_with('-') || a == "--verify" || a == "--quiet" || a == "-q" || a == "--end-of-options";
    });
}

// Reads the output of a left-right count: "3\t5\n" gives 3 and 5. A missing tab or final newline,
// or a number beyond 32 bits, gives nothing, and the caller falls back to git.
std::optional<std::pair<uint32_t, uint32_t>> two_counts(std::string_view out) {
    const size_t tab = out.find('\t');
    if (tab == std::string_view::npos || !out.ends_with('\n')) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<uint32_t> {
        auto v = parse_u64_decimal(s);
        if (!v || *v > UINT32_MAX) return std::nullopt;
        return uint32_t(*v);
    };
    auto a = number(out.substr(0, tab)), b = number(out.substr(tab + 1, out.size() - tab - 2));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

}  // namespace

std::optional<GitRun> GitAsk::from_files(const fs::path& dir, const std::vector<std::string>& args,
                                         const GitRunNow& run) {
    using Args = std::vector<std::string>;
    const bool paths = args == Args{"rev-parse", "--absolute-git-dir"} ||
                       args == Args{"rev-parse", "--path-format=absolute", "--git-common-dir"};
    if (!paths && !answerable_shape(args)) return std::nullopt;
    const auto place = this->place(dir);
    if (!place) return std::nullopt;
    static const gitfiles::RefTable kNone;
    // The two directory questions need only the place, so they are answered against an empty table
    // without listing refs.
    if (paths) return gitfiles::answer(*place, kNone, args);

    const std::string repo = place->common.string();
    auto table = once(mu_, ref_tables_, nullptr, repo,
                      [&]() -> std::shared_ptr<const gitfiles::RefTable> {
                          const Args listing = gitfiles::ref_listing_args();
                          auto listed = ask_once(key_of({"repo", repo, ""}, listing), listing, run);
                          if (!listed || !listed->status.success()) return nullptr;
                          auto parsed = gitfiles::parse_ref_listing(listed->out);
                          if (!parsed) return nullptr;
                          return std::make_shared<const gitfiles::RefTable>(std::move(*parsed));
                      },
                      [](const auto&) { return true; });
    if (!table) return std::nullopt;
    if (auto known = gitfiles::answer(*place, *table, args)) return known;
    auto c = gitfiles::counted(*place, *table, args);
    if (!c) return std::nullopt;
    if (!c->pair) return c->known;
    // One count per pair of commits, asked in one order so that either way round shares it.
    const bool swap = c->pair->b < c->pair->a;
    const std::string& x = swap ? c->pair->b : c->pair->a;
    const std::string& y = swap ? c->pair->a : c->pair->b;
    const Args lr = {"rev-list", "--left-right", "--count", "--end-of-options", x + "..." + y, "--"};
    auto r = ask_once(key_of({"repo", repo, ""}, lr), lr, run);
    if (!r || !r->status.success()) return std::nullopt;
    auto counts = two_counts(r->out);
    if (!counts) return std::nullopt;
    // Undoes the swap. If a is "f3" and b is "1c", git was asked for "1c...f3" and its first
    // number belongs to b, so the second is handed over as a's count.
    return gitfiles::from_counts(*c, swap ? counts->second : counts->first, swap ? counts->first : counts->second);
}

Result<GitRun> GitAsk::answer(const fs::path& dir, const std::vector<std::string>& args, bool utc,
                              const GitRunNow& run) {
    // Questions of refs alone are answered from the files where those say what git would.
    if (auto known = from_files(dir, args, run)) return *known;
    if (!gitask::remembered(args)) {
        {
            // The lock covers the counter alone. These runs bypass the table, so asking twice runs
            // git twice.
            std::lock_guard lock(mu_);
            ++runs_;
        }
        return run(args);
    }
    const std::string tree = dir.lexically_normal().string();
    std::optional<std::string> repo;
    if (gitask::refs_only(args))
        if (auto p = place(dir)) repo = p->common.string();
    // The leading word keeps apart a tree and a common directory with the same path, as in a bare
    // repository. The time zone is part of the key because it can change the dates git prints.
    const std::string key = key_of({repo ? "repo" : "tree", repo ? *repo : tree, utc ? "utc" : ""}, args);

    if (auto view = gitask::status_view_of(args)) {
        const std::vector<std::string>& v2 = kStatusV2Args;
        auto whole = ask_once(key_of({"tree", tree, ""}, v2), v2, run);
        std::optional<std::vector<gitask::TreeEntry>> entries;
        if (whole && whole->status.success()) entries = gitask::parse_status_v2(whole->out);
        // Only the normal mode needs folders collapsed. The full listing shows each file as it is,
        // and render_status drops untracked entries when none are wanted.
        if (entries && view->untracked == gitask::Untracked::Normal) entries = collapsed(dir, *entries, run);
        if (entries)
            if (auto text = gitask::render_status(*entries, *view)) return GitRun{whole->status, std::move(*text), {}};
        // Anything the one status cannot answer exactly is asked as it was asked.
    }
    return ask_once(key, args, run);
}

void GitAsk::each(size_t n, const std::function<void(size_t)>& read) {
    // Each worker mostly waits on git; more of them than cores only queues git behind itself.
    const size_t workers = std::min<size_t>(n, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
    each_on_workers(n, workers, [&](size_t i) {
        // The current ask is held per thread, so each worker must install it; otherwise current()
        // would be null there and the reads would not find this ask.
        Use use(*this);
        read(i);
    });
}

std::optional<gitfiles::Place> GitAsk::place(const fs::path& dir) {
    const std::string key = dir.lexically_normal().string();
    {
        std::lock_guard lock(mu_);
        if (auto it = places_.find(key); it != places_.end()) return it->second;
    }
    // Two first askers may both look; they find the same.
    auto found = gitfiles::place_of(dir);
    std::lock_guard lock(mu_);
    // If another thread stored its result first, try_emplace keeps that one and returns it. An
    // empty result is stored too, so a directory whose repository cannot be told is looked up
    // once.
    return places_.try_emplace(key, std::move(found)).first->second;
}

BaseResolution GitAsk::base(const fs::path& dir, std::string_view base, const std::function<BaseResolution()>& resolve) {
    std::optional<std::string> repo;
    if (auto p = place(dir)) repo = p->common.string();
    const std::string key = key_of({repo ? "repo" : "tree", repo ? *repo : dir.lexically_normal().string(), base}, {});
    // An unsuccessful resolution is kept like any other; only a throw from `resolve` leaves the
    // base to be tried again. Because no lock is held meanwhile, `resolve` may ask git through
    // this same object.
    return once(mu_, bases_, nullptr, key, resolve, [](const BaseResolution&) { return true; });
}

}  // namespace tarn::crew
