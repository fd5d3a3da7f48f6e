#include "localapi/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/e2e.hpp"
#include "localapi/upload.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tunnel/io.hpp"

namespace tarn::localapi {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

bool inside(const fs::path& p, const fs::path& root) {
    auto [r, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

uint64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

int role_rank(std::string_view role) {
    if (role == "view") return 0;
    if (role == "interact") return 1;
    if (role == "admin") return 2;
    return -1;
}

bool visible_ascii_or_empty(std::string_view s) {
    for (char c : s)
        if (uint8_t(c) < 0x21 || uint8_t(c) > 0x7e) return false;
    return true;
}

// --- list, stat ---------------------------------------------------------------------------------

bool fs_mode_writable(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0; }

Json fs_entry_json(int dirfd, const std::string& name) {
    Json out = Json::object();
    out["name"] = utf8_lossy(name);
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out["type"] = "file";
        out["size"] = 0;
        out["mtime"] = 0;
        return out;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    out["type"] = is_dir ? "directory" : "file";
    out["size"] = uint64_t(st.st_size);
    out["mtime"] = mtime_ms(st);
    if (is_dir) out["writable"] = fs_mode_writable(st);
    return out;
}

// `fd` is the folder opened for reading; the listing takes it.
Response do_list(plat::UniqueFd fd) {
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0) return fs_io_error_reply(errno_code());
    if (!S_ISDIR(self.st_mode)) return fs_io_error_reply(errno_code(ENOTDIR));
    const int dirfd = fd.get();
    DIR* d = ::fdopendir(dirfd);
    if (!d) return fs_io_error_reply(errno_code());
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    std::vector<Json> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fs_io_error_reply(errno_code());
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name.ends_with("tarnkit-part")) continue;
        entries.push_back(fs_entry_json(dirfd, name));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        const bool ad = a["type"] == "directory", bd = b["type"] == "directory";
        if (ad != bd) return ad;
        return lower_ascii(a["name"].get<std::string>()) < lower_ascii(b["name"].get<std::string>());
    });
    Json out = Json::object();
    out["success"] = true;
    out["writable"] = fs_mode_writable(self);
    out["entries"] = Json::array();
    for (Json& e : entries) out["entries"].push_back(std::move(e));
    return local_api_json_reply(out);
}

Response do_stat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fs_io_error_reply(errno_code());
    const bool is_dir = S_ISDIR(st.st_mode);
    Json out = Json::object();
    out["success"] = true;
    out["type"] = is_dir ? "directory" : "file";
    out["size"] = uint64_t(st.st_size);
    out["mtime"] = mtime_ms(st);
    out["writable"] = is_dir ? Json(fs_mode_writable(st)) : Json(nullptr);
    return local_api_json_reply(out);
}

// --- read ---------------------------------------------------------------------------------------

struct ByteRange {
    uint64_t first = 0, last = 0;
};

// The one range a "range" header asks for, when it can be served; every other header means the
// whole file (there is no 416 answer).
std::optional<ByteRange> parse_range(std::string_view h, uint64_t size) {
    if (h.empty() || !visible_ascii_or_empty(h) || size == 0 || !h.starts_with("bytes=")) return std::nullopt;
    const std::string bounds(trim(h.substr(6)));
    if (bounds.find(',') != std::string::npos) return std::nullopt;
    const size_t dash = bounds.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string a(trim(std::string_view(bounds).substr(0, dash)));
    const std::string b(trim(std::string_view(bounds).substr(dash + 1)));
    ByteRange r;
    if (a.empty()) {
        auto n = parse_u64_decimal(b);
        if (!n) return std::nullopt;
        r.first = *n > size ? 0 : size - *n;
        r.last = size - 1;
    } else {
        auto first = parse_u64_decimal(a);
        if (!first) return std::nullopt;
        r.first = *first;
        if (b.empty()) {
            r.last = size - 1;
        } else {
            auto last = parse_u64_decimal(b);
            if (!last) return std::nullopt;
            r.last = std::min(*last, size - 1);
        }
    }
    if (r.first >= size || r.last < r.first) return std::nullopt;
    return r;
}

