#include "crew/guard/uncommitted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/workers.hpp"
#include "crew/fence/area.hpp"
#include "crew/fence/claims.hpp"
#include "crew/guard/objects.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::crew::guard {

namespace fs = std::filesystem;

namespace {

// Reading one worktree's few files takes tens of microseconds, most of it in the kernel, and a
// thread costs about as much to start: a thread more for each eight worktrees, up to four.
size_t reading_workers(size_t trees) {
    return std::clamp<size_t>(trees / 8, 1, std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency())));
}

// A worktree's pointer, HEAD and commondir files are a line each; the index is the one large file,
// and one past this bound is left to git.
constexpr size_t kSmallFile = 64 * 1024;
constexpr size_t kIndexLimit = size_t(256) << 20;
constexpr size_t kOid = 20;  // SHA-1; a repository of longer ids never parses as one and goes to git

// The hook runs with the committing tree's repository exported; a sibling must be asked as itself.
constexpr std::string_view kRepositoryVars[] = {"GIT_DIR",    "GIT_WORK_TREE",  "GIT_INDEX_FILE",
                                                "GIT_PREFIX", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"};

plat::SpawnOptions git_spawn(const fs::path& cwd, std::vector<std::string> args) {
    plat::SpawnOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    o.cwd = cwd;
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::null;
    for (std::string_view v : kRepositoryVars) o.env[std::string(v)] = std::nullopt;
    return o;
}


// A small file named relative to the open directory `dirfd` (AT_FDCWD: to this process's own).
std::optional<std::string> small_file(int dirfd, const std::string& name) {
    auto text = plat::read_untrusted_file_at(dirfd, name, kSmallFile);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// One line of text with its line end and trailing blanks dropped, as git reads these files.
std::optional<std::string> one_line_of(std::string_view text) {
    std::string_view t = trim_end(text);
    if (t.empty() || t.find('\n') != std::string_view::npos) return std::nullopt;
    return std::string(t);
}
std::optional<std::string> one_line(int dirfd, const std::string& name) {
    auto text = small_file(dirfd, name);
    if (!text) return std::nullopt;
    return one_line_of(*text);
}

std::optional<fs::path> real_dir(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

bool is_hex_id(std::string_view s) {
    return s.size() == 2 * kOid && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// git's canonical form of a mode: a regular file is 0644 or 0755, anything else its kind alone.
unsigned canon_mode(unsigned m) {
    if (S_ISREG(m)) return S_IFREG | ((m & 0100) ? 0755 : 0644);
    if (S_ISLNK(m)) return S_IFLNK;
    if (S_ISDIR(m)) return S_IFDIR;
    return 0160000;  // a submodule
}

using Oid = std::array<unsigned char, kOid>;


struct Entry {
    uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0, dev = 0, ino = 0, mode = 0, uid = 0, gid = 0,
             size = 0;
    Oid oid{};
    uint16_t flags = 0, xflags = 0;
};

// What a worktree's index holds for one asked path.
struct Indexed {
    std::optional<Entry> entry;  // stage 0
    bool conflicted = false;     // any other stage
    bool below = false;          // entries under "<path>/"
};

// The asked paths by name, and the lengths they come in (so most index names are passed over
// without hashing).
struct Wanted {
    size_t count = 0;
    std::unordered_map<std::string_view, size_t> at;
    std::vector<size_t> lengths;
    std::bitset<4096> has_length;

    explicit Wanted(const std::vector<std::string>& paths) : count(paths.size()) {
        for (size_t i = 0; i < paths.size(); ++i) {
            at.emplace(paths[i], i);
            if (paths[i].size() < has_length.size() && !has_length[paths[i].size()]) {
                has_length[paths[i].size()] = true;
                lengths.push_back(paths[i].size());
            }
        }
    }
    void note(std::string_view name, const Entry& e, std::vector<Indexed>& out) const {
        if (name.size() < has_length.size() && has_length[name.size()]) {
            if (auto it = at.find(name); it != at.end()) {
                if ((e.flags >> 12 & 3) == 0) out[it->second].entry = e;
                else out[it->second].conflicted = true;
            }
        }
        for (size_t len : lengths)
            if (name.size() > len && name[len] == '/')
                if (auto it = at.find(name.substr(0, len)); it != at.end()) out[it->second].below = true;
    }
};

// git's variable-length integer of the version-4 index (each continuation adds one before the shift).
std::optional<uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
    if (p >= end) return std::nullopt;
    unsigned char c = *p++;
    uint64_t v = c & 127;
    while (c & 128) {
        if (p >= end || v >= (uint64_t(1) << 56)) return std::nullopt;
        c = *p++;
        v = ((v + 1) << 7) | (c & 127);
    }
    return v;
}

// The asked paths' entries in an index file, or nothing where this reader cannot be sure of the
// file: an unknown version, a required extension (a split or sparse index), or a torn file.
std::optional<std::vector<Indexed>> read_index(std::string_view bytes, const Wanted& wanted) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 + kOid || bytes.substr(0, 4) != "DIRC") return std::nullopt;
    const unsigned char* end = begin + bytes.size() - kOid;  // the trailing checksum
    const uint32_t version = read_be32(begin + 4), count = read_be32(begin + 8);
    if (version < 2 || version > 4) return std::nullopt;
    std::vector<Indexed> out(wanted.count);
    std::string name;  // version 4 names are the previous name cut and extended
    const unsigned char* p = begin + 12;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* start = p;
        if (end - p < 62) return std::nullopt;
        Entry e;
        uint32_t* fields[] = {&e.ctime_s, &e.ctime_ns, &e.mtime_s, &e.mtime_ns, &e.dev,
                              &e.ino,     &e.mode,     &e.uid,     &e.gid,      &e.size};
        for (uint32_t* f : fields) {
            *f = read_be32(p);
            p += 4;
        }
        std::copy(p, p + kOid, e.oid.begin());
        p += kOid;
        e.flags = read_be16(p);
        p += 2;
        if (e.flags & 0x4000) {
            if (version < 3 || end - p < 2) return std::nullopt;
            e.xflags = read_be16(p);
            p += 2;
        }
        std::string_view view;
        if (version == 4) {
            auto cut = varint(p, end);
            if (!cut || *cut > name.size()) return std::nullopt;
            const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, size_t(end - p)));
            if (!nul) return std::nullopt;
            name.resize(name.size() - *cut);
            name.append(reinterpret_cast<const char*>(p), size_t(nul - p));
            p = nul + 1;
            view = name;
        } else {
            const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, size_t(end - p)));
            if (!nul) return std::nullopt;
            view = std::string_view(reinterpret_cast<const char*>(p), size_t(nul - p));
            // Entries are padded with one to eight NULs to a multiple of eight bytes.
            const size_t length = (size_t(p - start) + view.size() + 8) & ~size_t(7);
            if (size_t(end - start) < length) return std::nullopt;
            p = start + length;
        }
        wanted.note(view, e, out);
    }
    // Optional extensions (an upper-case first letter) change no entry; a required one does.
    while (p < end) {
        if (end - p < 8 || p[0] < 'A' || p[0] > 'Z') return std::nullopt;
        const uint32_t size = read_be32(p + 4);
        if (uint64_t(end - p - 8) < size) return std::nullopt;
        p += 8 + size;
    }
    return out;
}

