#include "collection/artifact/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/routes.hpp"
#include "foundation/http/url.hpp"

namespace tarn::collection {

namespace fs = std::filesystem;

std::string_view media_type_of(std::string_view path) {
    const size_t dot = path.rfind('.');
    const std::string ext = to_lower_ascii(dot == std::string_view::npos ? path : path.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"txt", "text/plain"},       {"json", "application/json"}, {"csv", "text/csv"},
        {"html", "text/html"},       {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"pdf", "application/pdf"},    {"zip", "application/zip"},
    };
    for (const auto& [known, type] : kTypes)
        if (ext == known) return type;
    return "application/octet-stream";
}

std::string encode_file_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        out += url_encode_component(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string file_name_of(std::string_view path) {
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::string(path);
    return name;
}

namespace {

Error read_error(const fs::path& path, int code) {
    return Error(fmt::format("read {}: {}", path.string(), std::system_category().message(code)), code);
}

// Every component of `canon` begins with the matching one of `root`.
bool inside(const fs::path& canon, const fs::path& root) {
    auto c = canon.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c)
        if (c == canon.end() || *c != *r) return false;
    return true;
}

// The walk of bundle_files: `seen` holds the (device, inode) of every directory entered; `root`
// is the folder's canonical form.
struct BundleWalk {
    std::vector<BundleFile> files;
    std::set<std::pair<dev_t, ino_t>> seen;
    fs::path root;

    Result<void> enter(const fs::path& dir, const std::string& prefix) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return fail(read_error(dir, errno));
        if (!seen.emplace(st.st_dev, st.st_ino).second) return {};
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return fail(read_error(dir, ec.value()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            const std::string name = entry.filename().string();
            if (name.starts_with(".")) continue;
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            struct stat own {};
            if (::lstat(entry.c_str(), &own) != 0) return fail(read_error(dir, errno));
            struct stat target = own;
            // A link counts as what it points to, inside the folder only: what it would reach
            // elsewhere is not the folder's to publish. A link to nothing is skipped like any
            // other entry that is neither a file nor a directory.
            if (S_ISLNK(own.st_mode)) {
                if (::stat(entry.c_str(), &target) != 0) continue;
                std::error_code cec;
                const fs::path reached = fs::canonical(entry, cec);
                if (cec || !inside(reached, root))
                    return failf("{}: is a link out of the folder (to {}) — refusing to publish what it points to",
                                 terminal_safe(entry.string()), terminal_safe(reached.string()));
            }
            if (S_ISDIR(target.st_mode)) {
                if (auto inner = enter(entry, relative); !inner) return inner;
            } else if (S_ISREG(target.st_mode)) {
                files.push_back({entry, relative});
            }
        }
        if (ec) return fail(read_error(dir, ec.value()));
        return {};
    }
};

}  // namespace

Result<std::vector<BundleFile>> bundle_files(const fs::path& dir) {
    BundleWalk walk;
    std::error_code ec;
    walk.root = fs::canonical(dir, ec);
    if (ec) return fail(read_error(dir, ec.value()));
    if (auto listed = walk.enter(dir, ""); !listed) return fail(listed.error());
    return std::move(walk.files);
}

Result<std::string> read_local_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(read_error(path, errno));
    std::string bytes;
    // The size only sizes the buffer: a file that grows or shrinks meanwhile is read to its end.
    if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail(read_error(path, code));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

asio::awaitable<Result<void>> creation_file_upload(ArtifactContext ctx, std::string id, fs::path local,
                                                   std::string relative) {
    auto bytes = read_local_file(local);
    if (!bytes) co_return fail(bytes.error());
    auto reply = co_await artifact_file_put(std::move(ctx), std::move(id), relative, std::move(*bytes));
    if (!reply) co_return fail(reply.error());
    if (auto refused = byte_route_refusal(*reply, "upload " + terminal_safe(relative), "upload failed")) co_return fail(*refused);
    co_return Result<void>{};
}

}  // namespace tarn::collection