// The body of a read answer, one chunk (or one sealed frame) at a time.
struct ReadStream {
    plat::UniqueFd fd;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t sent = 0;
    bool sealed_done = false;  // the empty sealed stream's one frame went out
    std::optional<ContentKey> key;

    // Reads the next chunk completely, seals and frames it when there is a key; empty at the end.
    Result<std::string> next() {
        if (sent == length && (!key || length != 0 || sealed_done)) return std::string();
        const size_t n = size_t(std::min<uint64_t>(kFsChunk, length - sent));
        std::string chunk(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd.get(), chunk.data() + got, n - got, off_t(start + sent + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno_code().message());
            if (r == 0) return fail("early eof");
            got += size_t(r);
        }
        const uint64_t offset = start + sent;
        sent += n;
        if (!key) return chunk;
        sealed_done = true;
        auto box = e2e_seal(key->key.bytes, as_bytes(chunk), fs_chunk_context(key->wid, key->path, offset, sent == length));
        if (!box) return fail(box.error().message());
        std::string frame(4 + box->size(), '\0');
        const uint32_t len = uint32_t(box->size());
        for (int i = 0; i < 4; ++i) frame[size_t(i)] = char((len >> (8 * i)) & 0xff);
        std::copy(box->begin(), box->end(), frame.begin() + 4);
        return frame;
    }
};

asio::awaitable<Response> do_read(const Request& req, const RouteCtx& ctx, const FsRoot& root, int rootfd,
                                  const fs::path& rel, const std::optional<ContentKey>& key) {
    auto stream = std::make_shared<ReadStream>();
    uint64_t size = 0;
    auto open = [&]() -> std::optional<Response> {
        // Non-blocking, so that a pipe planted under the name cannot hold the request.
        auto fd = fs_open_beneath(root, rootfd, rel, O_RDONLY | O_NONBLOCK);
        if (!fd) return fs_path_error_reply(fd.error());
        stream->fd = std::move(*fd);
        struct stat st {};
        if (::fstat(stream->fd.get(), &st) != 0) return fs_io_error_reply(errno_code());
        if (S_ISDIR(st.st_mode)) return local_api_error_reply(400, "path is a directory");
        size = uint64_t(st.st_size);
        return std::nullopt;
    };
    if (auto refused = co_await run_blocking(open)) co_return std::move(*refused);

    const auto range = parse_range(req[http::field::range], size);
    stream->start = range ? range->first : 0;
    stream->length = range ? range->last - range->first + 1 : size;
    stream->key = key;
    const uint64_t body_len =
        !key ? stream->length
             : (stream->length == 0 ? kFsFrameOverhead
                                    : stream->length + kFsFrameOverhead * ((stream->length + kFsChunk - 1) / kFsChunk));

    Response res(range ? http::status::partial_content : http::status::ok, 11);
    res.set(http::field::content_type, std::string(fs_content_type(rel)));
    res.set(http::field::content_length, std::to_string(body_len));
    res.set(http::field::accept_ranges, "bytes");
    res.set("x-file-size", std::to_string(size));
    if (range) res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range->first, range->last, size));

    BodyPieces pieces = [stream]() -> asio::awaitable<Result<std::string>> {
        auto step = [&stream] { return stream->next(); };
        co_return co_await run_blocking(step);
    };
    if (ctx.streams) {
        ctx.streams->reply_body = std::move(pieces);
        co_return res;
    }
    // Read whole when nobody streams it: the answer is built in memory.
    for (;;) {
        auto piece = co_await pieces();
        if (!piece) co_return local_api_error_reply(500, piece.error().message);
        if (piece->empty()) break;
        res.body() += *piece;
    }
    co_return res;
}

// --- mkdir, rm, mv ------------------------------------------------------------------------------