// A file as the index last saw it: every stat field the index keeps is the same and the file is
// older than the index (else git would have to read it to know; the racy case).
bool stat_matches(const struct stat& st, const Entry& e, const struct stat& index_st) {
    const unsigned kind = e.mode & S_IFMT;
    if (S_ISREG(st.st_mode) ? kind != S_IFREG || ((st.st_mode & 0100) != 0) != ((e.mode & 0100) != 0)
                            : !S_ISLNK(st.st_mode) || kind != S_IFLNK)
        return false;
    return uint32_t(st.st_ctim.tv_sec) == e.ctime_s && uint32_t(st.st_ctim.tv_nsec) == e.ctime_ns &&
           uint32_t(st.st_mtim.tv_sec) == e.mtime_s && uint32_t(st.st_mtim.tv_nsec) == e.mtime_ns &&
           uint32_t(st.st_dev) == e.dev && uint32_t(st.st_ino) == e.ino && uint32_t(st.st_uid) == e.uid &&
           uint32_t(st.st_gid) == e.gid && uint32_t(st.st_size) == e.size &&
           int64_t(e.mtime_s) < int64_t(index_st.st_mtim.tv_sec);
}

enum class Disk { absent, same, other };

// The file at `path` in the tree against its index entry (none: only whether it is absent).
Disk disk_state(const fs::path& tree, const std::string& path, const Entry* e, const struct stat& index_st) {
    struct stat st {};
    if (::lstat((tree / path).c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Disk::absent : Disk::other;
    if (!e) return Disk::other;
    // Found through a link on the way: git would not follow it.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        struct stat dir {};
        if (::lstat((tree / path.substr(0, slash)).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return Disk::other;
    }
    return stat_matches(st, *e, index_st) ? Disk::same : Disk::other;
}

struct TreeEntry {
    unsigned mode = 0;
    Oid oid{};
};
// A directory of HEAD: its entries by name, nothing when the directory is not in HEAD, or an
// answer that could not be read.
struct HeadDir {
    bool known = false;
    std::map<std::string, TreeEntry, std::less<>> entries;
};

std::optional<std::map<std::string, TreeEntry, std::less<>>> parse_tree(std::string_view body) {
    std::map<std::string, TreeEntry, std::less<>> out;
    while (!body.empty()) {
        const size_t sp = body.find(' '), nul = body.find('\0');
        if (sp == std::string_view::npos || nul == std::string_view::npos || sp > nul || body.size() < nul + 1 + kOid)
            return std::nullopt;
        TreeEntry e;
        for (char c : body.substr(0, sp)) {
            if (c < '0' || c > '7') return std::nullopt;
            e.mode = e.mode * 8 + unsigned(c - '0');
        }
        std::copy(body.begin() + nul + 1, body.begin() + nul + 1 + kOid, e.oid.begin());
        out.emplace(std::string(body.substr(sp + 1, nul - sp - 1)), e);
        body.remove_prefix(nul + 1 + kOid);
    }
    return out;
}

// `git cat-file --batch`, for the directories the repository's own store could not give; nothing
// when it cannot be started.
std::optional<plat::Child> batch_start(const fs::path& common) {
    plat::SpawnOptions o = git_spawn(common, {"--git-dir=" + common.string(), "cat-file", "--batch"});
    o.in = plat::Stdio::pipe;
    auto child = plat::spawn(o);
    if (!child) return std::nullopt;
    return std::move(*child);
}

// Hands the batch its questions (from a thread of its own, so a long list and a long answer cannot
// wait on each other) and reads the whole answer; nothing when git failed.
std::optional<std::string> batch_answer(plat::Child& git, std::string input) {
    std::thread writer([fd = std::move(git.in), input = std::move(input)]() {
        std::string_view rest = input;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // git is gone: its status tells
            rest.remove_prefix(size_t(n));
        }
    });
    std::string out;
    bool read_failed = false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(git.out.get(), buf, sizeof buf);
        if (n > 0) out.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else {
            read_failed = n < 0;
            break;
        }
    }
    writer.join();
    git.out.reset();
    auto status = plat::wait(git);
    if (read_failed || !status || !status->success()) return std::nullopt;
    return out;
}

// Every asked "<commit>:<directory>" through the batch; an empty answer when git could not be asked.
std::vector<HeadDir> head_dirs(std::optional<plat::Child>& git, const std::vector<std::string>& objects) {
    std::vector<HeadDir> out(objects.size());
    if (!git) return out;
    std::string input;
    for (const auto& s : objects) input += s + "\n";
    auto answer = batch_answer(*git, std::move(input));
    git.reset();
    if (!answer || objects.empty()) return out;
    std::string_view rest = *answer;
    for (size_t i = 0; i < objects.size(); ++i) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        std::string_view head = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (head == objects[i] + " missing") {
            out[i].known = true;
            continue;
        }
        const size_t a = head.find(' '), b = head.rfind(' ');
        if (a == std::string_view::npos || a == b || !is_hex_id(head.substr(0, a))) break;
        uint64_t size = 0;
        for (char c : head.substr(b + 1)) {
            if (c < '0' || c > '9' || size > (uint64_t(1) << 40)) return out;
            size = size * 10 + uint64_t(c - '0');
        }
        if (rest.size() < size + 1 || rest[size] != '\n') break;
        const std::string_view body = rest.substr(0, size);
        rest.remove_prefix(size + 1);
        if (head.substr(a + 1, b - a - 1) != "tree") {
            out[i].known = true;  // a file where the directory would be: the path is not in HEAD
            continue;
        }
        if (auto entries = parse_tree(body)) {
            out[i].known = true;
            out[i].entries = std::move(*entries);
        }
    }
    return out;
}

