#include "crew/members/gitfiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/text.hpp"
#include "foundation/git.hpp"
#include "platform/files.hpp"

namespace tarn::crew::gitfiles {

namespace fs = std::filesystem;

namespace {

// A HEAD file is one short line.
constexpr size_t kHeadLimit = 4096;

// Refs each worktree holds for itself: a table shared by the trees cannot speak for them.
constexpr std::string_view kOwnRefs[] = {"refs/bisect/", "refs/worktree/", "refs/rewritten/", "refs/worktrees/",
                                         "refs/main-worktree/"};

bool own_ref(std::string_view name) {
    return std::ranges::any_of(kOwnRefs, [&](std::string_view p) { return name.starts_with(p); });
}

bool hex_id(std::string_view s) {
    return (s.size() == 40 || s.size() == 64) &&
           std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The bytes of a small regular file opened without following a link; nothing otherwise.
std::optional<std::string> small_file(const fs::path& p, size_t limit) {
    auto text = plat::read_untrusted_file(p, limit);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

bool exists_here(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool owned_by_us(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The refs git tries for a plain `name`, in its order; nothing for anything else.
std::optional<std::vector<std::string>> candidates(const Place& place, std::string_view name) {
    auto tried = gitask::ref_candidates(name);
    if (!tried) return std::nullopt;
    // An all-hex name may be read as an abbreviated object id.
    if (std::ranges::all_of(name, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return std::nullopt;
    if (std::ranges::any_of(*tried, [](const std::string& r) { return own_ref(r); })) return std::nullopt;
    // A ref of the bare name beside HEAD comes first, and no listing of refs/ shows it.
    if (!name.starts_with("refs/") && (exists_here(place.gitdir / name) || exists_here(place.common / name)))
        return std::nullopt;
    return tried;
}

// The one ref of the table `name` names: nothing when it names none, two, or a symbolic one (as
// `known` says: false when the answer needs git).
const Ref* dwim(const Place& place, const RefTable& refs, std::string_view name, bool& known, std::string* full = nullptr) {
    known = false;
    auto tried = candidates(place, name);
    if (!tried) return nullptr;
    const Ref* hit = nullptr;
    for (const std::string& c : *tried) {
        auto it = refs.find(c);
        if (it == refs.end()) continue;
        if (hit) return nullptr;  // ambiguous: git warns and chooses
        hit = &it->second;
        if (full) *full = c;
    }
    if (hit && !hit->symref.empty()) return nullptr;
    known = true;
    return hit;
}

std::optional<std::string> peeled_commit(const Ref& r) {
    if (r.type == "commit") return r.sha;
    if (r.type == "tag" && r.peeled_type == "commit") return r.peeled_sha;
    return std::nullopt;
}

GitRun said(std::string out, int code = 0) {
    GitRun r;
    r.status.code = code;
    r.out = std::move(out);
    return r;
}

// HEAD's ref when it names a branch the table holds as a plain ref.
const Ref* head_branch(const RefTable& refs, const Head& head) {
    if (head.ref.empty() || !head.ref.starts_with("refs/heads/")) return nullptr;
    auto it = refs.find(head.ref);
    if (it == refs.end() || !it->second.symref.empty()) return nullptr;
    return &it->second;
}

std::vector<std::string_view> words_after(const std::vector<std::string>& args, size_t from) {
    std::vector<std::string_view> out;
    for (size_t i = from; i < args.size(); ++i) out.emplace_back(args[i]);
    return out;
}

}  // namespace

std::optional<Place> place_of(const fs::path& dir) {
    // Git told where to look by the environment, or kept from looking, may not go where the files point.
    for (const char* v : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES",
                          "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                          "GIT_NAMESPACE", "GIT_REPLACE_REF_BASE", "GIT_NO_REPLACE_OBJECTS", "GIT_GRAFT_FILE",
                          "GIT_SHALLOW_FILE"})
        if (const char* set = std::getenv(v); set && *set) return std::nullopt;
    auto top = repository_root(dir);
    if (!top) return std::nullopt;
    auto gitdir = git_dir_of(*top);
    if (!gitdir) return std::nullopt;
    std::error_code ec;
    Place p;
    p.gitdir = fs::canonical(*gitdir, ec);
    if (ec) return std::nullopt;
    p.common = fs::canonical(git_common_dir_of(p.gitdir), ec);
    if (ec) return std::nullopt;
    // Git refuses a repository another user owns; a reftable store keeps no refs in files.
    if (!owned_by_us(*top) || !owned_by_us(p.gitdir) || !owned_by_us(p.common)) return std::nullopt;
    if (exists_here(p.common / "reftable") || !exists_here(p.common / "objects")) return std::nullopt;
    return p;
}

std::optional<Head> head_of(const fs::path& gitdir) {
    auto text = small_file(gitdir / "HEAD", kHeadLimit);
    if (!text || !text->ends_with('\n')) return std::nullopt;
    std::string_view t = std::string_view(*text).substr(0, text->size() - 1);
    if (t.find('\n') != std::string_view::npos) return std::nullopt;
    if (t.starts_with("ref: ")) {
        std::string_view ref = t.substr(5);
        if (!ref.starts_with("refs/heads/") || ref.size() == 11 ||
            std::ranges::any_of(ref, [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
            return std::nullopt;
        return Head{std::string(ref), {}};
    }
    if (hex_id(t)) return Head{{}, std::string(t)};
    return std::nullopt;
}

std::vector<std::string> ref_listing_args() {
    return {"for-each-ref", "--format=%(refname)%00%(objecttype)%00%(objectname)%00%(objectname:short)%00"
                            "%(*objecttype)%00%(*objectname)%00%(*objectname:short)%00%(symref)"};
}

std::optional<RefTable> parse_ref_listing(std::string_view out) {
    RefTable table;
    for (const std::string& line : split(out, '\n')) {
        if (line.empty()) continue;
        auto f = split(line, '\0');
        if (f.size() != 8 || !f[0].starts_with("refs/")) return std::nullopt;
        if (own_ref(f[0])) continue;
        table[f[0]] = {f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
    }
    return table;
}

bool plain_history(const Place& place, const RefTable& refs) {
    if (exists_here(place.common / "shallow") || exists_here(place.common / "info" / "grafts")) return false;
    auto it = refs.lower_bound(std::string_view("refs/replace/"));
    return it == refs.end() || !it->first.starts_with("refs/replace/");
}

std::optional<std::string> commit_of(const Place& place, const RefTable& refs, std::string_view rev) {
    if (rev == "HEAD") {
        auto head = head_of(place.gitdir);
        if (!head) return std::nullopt;
        if (!head->sha.empty()) return std::nullopt;  // a detached id is not known to be a commit
        const Ref* r = head_branch(refs, *head);
        return r ? peeled_commit(*r) : std::nullopt;
    }
    bool known = false;
    const Ref* r = dwim(place, refs, rev, known);
    if (!r) return std::nullopt;
    return peeled_commit(*r);
}

std::optional<GitRun> answer(const Place& place, const RefTable& refs, const std::vector<std::string>& args) {
    using Args = std::vector<std::string>;
    if (args == Args{"rev-parse", "--absolute-git-dir"}) return said(place.gitdir.string() + "\n");
    if (args == Args{"rev-parse", "--path-format=absolute", "--git-common-dir"}) return said(place.common.string() + "\n");

    const bool show_current = args == Args{"branch", "--show-current"};
    const bool symbolic = args == Args{"symbolic-ref", "-q", "--short", "HEAD"} ||
                          args == Args{"symbolic-ref", "--quiet", "--short", "HEAD"};
    const bool head_id = args == Args{"rev-parse", "HEAD"} || args == Args{"rev-parse", "--verify", "HEAD"};
    if (show_current || symbolic || head_id) {
        auto head = head_of(place.gitdir);
        if (!head) return std::nullopt;
        if (!head->sha.empty()) {
            if (show_current) return said("");
            if (symbolic) return said("", 1);
            return said(head->sha + "\n");
        }
        const Ref* branch = head_branch(refs, *head);
        // An unborn branch, or one that points on: git's answer.
        if (!branch) return std::nullopt;
        const std::string name = head->ref.substr(11);
        if (show_current) return said(name + "\n");
        if (head_id) return said(branch->sha + "\n");
        // `--short` keeps "heads/" when a shorter spelling would name another ref first.
        bool known = false;
        std::string full;
        const Ref* first = dwim(place, refs, name, known, &full);
        if (!known || first != branch) return std::nullopt;
        return said(name + "\n");
    }

    // The listing a base look-up asks for the refs its names may mean, drawn from the whole one.
    if (args.size() >= 3 && args[0] == "for-each-ref" && args[1] == gitask::kBaseListingFormat && args[2] == "--end-of-options") {
        const auto patterns = words_after(args, 3);
        for (std::string_view p : patterns) {
            const bool plain = p.starts_with("refs/") && !p.ends_with('/') &&
                               p.find_first_of("*?[\\") == std::string_view::npos;
            if (!plain || own_ref(p) || std::ranges::any_of(kOwnRefs, [&](std::string_view k) {
                    return k.starts_with(std::string(p) + "/");
                }))
                return std::nullopt;
        }
        std::string out;
        for (const auto& [name, r] : refs) {
            // A pattern names a ref, or a folder of them.
            const bool wanted = std::ranges::any_of(patterns, [&](std::string_view p) {
                return name.starts_with(p) && (name.size() == p.size() || name[p.size()] == '/');
            });
            if (!wanted) continue;
            out += name + '\0' + r.type + '\0' + r.short_sha + '\0' + r.peeled_type + '\0' + r.peeled_short + '\0' +
                   r.symref + '\n';
        }
        return said(std::move(out));
    }

    // `rev-parse [--verify] [-q] --end-of-options <name>[^{commit}]`: one plain name.
    if (args.size() >= 3 && args[0] == "rev-parse") {
        const auto words = words_after(args, 1);
        bool verify = false, quiet = false;
        size_t i = 0;
        for (; i < words.size() && words[i] != "--end-of-options"; ++i) {
            if (words[i] == "--verify") verify = true;
            else if (words[i] == "--quiet" || words[i] == "-q") quiet = true;
            else return std::nullopt;
        }
        // Without --verify, this git prints "--end-of-options" back as if it were a revision.
        if (i + 2 != words.size() || !verify) return std::nullopt;
        std::string_view rev = words[i + 1];
        const bool peel = rev.ends_with("^{commit}");
        if (peel) rev.remove_suffix(9);
        bool known = false;
        const Ref* r = dwim(place, refs, rev, known);
        if (!known) return std::nullopt;
        if (!r) {
            // Only a quiet verify is silent about a name it cannot find.
            if (quiet) return said("", 1);
            return std::nullopt;
        }
        if (!peel) return said(r->sha + "\n");
        auto commit = peeled_commit(*r);
        if (!commit) return std::nullopt;
        return said(*commit + "\n");
    }
    return std::nullopt;
}

std::optional<Counted> counted(const Place& place, const RefTable& refs, const std::vector<std::string>& args) {
    using K = Counted::Kind;
    if (args.empty() || !plain_history(place, refs)) return std::nullopt;
    auto commit = [&](std::string_view rev) { return commit_of(place, refs, rev); };
    auto pair_or_same = [](K kind, std::string a, std::string b) -> Counted {
        if (a == b) {
            // One commit against itself: nothing on either side, and each an ancestor of the other.
            if (kind == K::IsAncestor) return {K::Known, std::nullopt, said("")};
            if (kind == K::LeftRight) return {K::Known, std::nullopt, said("0\t0\n")};
            return {K::Known, std::nullopt, said("0\n")};
        }
        return {kind, Pair{std::move(a), std::move(b)}, std::nullopt};
    };
    if (args.size() == 5 && args[0] == "merge-base" && args[1] == "--is-ancestor" && args[2] == "--end-of-options") {
        auto a = commit(args[3]), b = commit(args[4]);
        if (!a || !b) return std::nullopt;
        return pair_or_same(K::IsAncestor, *a, *b);
    }
    if (args.size() < 3 || args[0] != "rev-list" || args.back() != "--") return std::nullopt;
    // The flags first, in any order, then the revisions.
    bool count = false, left_right = false;
    size_t i = 1;
    for (; i + 1 < args.size(); ++i) {
        if (args[i] == "--count") count = true;
        else if (args[i] == "--left-right") left_right = true;
        else if (args[i] == "--end-of-options") {
            ++i;
            break;
        } else if (args[i].starts_with('-')) return std::nullopt;
        else break;
    }
    if (!count) return std::nullopt;
    std::vector<std::string_view> revs;
    for (; i + 1 < args.size(); ++i) revs.emplace_back(args[i]);
    if (left_right) {
        if (revs.size() != 1) return std::nullopt;
        const size_t dots = revs[0].find("...");
        if (dots == std::string_view::npos) return std::nullopt;
        auto a = commit(revs[0].substr(0, dots)), b = commit(revs[0].substr(dots + 3));
        if (!a || !b) return std::nullopt;
        return pair_or_same(K::LeftRight, *a, *b);
    }
    std::set<std::string> in, out;
    for (std::string_view r : revs) {
        const bool excluded = r.starts_with('^');
        if (excluded) r.remove_prefix(1);
        auto c = commit(r);
        if (!c) return std::nullopt;
        (excluded ? out : in).insert(*c);
    }
    std::erase_if(in, [&](const std::string& c) { return out.contains(c); });
    if (in.empty() && !out.empty()) return Counted{K::Known, std::nullopt, said("0\n")};
    if (in.size() != 1 || out.size() != 1) return std::nullopt;
    return pair_or_same(K::Count, *in.begin(), *out.begin());
}

GitRun from_counts(const Counted& c, uint32_t a_only, uint32_t b_only) {
    switch (c.kind) {
    case Counted::Kind::Count: return said(std::to_string(a_only) + "\n");
    case Counted::Kind::LeftRight: return said(std::to_string(a_only) + "\t" + std::to_string(b_only) + "\n");
    case Counted::Kind::IsAncestor: return said("", a_only == 0 ? 0 : 1);
    case Counted::Kind::Known: break;
    }
    return *c.known;
}

}  // namespace tarn::crew::gitfiles