// A parent folder opened beneath the root and one name in it.
struct FsOpenEntry {
    plat::UniqueFd dir;
    std::string name;
};

std::expected<FsOpenEntry, Response> fs_open_entry(const FsRoot& root, int rootfd, const fs::path& rel) {
    auto dir = fs_open_beneath(root, rootfd, rel.parent_path(), O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(fs_path_error_reply(dir.error()));
    return FsOpenEntry{std::move(*dir), rel.filename().string()};
}

// Removes the folder `name` in `dirfd` and all it holds, walking from opened folders only and
// never following a link.
std::error_code fs_remove_tree_at(int dirfd, const std::string& name) {
    plat::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_code();
    const int inner = fd.get();
    DIR* d = ::fdopendir(inner);
    if (!d) return errno_code();
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return errno_code();
            break;
        }
        const std::string child = e->d_name;
        if (child == "." || child == "..") continue;
        struct stat st {};
        if (::fstatat(inner, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno_code();
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto ec = fs_remove_tree_at(inner, child)) return ec;
        } else if (::unlinkat(inner, child.c_str(), 0) != 0 && errno != ENOENT) {
            return errno_code();
        }
    }
    dir.reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return errno_code();
    return {};
}

Response do_mkdir(const FsRoot& root, int rootfd, const fs::path& rel) {
    auto dir = fs_make_dirs(root, rootfd, rel);
    if (!dir) return std::move(dir.error());
    return local_api_json_reply(Json{{"success", true}});
}

bool fs_same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Response do_rm(const FsRoot& root, int rootfd, const fs::path& rel, bool recursive) {
    const Response refuse_root = local_api_error_reply(400, "refusing to remove the root directory");
    if (rel.empty()) return refuse_root;
    // What the path leads to must lie inside the root, and must not be the root itself.
    auto target = fs_open_beneath(root, rootfd, rel, O_PATH);
    if (!target) return fs_path_error_reply(target.error());
    struct stat tst {}, rst {};
    if (::fstat(target->get(), &tst) == 0 && ::fstat(rootfd, &rst) == 0 && fs_same_inode(tst, rst)) return refuse_root;
    auto entry = fs_open_entry(root, rootfd, rel);
    if (!entry) return std::move(entry.error());
    struct stat st {};
    std::error_code ec;
    if (::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = errno_code();
    } else if (S_ISDIR(st.st_mode)) {
        if (recursive)
            ec = fs_remove_tree_at(entry->dir.get(), entry->name);
        else if (::unlinkat(entry->dir.get(), entry->name.c_str(), AT_REMOVEDIR) != 0)
            ec = errno_code();
    } else if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0) {
        // A link, a file or anything else: the name itself goes.
        ec = errno_code();
    }
    if (ec) return fs_io_error_reply(ec);
    return local_api_json_reply(Json{{"success", true}});
}