// HEAD's directory `dir` of `commit` from the repository's own store, as the batch would give it
// for "<commit>:<dir>"; nothing where git has to be asked.
std::optional<HeadDir> head_dir_of(ObjectStore& store, const std::string& commit, const std::string& dir) {
    auto object = store.read(commit);
    if (!object || object->type != "commit" || !object->body.starts_with("tree ") || object->body.size() < 46 ||
        object->body[45] != '\n')
        return std::nullopt;
    std::string tree = object->body.substr(5, 40);
    HeadDir out;
    for (const std::string& name : dir.empty() ? std::vector<std::string>{} : split(dir, '/')) {
        if (name.empty()) return std::nullopt;
        auto t = store.read(tree);
        if (!t || t->type != "tree") return std::nullopt;
        auto entries = parse_tree(t->body);
        if (!entries) return std::nullopt;
        const auto it = entries->find(name);
        // A name not there, or not a directory (a file, a link, a submodule): the path is not in HEAD.
        if (it == entries->end() || !S_ISDIR(it->second.mode)) {
            out.known = true;
            return out;
        }
        tree = hex_lower(it->second.oid);
    }
    auto t = store.read(tree);
    if (!t || t->type != "tree") return std::nullopt;
    auto entries = parse_tree(t->body);
    if (!entries) return std::nullopt;
    out.known = true;
    out.entries = std::move(*entries);
    return out;
}

