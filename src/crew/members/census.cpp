#include "crew/members/census.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

void add_saturating(uint64_t& sum, uint64_t n) {
    sum = n > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + n;
}

// The entries of `dir` without following links; nothing when it cannot be listed. An entry whose
// metadata cannot be read is left out.
struct Entry {
    fs::path path;
    fs::file_status status;
    uint64_t size = 0;
};

std::optional<std::vector<Entry>> list_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<Entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec) continue;
        uint64_t size = 0;
        if (fs::is_regular_file(st)) {
            auto n = it->file_size(sec);
            if (!sec) size = n;
        }
        out.push_back({it->path(), st, size});
    }
    return out;
}

// The link's target made absolute against its parent, lexically normalised.
fs::path link_target(const fs::path& link) {
    std::error_code ec;
    fs::path t = fs::read_symlink(link, ec);
    if (ec) t.clear();
    if (t.is_relative()) t = link.parent_path() / t;
    return lexical_normal(t);
}

}  // namespace

size_t TreeCensus::outside_links() const {
    return static_cast<size_t>(std::ranges::count_if(symlinks, [](const CensusSymlink& s) { return s.outside; }));
}

fs::path lexical_normal(const fs::path& p) {
    fs::path out = p.root_path();
    std::vector<fs::path> parts;
    for (const auto& c : p.relative_path()) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (p.is_relative()) parts.push_back(c);
            continue;
        }
        parts.push_back(c);
    }
    for (const auto& c : parts) out /= c;
    if (out.empty()) return ".";
    return out;
}

fs::path canonical_or_lexical(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (!ec) return c;
    return lexical_normal(p.is_relative() ? fs::absolute(p, ec) : p);
}

TreeCensus tree_census(const fs::path& given) {
    TreeCensus c;
    const fs::path root = lexical_normal(given);
    std::error_code ec;
    auto own = fs::symlink_status(root, ec);
    if (!ec && fs::is_symlink(own)) {
        c.symlinks.push_back({root, link_target(root), true});
        return c;
    }
    const fs::path reference = canonical_or_lexical(root);

    if (auto top = list_entries(root)) {
        for (const auto& e : *top) c.names.push_back(e.path.filename().string());
        std::ranges::sort(c.names);
    }

    std::vector<fs::path> store_roots;
    std::set<std::pair<uint64_t, uint64_t>> linked;  // (device, inode) of multi-name files seen
    walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind == WalkEntry::Kind::Link) {
            const fs::path link = e.path();
            fs::path target = link_target(link);
            std::error_code cec;
            fs::path real = fs::canonical(target, cec);
            if (cec) real = target;
            c.symlinks.push_back({link, target, !path_within(real, reference)});
        } else if (e.kind == WalkEntry::Kind::Directory) {
            if (e.name == ".quarn") store_roots.push_back(e.path());
        } else {
            ++c.files;
            add_saturating(c.bytes, e.size);
            add_saturating(c.bytes_total, e.size);
            const bool first_name = e.links < 2 || linked.emplace(e.dev, e.ino).second;
            if (first_name) {
                add_saturating(c.allocated, e.allocated);
                add_saturating(c.apparent, e.size);
                if (e.links >= 2) ++c.hard_links;
            }
        }
        return WalkStep::Continue;
    });

    for (const auto& store_root : store_roots) {
        auto entries = list_entries(store_root);
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (!fs::is_directory(e.status)) continue;  // a link is never a store
            FileTotals t = dir_file_totals(e.path);
            if (t.files == 0) continue;
            auto sessions = legacy_session_dirs(e.path);
            c.stores.push_back({e.path.filename().string(), e.path, t.files, t.bytes, sessions && !sessions->empty()});
        }
    }
    std::ranges::stable_sort(c.stores, {}, &TranscriptStore::path);
    return c;
}

FileTotals dir_file_totals(const fs::path& dir) {
    FileTotals t;
    walk_tree(dir, [&](const WalkEntry& e) {
        if (e.kind == WalkEntry::Kind::Other) {
            ++t.files;
            t.bytes += e.size;
        }
        return WalkStep::Continue;
    });
    return t;
}

std::string WalkEntry::path() const {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

void walk_tree(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit, size_t budget) {
    std::vector<std::string> stack{root.string()};
    size_t seen = 0;
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> subdirs;
        bool stop = false;
        while (dirent* de = ::readdir(d)) {
            std::string_view name(de->d_name);
            if (name == "." || name == "..") continue;
            if (seen++ >= budget) {
                stop = true;
                break;
            }
            struct stat st {};
            if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            WalkEntry e{dir, name};
            if (S_ISLNK(st.st_mode)) {
                e.kind = WalkEntry::Kind::Link;
            } else if (S_ISDIR(st.st_mode)) {
                e.kind = WalkEntry::Kind::Directory;
            } else {
                e.regular = S_ISREG(st.st_mode);
                e.size = static_cast<uint64_t>(st.st_size);
                e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
                e.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
                e.links = static_cast<uint64_t>(st.st_nlink);
                e.dev = static_cast<uint64_t>(st.st_dev);
                e.ino = static_cast<uint64_t>(st.st_ino);
            }
            WalkStep step = visit(e);
            if (step == WalkStep::Stop) {
                stop = true;
                break;
            }
            if (e.kind == WalkEntry::Kind::Directory && step == WalkStep::Continue) subdirs.push_back(e.path());
        }
        ::closedir(d);
        if (stop) return;
        for (auto& s : subdirs) stack.push_back(std::move(s));
    }
}

Result<fs::path> rescue_root() {
    const char* home = std::getenv("HOME");
    if (!home) return failf("HOME is not set, so there is no durable directory to carry a transcript to");
    fs::path h(home);
    if (!h.is_absolute()) return failf("HOME is not an absolute path: {}", home);
    return h / ".tarn" / "rescued-transcripts";
}

std::string rescue_dir_name(std::string_view tree, std::string_view store, unsigned n) {
    if (n == 1) return fmt::format("{}-{}", tree, store);
    return fmt::format("{}-{}-{}", tree, store, n);
}

Result<FileTotals> copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return failf("{}: {}", destination.string(), ec.message());
    FileTotals t;
    fs::directory_iterator it(source, ec);
    if (ec) return failf("{}: {}", source.string(), ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return failf("{}: {}", source.string(), ec.message());
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        auto st = it->symlink_status(ec);
        if (ec) return failf("{}: {}", from.string(), ec.message());
        if (fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            auto sub = copy_tree(from, to);
            if (!sub) return std::unexpected(sub.error());
            t.files += sub->files;
            t.bytes += sub->bytes;
            continue;
        }
        uint64_t size = it->file_size(ec);
        if (ec) return failf("{}: {}", from.string(), ec.message());
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (ec) return failf("{}: {}", to.string(), ec.message());
        ++t.files;
        t.bytes += size;
    }
    return t;
}

void discard_dir(const fs::path& path) {
    std::error_code ec;
    // remove_all unlinks a link it meets and never descends through one.
    fs::remove_all(path, ec);
}

std::string human_size(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1048576) return fmt::format("{:.0f} KB", b / 1024);
    if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576);
    return fmt::format("{:.2f} GB", b / 1073741824);
}

std::optional<uint64_t> volume_free_bytes(const fs::path& path) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
    return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

}  // namespace tarn::crew