Response do_mv(const FsRoot& root, int rootfd, const fs::path& from, const fs::path& to) {
    if (from.empty() || to.empty()) return local_api_error_reply(400, "refusing to move the root directory");
    // What the source leads to must lie inside the root.
    auto target = fs_open_beneath(root, rootfd, from, O_PATH);
    if (!target) return fs_path_error_reply(target.error());
    auto src = fs_open_entry(root, rootfd, from);
    if (!src) return std::move(src.error());
    auto dst_dir = fs_make_dirs(root, rootfd, to.parent_path());
    if (!dst_dir) return std::move(dst_dir.error());
    struct stat st {};
    if (::fstatat(src->dir.get(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fs_io_error_reply(errno_code());
    if (S_ISLNK(st.st_mode) && !root.absolute_allowed) {
        // A relative link means something else from its new folder: it may move only where it
        // still leads inside the root.
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlinkat(src->dir.get(), src->name.c_str(), buf.data(), buf.size());
        if (n < 0) return fs_io_error_reply(errno_code());
        const fs::path link{std::string(buf.data(), size_t(n))};
        if (link.is_relative()) {
            const auto where = fs_path_of(dst_dir->get());
            if (!where || !inside(*where, root.dir)) return fs_path_error_reply(PathError{PathErrorKind::escape, {}});
            const fs::path aim = (where->lexically_relative(root.dir) / link).lexically_normal();
            if (!aim.empty() && *aim.begin() == "..")
                return fs_path_error_reply(PathError{PathErrorKind::escape, {}});
        }
    }
    const std::string to_name = to.filename().string();
    if (::renameat(src->dir.get(), src->name.c_str(), dst_dir->get(), to_name.c_str()) != 0)
        return fs_io_error_reply(errno_code());
    return local_api_json_reply(Json{{"success", true}});
}

// --- request steps ------------------------------------------------------------------------------

struct Prepared {
    std::optional<ContentKey> key;
    FsRoot root;
};

asio::awaitable<std::expected<Prepared, Response>> prepare(const Request& req, const RouteCtx& ctx,
                                                           const FileApiDeps& deps, const std::string& path_text) {
    Prepared out;
    if (auto h = req.find("x-e2e-key"); h != req.end()) {
        const std::string_view value = h->value();
        if (!visible_ascii_or_empty(value))
            co_return std::unexpected(local_api_error_reply(400, "X-E2e-Key is not valid ASCII"));
        auto wrapped = base64_decode(value);
        if (!wrapped) co_return std::unexpected(local_api_error_reply(400, "X-E2e-Key is not valid base64"));
        Result<DevicePrivateKey> device = fail("none");
        if (deps.device_key) device = co_await deps.device_key();
        if (!device)
            co_return std::unexpected(local_api_error_reply(400, "this machine holds no device identity to unwrap with"));
        auto key = key_unwrap(*device, *wrapped, ctx.payload.wid + "/fs/" + path_text + "#key");
        // Each copy in this frame is wiped: it lives on the heap, which is reused after it.
        auto key32 = key ? key32_from_vec(*key) : std::nullopt;
        if (!key32)
            co_return std::unexpected(local_api_error_reply(400, "could not unwrap the per-request content key"));
        ContentKey k;
        k.key.bytes = *key32;
        secret_wipe(key32->data(), key32->size());
        k.wid = ctx.payload.wid;
        k.path = path_text;
        out.key = std::move(k);
    }
    const Scope& scope = ctx.payload.scope;
    if (scope.kind == ScopeKind::host) {
        out.root = FsRoot{"/", true};
        co_return out;
    }
    if (scope.kind != ScopeKind::session) co_return std::unexpected(local_api_error_reply(404, "not found"));
    const std::string& id = scope.session;
    if (id.empty()) co_return std::unexpected(local_api_error_reply(404, "missing 'session'"));
    auto row = deps.session_get ? deps.session_get(id) : std::nullopt;
    if (!row) co_return std::unexpected(local_api_error_reply(404, fmt::format("no such session '{}'", id)));
    const Json& meta = row->second;
    std::string isolation;
    if (meta.is_object())
        if (auto it = meta.find("isolationMethod"); it != meta.end() && it->is_string())
            isolation = trim(it->get<std::string>());
    auto canon = [](const fs::path& p) {
        std::error_code ec;
        fs::path c = fs::canonical(p, ec);
        return std::make_pair(c, ec);
    };
    if (!isolation.empty() && isolation != "none") {
        const fs::path ws = deps.sandboxes / std::string(id) / "workspace";
        auto [c, ec] = co_await run_blocking([&] { return canon(ws); });
        if (ec)
            co_return std::unexpected(local_api_error_reply(
                404, fmt::format("session '{}' is sandboxed, but its container workspace ({}) is unavailable: {}. Not "
                                 "falling back to the session directory \u2014 that is the owner's project folder, "
                                 "which this container never had.",
                                 id, ws.string(), ec.message())));
        out.root = FsRoot{c, false};
        co_return out;
    }
    if (row->first.empty()) co_return std::unexpected(local_api_error_reply(404, fmt::format("no such session '{}'", id)));
    const fs::path dir = row->first;
    auto [c, ec] = co_await run_blocking([&] { return canon(dir); });
    if (ec) co_return std::unexpected(local_api_error_reply(404, fmt::format("session dir unavailable: {}", ec.message())));
    out.root = FsRoot{c, false};
    co_return out;
}

asio::awaitable<Response> file_api(const Request& req, const RouteCtx& ctx, const FileApiDeps& deps) {
    const QueryMap q = query_params(ctx.query);
    const auto param = [&q](const char* name) -> std::optional<std::string> {
        auto it = q.find(name);
        return it == q.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const std::string path_text = param("path").value_or(".");
    auto prep = co_await prepare(req, ctx, deps, path_text);
    if (!prep) co_return std::move(prep.error());
    const FsRoot root = prep->root;

    enum class Op { list, stat, read, write_status, write, mkdir, mv, rm, none };
    const auto m = req.method();
    const std::string& w = ctx.rest;
    const Op op = m == http::verb::get && w == "list"           ? Op::list
                  : m == http::verb::get && w == "stat"         ? Op::stat
                  : m == http::verb::get && w == "read"         ? Op::read
                  : m == http::verb::get && w == "write-status" ? Op::write_status
                  : m == http::verb::put && w == "write"        ? Op::write
                  : m == http::verb::post && w == "mkdir"       ? Op::mkdir
                  : m == http::verb::post && w == "mv"          ? Op::mv
                  : m == http::verb::delete_ && w == "rm"       ? Op::rm
                                                                : Op::none;
    if (op == Op::none) co_return local_api_error_reply(404, "unknown file op");
    if ((op == Op::write || op == Op::mkdir || op == Op::mv || op == Op::rm) && role_rank(ctx.payload.role) < 1)
        co_return local_api_error_reply(403, "this capability is read-only");

    auto rel = fs_relative(root, path_text);
    if (!rel) co_return fs_path_error_reply(rel.error());
    // The root is held open for the whole request: every path is opened beneath it.
    auto held = co_await run_blocking([&] { return fs_open_root(root); });
    if (!held) co_return fs_path_error_reply(held.error());
    const int rootfd = held->get();

    switch (op) {
    case Op::write: co_return co_await fs_write(req, ctx, root, rootfd, *rel, q, prep->key);
    case Op::write_status: co_return co_await fs_write_status(root, rootfd, *rel, q);
    case Op::read: co_return co_await do_read(req, ctx, root, rootfd, *rel, prep->key);
    default: break;
    }
    // The remaining operations are one blocking step each.
    auto job = [&]() -> Response {
        switch (op) {
        case Op::list: {
            auto fd = fs_open_beneath(root, rootfd, *rel, O_RDONLY | O_NONBLOCK);
            if (!fd) return fs_path_error_reply(fd.error());
            return do_list(std::move(*fd));
        }
        case Op::stat: {
            auto fd = fs_open_beneath(root, rootfd, *rel, O_PATH);
            if (!fd) return fs_path_error_reply(fd.error());
            return do_stat(fd->get());
        }
        case Op::mkdir: return do_mkdir(root, rootfd, *rel);
        case Op::rm: {
            const std::string rec = param("recursive").value_or("");
            return do_rm(root, rootfd, *rel, rec == "1" || rec == "true");
        }
        case Op::mv: {
            auto to = fs_relative(root, param("to").value_or(""));
            if (!to) return fs_path_error_reply(to.error());
            return do_mv(root, rootfd, *rel, *to);
        }
        default: return local_api_error_reply(404, "unknown file op");
        }
    };
    co_return co_await run_blocking(job);
}

}  // namespace

std::expected<fs::path, PathError> fs_resolve_path(const FsRoot& root, std::string_view text, bool allow_missing) {
    auto rel = fs_relative(root, text);
    if (!rel) return std::unexpected(rel.error());
    const fs::path joined = rel->empty() ? root.dir : root.dir / *rel;
    std::error_code ec;
    fs::path canon = fs::canonical(joined, ec);
    if (!ec) {
        if (!inside(canon, root.dir)) return std::unexpected(PathError{PathErrorKind::escape, {}});
        return canon;
    }
    if (!allow_missing || ec != std::errc::no_such_file_or_directory)
        return std::unexpected(PathError{PathErrorKind::io, ec.message()});
    fs::path suffix;
    fs::path cur = joined;
    for (;;) {
        const fs::path parent = cur.parent_path();
        if (parent == cur || parent.empty()) return std::unexpected(PathError{PathErrorKind::escape, {}});
        if (!cur.filename().empty()) suffix = suffix.empty() ? cur.filename() : cur.filename() / suffix;
        cur = parent;
        canon = fs::canonical(cur, ec);
        if (!ec) {
            if (!inside(canon, root.dir)) return std::unexpected(PathError{PathErrorKind::escape, {}});
            return suffix.empty() ? canon : canon / suffix;
        }
    }
}

std::expected<fs::path, PathError> fs_relative(const FsRoot& root, std::string_view text) {
    // The kernel reads a path only up to its first NUL: "f.txt\0.png" would act on f.txt while
    // everything before the call went by the whole name.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(PathError{PathErrorKind::nul, {}});
    while (text.starts_with("./")) text.remove_prefix(2);
    const fs::path p{std::string(text)};
    for (const fs::path& c : p) {
        if (c == "..") return std::unexpected(PathError{PathErrorKind::parent, {}});
        if ((c.has_root_directory() || c.has_root_name()) && !root.absolute_allowed)
            return std::unexpected(PathError{PathErrorKind::absolute, {}});
    }
    const fs::path under = p.is_absolute() ? p.lexically_relative(root.dir) : p;
    if (p.is_absolute() && (under.empty() || *under.begin() == ".."))
        return std::unexpected(PathError{PathErrorKind::escape, {}});
    fs::path rel;
    for (const fs::path& c : under)
        if (!c.empty() && c != ".") rel /= c;
    return rel;
}

std::expected<plat::UniqueFd, PathError> fs_open_root(const FsRoot& root) {
    plat::UniqueFd fd(::open(root.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(PathError{PathErrorKind::io, errno_code().message(), errno});
    return fd;
}

std::expected<plat::UniqueFd, PathError> fs_open_beneath(const FsRoot& root, int rootfd, const fs::path& rel, int flags) {
    // The host's root is "/": nothing lies outside it.
    const bool confined = root.dir != root.dir.root_path();
    const auto io = [](int e) { return std::unexpected(PathError{PathErrorKind::io, errno_code(e).message(), e}); };
    int fd = plat::open_beneath_once(rootfd, rel.empty() ? "." : rel.string(), flags, confined);
    if (fd == -EXDEV) {
        // A link with an absolute target: its canonical form names no link that could lead out,
        // and is opened beneath the root in turn.
        std::error_code ec;
        const fs::path canon = fs::canonical(root.dir / rel, ec);
        if (ec) return io(ec.value());
        if (!inside(canon, root.dir)) return std::unexpected(PathError{PathErrorKind::escape, {}});
        fd = plat::open_beneath_once(rootfd, canon.lexically_relative(root.dir).string(), flags, confined);
        if (fd == -EXDEV) return std::unexpected(PathError{PathErrorKind::escape, {}});
    }
    if (fd < 0) return io(-fd);
    return plat::UniqueFd(fd);
}

std::optional<fs::path> fs_path_of(int fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec || !p.is_absolute()) return std::nullopt;
    return p;
}

std::expected<plat::UniqueFd, Response> fs_make_dirs(const FsRoot& root, int rootfd, const fs::path& rel) {
    auto cur = fs_open_beneath(root, rootfd, {}, O_PATH | O_DIRECTORY);
    if (!cur) return std::unexpected(fs_path_error_reply(cur.error()));
    plat::UniqueFd dir = std::move(*cur);
    fs::path prefix;
    for (const fs::path& c : rel) {
        prefix /= c;
        auto next = fs_open_beneath(root, rootfd, prefix, O_PATH | O_DIRECTORY);
        if (!next && next.error().kind == PathErrorKind::io && next.error().err == ENOENT) {
            // Made in the folder just opened beneath the root; a name that appeared meanwhile
            // is opened as it is, under the same confinement.
            if (::mkdirat(dir.get(), c.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(fs_io_error_reply(errno_code()));
            next = fs_open_beneath(root, rootfd, prefix, O_PATH | O_DIRECTORY);
        }
        if (!next) return std::unexpected(fs_path_error_reply(next.error()));
        dir = std::move(*next);
    }
    return dir;
}

Response fs_path_error_reply(const PathError& e) {
    switch (e.kind) {
    case PathErrorKind::absolute: return local_api_error_reply(400, "absolute paths are not allowed");
    case PathErrorKind::parent: return local_api_error_reply(400, "'..' is not allowed in a path");
    case PathErrorKind::nul: return local_api_error_reply(400, "a path must not hold a NUL character");
    case PathErrorKind::escape: return local_api_error_reply(403, "path escapes the session directory");
    case PathErrorKind::io:
        if (e.err == EACCES || e.err == EPERM) return fs_io_error_reply(errno_code(e.err));
        return local_api_error_reply(404, e.text);
    }
    return local_api_error_reply(404, e.text);
}

Response fs_io_error_reply(const std::error_code& ec, std::optional<std::string> text) {
    const bool missing = ec == std::errc::no_such_file_or_directory;
    const bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    Response res(http::status::ok, 11);
    res.result(missing ? 404u : denied ? 403u : 500u);
    res.set(http::field::content_type, "application/json");
    Json body = Json::object();
    body["success"] = false;
    body["error"] = text ? *text : ec.message();
    body["code"] = missing ? "ENOENT" : "EIO";
    res.body() = json_compact(body);
    return res;
}

std::string fs_chunk_context(std::string_view wid, std::string_view path, uint64_t offset, bool last) {
    return fmt::format("{}/fs/{}@{}{}", wid, path, offset, last ? "!end" : "");
}

std::string_view fs_content_type(const fs::path& p) {
    static const std::map<std::string, std::string_view, std::less<>> kTypes = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
        {"md", "text/plain; charset=utf-8"},  {"txt", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"}, {"png", "image/png"},
        {"apng", "image/png"},                {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
        {"svg", "image/svg+xml"},             {"webp", "image/webp"},
        {"avif", "image/avif"},               {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},              {"tif", "image/tiff"},
        {"tiff", "image/tiff"},               {"pdf", "application/pdf"},
        {"mp3", "audio/mpeg"},                {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},                 {"flac", "audio/flac"},
        {"aac", "audio/aac"},                 {"m4a", "audio/mp4"},
        {"opus", "audio/opus"},               {"weba", "audio/webm"},
        {"mp4", "video/mp4"},                 {"m4v", "video/mp4"},
        {"webm", "video/webm"},               {"mov", "video/quicktime"},
        {"ogv", "video/ogg"},
    };
    std::string ext = p.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    auto it = kTypes.find(lower_ascii(ext));
    return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

FamilyHandler file_api_handler(FileApiDeps deps) {
    auto shared = std::make_shared<const FileApiDeps>(std::move(deps));
    return [shared](const Request& req, const RouteCtx& ctx) -> asio::awaitable<Response> {
        std::optional<Response> res;
        try {
            res = co_await file_api(req, ctx, *shared);
        } catch (const std::exception&) {
            // A blocking job that threw (out of memory, say) ends this request, not the connection.
        }
        if (!res) co_return fs_io_error_reply(std::make_error_code(std::errc::io_error), "background task failed");
        co_return std::move(*res);
    };
}

}  // namespace tarn::localapi