// Every "<commit>:<directory>" asked, from the store where it can give them and from one batch for
// the rest.
std::vector<HeadDir> head_dirs_of(const fs::path& common, const std::vector<std::string>& objects) {
    std::vector<HeadDir> out(objects.size());
    ObjectStore store(common);
    std::vector<std::string> rest;
    std::vector<size_t> rest_at;
    for (size_t i = 0; i < objects.size(); ++i) {
        const size_t colon = objects[i].find(':');
        if (auto d = head_dir_of(store, objects[i].substr(0, colon), objects[i].substr(colon + 1))) {
            out[i] = std::move(*d);
        } else {
            rest.push_back(objects[i]);
            rest_at.push_back(i);
        }
    }
    if (rest.empty()) return out;
    auto git = batch_start(common);
    auto asked = head_dirs(git, rest);
    for (size_t k = 0; k < rest.size(); ++k) out[rest_at[k]] = std::move(asked[k]);
    return out;
}

// git's C-style quoting of a path in porcelain output (core.quotepath off): control characters,
// the double quote, the backslash and DEL escaped, and a path holding one of those or a space
// put in double quotes.
std::string porcelain_path(std::string_view path) {
    static constexpr char kLetters[] = "abtnvfr";  // 7 to 13
    const bool quote = std::any_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == ' ';
    });
    if (!quote) return std::string(path);
    std::string out = "\"";
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += {'\\', c};
        else if (u >= 7 && u <= 13) out += {'\\', kLetters[u - 7]};
        else if (u < 0x20 || u == 0x7f) out += fmt::format("\\{:03o}", u);
        else out += c;
    }
    return out + "\"";
}

// What one worktree needs from HEAD and what its own files said.
struct Tree {
    fs::path dir;
    std::string head;  // the commit to read as "<head>:<directory>"
    std::vector<Indexed> indexed;
    struct stat index_st {};
    bool settled = false;  // its own files were read; still to be checked against HEAD
};

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

constexpr size_t kPackedRefsLimit = size_t(32) << 20;

// The branches' commits as the repository's own ref files name them: a loose ref, else the packed
// list (read once, when first needed). Siblings on one commit then share one tree look-up.
struct RefFiles {
    plat::UniqueFd dir;  // the common git directory
    std::once_flag packed_read;
    std::unordered_map<std::string, std::string> packed;  // ref name -> commit id

    // None where git's answer could differ: a symbolic or unreadable loose ref, an odd name, a
    // packed list past its bound, or a ref found in neither (another ref store); the name is then
    // asked of git as it is.
    std::optional<std::string> commit_of(const std::string& ref) {
        for (const std::string& part : split(ref, '/'))
            if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (!dir) return std::nullopt;
        auto loose = plat::read_untrusted_file_at(dir.get(), ref, kSmallFile);
        if (!loose) return std::nullopt;
        if (*loose) {
            std::string_view t = trim_end(**loose);
            if (!is_hex_id(t)) return std::nullopt;
            return std::string(t);
        }
        std::call_once(packed_read, [this] {
            auto text = plat::read_untrusted_file_at(dir.get(), "packed-refs", kPackedRefsLimit);
            if (text && *text)
                for (const std::string& line : split(**text, '\n')) {
                    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
                    const size_t sp = line.find(' ');
                    if (sp == std::string::npos || !is_hex_id(std::string_view(line).substr(0, sp))) continue;
                    packed.emplace(line.substr(sp + 1), line.substr(0, sp));
                }
        });
        if (auto it = packed.find(ref); it != packed.end()) return it->second;
        return std::nullopt;
    }
};

// A directory opened for the reads relative to it: a worktree's or its git folder's few files are
// then found without walking their whole paths again.
plat::UniqueFd open_dir(int dirfd, const std::string& path, int how) {
    return plat::UniqueFd(::openat(dirfd, path.c_str(), how | O_DIRECTORY | O_CLOEXEC));
}

// What one reading of a worktree's own files found: the hook's test of a live tree, when asked,
// and where the files are what a plain linked worktree of this repository has, what its HEAD and
// index hold for the asked paths.
struct WorktreeRead {
    bool live = false;
    std::optional<Tree> tree;
};

// The hook's test of a live tree is a directory whose .git is a regular file whose first line is
// "gitdir: <dir>" naming an existing directory (relative to the tree), with at least one entry
// besides .git; links are followed where the shell's tests follow them. A tree that fails it is not
// read further. `common` is the shared git directory's identity, nothing when it is not known (the
// tree files are then not read).
WorktreeRead read_worktree(const std::optional<struct stat>& common, const std::string& dir, const Wanted& wanted,
                           RefFiles& refs, bool test_live) {
    WorktreeRead out;
    if (dir.empty()) return out;
    const plat::UniqueFd tree = open_dir(AT_FDCWD, dir, test_live ? O_RDONLY : O_PATH);
    if (!tree) return out;
    // Read as a regular file only, not through a link: a .git that is anything else is no live tree.
    const auto pointer = small_file(tree.get(), ".git");
    if (!pointer) return out;
    // The shell reads the first line as it is; git reads the whole file as one trimmed line.
    const std::string_view first = std::string_view(*pointer).substr(0, pointer->find('\n'));
    const auto line = one_line_of(*pointer);
    const bool same_home = line && *line == first;
    plat::UniqueFd home;
    if (line && line->starts_with("gitdir: ")) home = open_dir(tree.get(), line->substr(8), O_PATH);
    if (test_live) {
        if (!first.starts_with("gitdir: ")) return out;
        const std::string named(first.substr(8));
        struct stat st {};
        if (same_home ? !home : (::fstatat(tree.get(), named.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))) return out;
        const auto besides_git = plat::each_dir_name(tree.get(), [](std::string_view name) { return name != ".git"; });
        if (!besides_git || !*besides_git) return out;
        out.live = true;
    }
    if (!common || !home) return out;

    // The folders are told by what they are, not by resolving each link on their paths: the kernel
    // walks "<home>/../.." from the folder <home> names, as a resolved path would.
    struct stat shared_st {};
    const std::string shared = one_line(home.get(), "commondir").value_or(".");
    if (::fstatat(home.get(), shared.c_str(), &shared_st, 0) != 0 || shared_st.st_dev != common->st_dev ||
        shared_st.st_ino != common->st_ino)
        return out;

    auto head = one_line(home.get(), "HEAD");
    if (!head) return out;
    Tree t;
    t.dir = dir;
    if (head->starts_with("ref: refs/heads/")) {
        t.head = head->substr(5);
        if (std::any_of(t.head.begin(), t.head.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f; }))
            return out;
        if (auto commit = refs.commit_of(t.head)) t.head = std::move(*commit);
    } else if (is_hex_id(*head)) {
        t.head = *head;
    } else {
        return out;
    }

    // The stat taken before and after the read must agree, so the racy test compares the entries
    // with the time of the very index they came from.
    struct stat before {}, after {};
    if (::fstatat(home.get(), "index", &before, AT_SYMLINK_NOFOLLOW) != 0) return out;
    auto bytes = plat::read_untrusted_file_at(home.get(), "index", kIndexLimit);
    if (!bytes || !*bytes || ::fstatat(home.get(), "index", &after, AT_SYMLINK_NOFOLLOW) != 0) return out;
    if (before.st_ino != after.st_ino || before.st_dev != after.st_dev || before.st_size != after.st_size ||
        before.st_mtim.tv_sec != after.st_mtim.tv_sec || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec)
        return out;
    auto indexed = read_index(**bytes, wanted);
    if (!indexed) return out;
    t.indexed = std::move(*indexed);
    t.index_st = after;
    t.settled = true;
    out.tree = std::move(t);
    return out;
}

enum class Kind { clean, added, changed, removed, deleted_here, unsure };

// One path of a tree: clean, one porcelain line of a kind, or a case only git settles.
Kind judge(const Tree& t, const std::string& path, const Indexed& ix, const HeadDir& dir) {
    if (ix.conflicted || ix.below || !dir.known) return Kind::unsure;
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    std::optional<TreeEntry> head;
    if (auto it = dir.entries.find(base); it != dir.entries.end()) head = it->second;
    if (head && (S_ISDIR(head->mode) || canon_mode(head->mode) == 0160000)) return Kind::unsure;
    if (!ix.entry) {
        // Not in the index: a file there is untracked or ignored, which only git's rules tell.
        if (disk_state(t.dir, path, nullptr, t.index_st) != Disk::absent) return Kind::unsure;
        return head ? Kind::removed : Kind::clean;
    }
    const Entry& e = *ix.entry;
    // Assume-unchanged, skip-worktree and intent-to-add entries, and submodules, are git's to read.
    if ((e.flags & 0x8000) || (e.xflags & 0x6000) || canon_mode(e.mode) == 0160000) return Kind::unsure;
    if (!head) return Kind::added;
    if (canon_mode(head->mode) != canon_mode(e.mode) || head->oid != e.oid) return Kind::changed;
    switch (disk_state(t.dir, path, &e, t.index_st)) {
    case Disk::absent:
        return Kind::deleted_here;
    case Disk::same:
        return Kind::clean;
    case Disk::other:
        break;
    }
    return Kind::unsure;
}

// The lines git would print, from the kinds; nothing where git has to be asked: an unsure path,
// or an added path beside a removed or changed one, which rename or copy detection could pair.
std::optional<std::vector<std::string>> lines_of(const std::vector<Kind>& kinds, const std::vector<std::string>& paths) {
    const auto any = [&](std::initializer_list<Kind> ks) {
        return std::any_of(kinds.begin(), kinds.end(),
                           [&](Kind k) { return std::find(ks.begin(), ks.end(), k) != ks.end(); });
    };
    if (any({Kind::unsure}) || (any({Kind::added}) && any({Kind::removed, Kind::changed}))) return std::nullopt;
    std::vector<std::string> dirty;
    for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] != Kind::clean) dirty.push_back(paths[i]);
    // Tracked changes come in byte order of their paths; the letters are not read.
    std::sort(dirty.begin(), dirty.end());
    std::vector<std::string> out;
    for (const auto& p : dirty) out.push_back("M  " + porcelain_path(p));
    return out;
}

}  // namespace

std::string real_path(std::string_view listed) {
    std::string out(listed);
    std::replace(out.begin(), out.end(), '\001', '\n');
    return out;
}

std::vector<std::string> git_status_lines(const fs::path& worktree, const std::vector<std::string>& listed) {
    std::vector<std::string> args = {"-c", "core.quotepath=off", "--literal-pathspecs", "status", "--porcelain",
                                     "-uall", "--"};
    for (const auto& p : listed) args.push_back(real_path(p));
    auto run = plat::run_capture(git_spawn(worktree, std::move(args)));
    std::vector<std::string> out;
    if (!run || !run->status.success()) return out;
    for (auto& line : split(run->out, '\n'))
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

namespace {

// Every asked worktree's own files, read once, on a few threads.
struct Reading {
    std::vector<std::string> listed, paths;  // the hook's form and the real paths
    std::vector<WorktreeRead> reads;
    fs::path common;  // the shared git directory, resolved; empty when it is not known
};

Reading read_worktrees(const fs::path& common, const std::vector<std::string>& worktrees,
                       const std::vector<std::string>& listed, bool test_live) {
    Reading r;
    r.listed = listed;
    for (const auto& p : listed) r.paths.push_back(real_path(p));
    r.reads.resize(worktrees.size());
    // A name past the length the index spells out is rare enough to leave to git.
    const bool fits = std::all_of(r.paths.begin(), r.paths.end(), [](const std::string& p) { return p.size() < 4096; });
    const auto shared = fits ? real_dir(common) : std::nullopt;
    RefFiles refs;
    std::optional<struct stat> common_st;
    if (shared) refs.dir = open_dir(AT_FDCWD, *shared, O_PATH);
    if (struct stat st {}; refs.dir && ::fstat(refs.dir.get(), &st) == 0) common_st = st;
    if (common_st) r.common = *shared;
    if (!common_st && !test_live) return r;
    const Wanted wanted(r.paths);
    each_on_workers(worktrees.size(), reading_workers(worktrees.size()), [&](size_t w) {
        r.reads[w] = read_worktree(common_st, worktrees[w], wanted, refs, test_live);
    });
    return r;
}

// The status lines of the worktrees `trees` (indexes into the reading) for the paths `asked`
// (indexes into its paths), in order: from their own files where those settle every path, else
// from git.
std::vector<TreeStatus> statuses(Reading& r, const std::vector<std::string>& worktrees, const std::vector<size_t>& trees,
                                 const std::vector<size_t>& asked) {
    std::vector<std::string> objects, listed, paths;
    std::unordered_map<std::string, size_t> object_at;
    for (size_t i : asked) {
        listed.push_back(r.listed[i]);
        paths.push_back(r.paths[i]);
    }
    for (size_t w : trees) {
        auto& tree = r.reads[w].tree;
        if (!tree) continue;
        for (const auto& p : paths) {
            std::string object = tree->head + ":" + parent_of(p);
            if (object.find('\n') != std::string::npos) {
                tree.reset();
                break;
            }
            if (object_at.emplace(object, objects.size()).second) objects.push_back(std::move(object));
        }
    }
    const auto dirs = objects.empty() ? std::vector<HeadDir>() : head_dirs_of(r.common, objects);

    std::vector<TreeStatus> out;
    for (size_t w : trees) {
        std::optional<std::vector<std::string>> lines;
        if (const auto& t = r.reads[w].tree; t && t->settled) {
            std::vector<Kind> kinds;
            for (size_t i = 0; i < asked.size(); ++i)
                kinds.push_back(judge(*t, paths[i], t->indexed[asked[i]], dirs[object_at.at(t->head + ":" + parent_of(paths[i]))]));
            lines = lines_of(kinds, paths);
        }
        if (lines) out.push_back({std::move(*lines), false});
        else out.push_back({git_status_lines(worktrees[w], listed), true});
    }
    return out;
}

std::vector<size_t> all_of_them(size_t n) {
    std::vector<size_t> out(n);
    std::iota(out.begin(), out.end(), size_t(0));
    return out;
}

// The held rows of status lines, their trees counted in the order given.
std::vector<HeldRow> rows_of(const std::vector<TreeStatus>& statuses, const std::vector<std::string>& listed) {
    std::vector<HeldRow> out;
    for (size_t w = 0; w < statuses.size(); ++w) held_rows(w, statuses[w].lines, listed, out);
    return out;
}

}  // namespace

std::vector<TreeStatus> tree_statuses(const fs::path& common, const std::vector<std::string>& worktrees,
                                      const std::vector<std::string>& listed) {
    Reading r = read_worktrees(common, worktrees, listed, false);
    return statuses(r, worktrees, all_of_them(worktrees.size()), all_of_them(listed.size()));
}

void held_rows(size_t tree, const std::vector<std::string>& lines, const std::vector<std::string>& listed,
               std::vector<HeldRow>& out) {
    for (const auto& line : lines) {
        std::string_view p = line.size() >= 3 ? std::string_view(line).substr(3) : std::string_view(line);
        if (size_t arrow = p.rfind(" -> "); arrow != std::string_view::npos) p.remove_prefix(arrow + 4);
        if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
        for (size_t i = 0; i < listed.size(); ++i)
            if (listed[i] == p) out.push_back({tree, i});
    }
}

std::vector<HeldRow> uncommitted(const fs::path& common, const std::vector<std::string>& worktrees,
                                 const std::vector<std::string>& listed) {
    return rows_of(tree_statuses(common, worktrees, listed), listed);
}

namespace held_reads {

// The hook's question, read whole from standard input.
std::string read_all_input() {
    std::string input;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) input.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return input;
}

// The target of the claim link, as `readlink` prints it; nothing when there is no link.
std::optional<std::string> link_target(const fs::path& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0 || size_t(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, size_t(n));
}

}  // namespace held_reads

void answer_uncommitted() {
    std::vector<std::string> lines = split(held_reads::read_all_input(), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return;
    const fs::path common = lines.front();
    std::vector<std::string> worktrees, listed;
    size_t i = 1;
    for (; i < lines.size() && !lines[i].empty(); ++i) worktrees.push_back(lines[i]);
    for (++i; i < lines.size(); ++i)
        if (!lines[i].empty()) listed.push_back(lines[i]);
    std::string out;
    for (const HeldRow& r : uncommitted(common, worktrees, listed)) out += fmt::format("{} {}\n", r.tree + 1, r.path + 1);
    out += fmt::format("{}\n", UNCOMMITTED_END);
    plat::print_out(out);
}


namespace {

// The hook's three questions for `in`; `uncommitted_of(free)` answers the last for the paths
// `free` (indexes into the listed paths), its rows counting the paths within `free`.
HeldAnswer held_with(const HeldInput& in,
                     const std::function<std::vector<HeldRow>(const std::vector<size_t>&)>& uncommitted_of) {
    HeldAnswer out;
    const fs::path claims = in.common / CLAIMS_REL;
    auto sibling_of = [&](std::string_view id) -> std::optional<size_t> {
        for (size_t s = 0; s < in.siblings.size(); ++s)
            if (in.siblings[s].id == id) return s;
        return std::nullopt;
    };
    std::vector<size_t> free;
    for (size_t i = 0; i < in.listed.size(); ++i) {
        const std::string& f = in.listed[i];
        bool holds = false;
        for (size_t s = 0; s < in.siblings.size() && !holds; ++s)
            for (const std::string& g : in.siblings[s].globs)
                if (area::glob_match(g, f)) {
                    out.rows.push_back({i, s, HeldWhy::Area, g});
                    holds = true;
                    break;
                }
        if (!holds) {
            const std::string real = real_path(f);
            for (const bool written_form : {true, false}) {
                const std::string name = written_form ? claim_name(real) : legacy_claim_name(real);
                if (name.empty()) continue;
                const std::string target = held_reads::link_target(claims / name).value_or("");
                if (written_form && target == in.self) out.mine.push_back(i);
                if (target.empty() || target == in.self) continue;
                if (auto s = sibling_of(target)) {
                    out.rows.push_back({i, *s, HeldWhy::Claim, {}});
                    holds = true;
                    break;
                }
            }
        }
        if (!holds) free.push_back(i);
    }
    // A path held above is refused already; the worktrees are judged only when nothing is.
    if (!out.rows.empty() || free.empty() || in.siblings.empty()) return out;
    for (const HeldRow& r : uncommitted_of(free)) out.rows.push_back({free[r.path], r.tree, HeldWhy::Uncommitted, {}});
    return out;
}

}  // namespace

HeldAnswer held(const HeldInput& in) {
    return held_with(in, [&](const std::vector<size_t>& free) {
        std::vector<std::string> worktrees, listed;
        for (const auto& s : in.siblings) worktrees.push_back(s.worktree);
        for (size_t i : free) listed.push_back(in.listed[i]);
        return uncommitted(in.common, worktrees, listed);
    });
}

void answer_held(bool live) {
    std::vector<std::string> lines = split(held_reads::read_all_input(), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() < 2) return;
    HeldInput in;
    in.common = lines[0];
    in.self = lines[1];
    const size_t records = 2;  // the records run from here to the empty line, the paths after it
    size_t i = records;
    while (i < lines.size() && !lines[i].empty()) ++i;
    for (size_t p = i + 1; p < lines.size(); ++p)
        if (!lines[p].empty()) in.listed.push_back(lines[p]);

    HeldAnswer a;
    size_t reaped = 0;
    if (live) {
        // The marker records as the hook's marker pass prints them: this child's own ("o", "a",
        // "s"), then each sibling's globs, worktree and id; only the live siblings are asked about.
        std::vector<LiveSibling> marked;
        LiveSibling next;
        for (size_t r = records; r < i; ++r) {
            const std::string& rec = lines[r];
            if (rec.starts_with("o ") || rec.starts_with("a ") || rec == "s") continue;
            if (rec.starts_with("A ")) next.globs.push_back(rec.substr(2));
            else if (rec.starts_with("W ")) next.worktree = rec.substr(2);
            else if (rec.starts_with("M ")) {
                next.id = rec.substr(2);
                marked.push_back(std::move(next));
                next = {};
            } else {
                return;  // not the hook's records: no answer, so the hook asks for itself
            }
        }
        // One reading of each marked tree answers both whether it is live and what it holds.
        std::vector<std::string> trees;
        for (const auto& m : marked) trees.push_back(m.worktree);
        Reading reading = read_worktrees(in.common, trees, in.listed, true);
        std::vector<size_t> live_ones;
        for (size_t m = 0; m < marked.size(); ++m) {
            if (!reading.reads[m].live) {
                ++reaped;
                continue;
            }
            live_ones.push_back(m);
            in.siblings.push_back(std::move(marked[m]));
        }
        a = held_with(in, [&](const std::vector<size_t>& free) {
            std::vector<std::string> listed;
            for (size_t f : free) listed.push_back(in.listed[f]);
            return rows_of(statuses(reading, trees, live_ones, free), listed);
        });
    } else {
        for (size_t r = records; r < i; ++r) {
            const std::string& rec = lines[r];
            if (rec.starts_with("S ")) in.siblings.push_back({rec.substr(2), {}, {}});
            else if (rec.starts_with("W ") && !in.siblings.empty()) in.siblings.back().worktree = rec.substr(2);
            else if (rec.starts_with("A ") && !in.siblings.empty()) in.siblings.back().globs.push_back(rec.substr(2));
            else return;  // not the hook's records: no answer, so the hook asks for itself
        }
        a = held(in);
    }
    std::string text;
    if (live) {
        for (const LiveSibling& s : in.siblings) text += fmt::format("S {}\n", s.id);
        text += fmt::format("R {}\n", reaped);
    }
    for (const HeldPath& r : a.rows) {
        const char kind = r.why == HeldWhy::Area ? 'A' : r.why == HeldWhy::Claim ? 'C' : 'U';
        text += fmt::format("{} {} {}", kind, r.path + 1, r.sibling + 1);
        if (r.why == HeldWhy::Area) text += " " + r.glob;
        text += '\n';
    }
    for (size_t m : a.mine) text += fmt::format("M {}\n", m + 1);
    text += fmt::format("{}\n", HELD_END);
    plat::print_out(text);
}

}  // namespace tarn::crew::guard
