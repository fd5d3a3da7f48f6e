#include "localapi/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/e2e.hpp"
#include "platform/process.hpp"

namespace tarn::localapi {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The largest sealed frame: a full chunk, its seal and some slack for a later format.
constexpr size_t kMaxFrame = 262'208;

std::error_code upload_errno(int e = errno) { return {e, std::generic_category()}; }

std::optional<uint64_t> parse_u64(const QueryMap& q, const char* name) {
    auto it = q.find(name);
    if (it == q.end()) return std::nullopt;
    return parse_u64_decimal(it->second);
}

// Writes all of `data` at `*pos`, advancing it.
std::error_code write_all(int fd, std::string_view data, uint64_t* pos) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), off_t(*pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return upload_errno();
        data.remove_prefix(size_t(n));
        *pos += uint64_t(n);
    }
    return {};
}

void part_fsync_dir(int dirfd) {
    plat::UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// A part is a regular file of one name; anything else (a link, a hard link) counts as no part.
uint64_t part_regular_size(int rc, const struct stat& st) {
    return rc == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 ? uint64_t(st.st_size) : 0;
}

// One request's upload: the open part, where its next byte goes, and the sealed-body decoder.
struct PartWriter {
    plat::UniqueFd fd;
    plat::UniqueFd dir;  // the target's folder, opened beneath the root
    std::string target;  // names in `dir`
    std::string part;
    struct stat opened {};  // the part as this request opened it
    uint64_t pos = 0;
    uint64_t written = 0;  // plain bytes of this request
    const ContentKey* key = nullptr;
    std::string buffer;                // received sealed bytes not yet framed
    std::optional<std::string> held;   // the newest frame, opened once the next one shows it was not last
    uint64_t held_offset = 0;
    uint64_t next_offset = 0;

    // A failure of this request: status and message.
    struct Fail {
        unsigned status;
        std::string message;
    };

    // The part's name still holds the file this request opened (no newer request replaced it).
    bool still_ours() const {
        struct stat now {};
        return ::fstatat(dir.get(), part.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
               now.st_ino == opened.st_ino;
    }

    void remove_part() {
        if (fd && still_ours()) ::unlinkat(dir.get(), part.c_str(), 0);
    }

    std::optional<Fail> write_plain(std::string_view data) {
        if (auto ec = write_all(fd.get(), data, &pos)) return Fail{500, ec.message()};
        written += data.size();
        return std::nullopt;
    }

    std::optional<Fail> open_frame(std::string_view frame, uint64_t offset, bool last, bool require_full,
                                   std::string_view refusal) {
        auto plain = e2e_open(key->key.bytes, as_bytes(frame), fs_chunk_context(key->wid, key->path, offset, last));
        if (!plain) return Fail{400, fmt::format("{}: {}", refusal, plain.error().message())};
        if (require_full && plain->size() != kFsChunk)
            return Fail{400, fmt::format("{}: {}", refusal, E2eError{E2eErrorKind::DecryptionFailed}.message())};
        return write_plain(as_text(*plain));
    }

    std::optional<Fail> feed(std::string_view data) {
        if (!key) return write_plain(data);
        buffer.append(data);
        size_t at = 0;
        std::optional<Fail> failed;
        while (buffer.size() - at >= 4) {
            const auto* b = reinterpret_cast<const uint8_t*>(buffer.data() + at);
            const size_t len = size_t(b[0]) | size_t(b[1]) << 8 | size_t(b[2]) << 16 | size_t(b[3]) << 24;
            if (len == 0 || len > kMaxFrame) {
                failed = Fail{400, fmt::format("encrypted upload body rejected: envelope too short ({} bytes)", len)};
                break;
            }
            if (buffer.size() - at < 4 + len) break;
            std::string frame = buffer.substr(at + 4, len);
            at += 4 + len;
            if (held) {
                failed = open_frame(*held, held_offset, false, true, "encrypted upload body rejected");
                if (failed) break;
            }
            held = std::move(frame);
            held_offset = next_offset;
            next_offset += kFsChunk;
        }
        buffer.erase(0, at);
        return failed;
    }

    std::optional<Fail> finish() {
        if (!key) return std::nullopt;
        constexpr std::string_view kTruncated = "encrypted upload was truncated or malformed";
        if (!buffer.empty() || !held)
            return Fail{400, fmt::format("{}: envelope too short ({} bytes)", kTruncated, buffer.size())};
        return open_frame(*held, held_offset, true, false, kTruncated);
    }
};

// The part stays open until after it is removed, so that only this request's own part goes.
Response upload_fail(unsigned status, std::string_view message, PartWriter& w, bool resumable) {
    if (!resumable) w.remove_part();
    w.fd.reset();
    return local_api_error_reply(status, message);
}

// The folder, opened beneath the root, and the name in it that an upload to `rel` replaces: the
// name itself, or where a link under it leads, which must lie inside the root (a dangling link is
// replaced). `make` makes missing folders; without it a missing folder is ENOENT.
struct FsUploadPlace {
    plat::UniqueFd dir;
    std::string name;
};
std::expected<FsUploadPlace, Response> fs_upload_place(const FsRoot& root, int rootfd, const fs::path& rel, bool make,
                                                       int* missing) {
    FsUploadPlace out;
    if (make) {
        auto dir = fs_make_dirs(root, rootfd, rel.parent_path());
        if (!dir) return std::unexpected(std::move(dir.error()));
        out.dir = std::move(*dir);
    } else {
        auto dir = fs_open_beneath(root, rootfd, rel.parent_path(), O_PATH | O_DIRECTORY);
        if (!dir) {
            if (dir.error().kind == PathErrorKind::io && dir.error().err == ENOENT && missing) *missing = ENOENT;
            return std::unexpected(fs_path_error_reply(dir.error()));
        }
        out.dir = std::move(*dir);
    }
    out.name = rel.filename().string();
    struct stat st {};
    if (::fstatat(out.dir.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return out;
    auto through = fs_open_beneath(root, rootfd, rel, O_PATH);
    if (!through) {
        if (through.error().kind == PathErrorKind::io && through.error().err == ENOENT) return out;
        return std::unexpected(fs_path_error_reply(through.error()));
    }
    const auto real = fs_path_of(through->get());
    if (!real) return std::unexpected(fs_path_error_reply(PathError{PathErrorKind::escape, {}}));
    const fs::path inner = real->lexically_relative(root.dir);
    if (inner.empty() || *inner.begin() == "..")
        return std::unexpected(fs_path_error_reply(PathError{PathErrorKind::escape, {}}));
    if (inner == ".") return std::unexpected(local_api_error_reply(400, "path is a directory"));
    auto dir = fs_open_beneath(root, rootfd, inner.parent_path(), O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(fs_path_error_reply(dir.error()));
    out.dir = std::move(*dir);
    out.name = inner.filename().string();
    return out;
}

}  // namespace

std::optional<std::string> fs_upload_id(const QueryMap& q) {
    auto it = q.find("upload");
    if (it == q.end()) return std::nullopt;
    std::string id;
    for (char c : it->second) {
        if (id.size() == 64) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') id += c;
    }
    if (id.empty()) return std::nullopt;
    return id;
}

fs::path fs_part_path(const fs::path& target, const std::optional<std::string>& id) {
    // Named after the whole file name, so report.txt and report.md never share a part.
    std::string name = target.filename().string();
    if (id) name += "." + *id;
    name += ".tarnkit-part";
    return target.parent_path() / name;
}

uint64_t fs_part_len(const fs::path& part) {
    struct stat st {};
    return part_regular_size(::lstat(part.c_str(), &st), st);
}

uint64_t fs_part_len_at(int dirfd, const std::string& name) {
    struct stat st {};
    return part_regular_size(::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st);
}

asio::awaitable<Response> fs_write_status(const FsRoot& root, int rootfd, const fs::path& rel, const QueryMap& q) {
    auto job = [&]() -> Response {
        Json out = Json::object();
        out["success"] = true;
        out["bytes"] = 0;
        // The root has no part: its would lie beside it, outside the root.
        if (rel.empty()) return local_api_json_reply(out);
        int missing = 0;
        auto place = fs_upload_place(root, rootfd, rel, false, &missing);
        // A folder not made yet holds no part.
        if (!place && missing == ENOENT) return local_api_json_reply(out);
        if (!place) return std::move(place.error());
        out["bytes"] = fs_part_len_at(place->dir.get(), fs_part_path(place->name, fs_upload_id(q)).string());
        return local_api_json_reply(out);
    };
    co_return co_await run_blocking(job);
}

asio::awaitable<Response> fs_write(const Request& req, const RouteCtx& ctx, const FsRoot& root, int rootfd,
                                   const fs::path& rel, const QueryMap& q, const std::optional<ContentKey>& key) {
    const std::optional<uint64_t> offset = parse_u64(q, "offset");
    const std::optional<uint64_t> len = parse_u64(q, "len");
    const std::optional<uint64_t> total = parse_u64(q, "total");
    bool final = !offset;
    if (auto f = q.find("final"); f != q.end()) final = f->second == "1" || f->second == "true";
    const bool resumable = offset.has_value();

    auto w = std::make_shared<PartWriter>();
    w->key = key ? &*key : nullptr;
    w->next_offset = offset.value_or(0);

    // Make the folder beneath the root, check the offset and open the part in it.
    auto open = [&]() -> std::optional<Response> {
        // The part of the root itself would be written beside it, outside the root.
        if (rel.empty()) return local_api_error_reply(400, "path is a directory");
        auto place = fs_upload_place(root, rootfd, rel, true, nullptr);
        if (!place) return std::move(place.error());
        w->dir = std::move(place->dir);
        w->target = place->name;
        w->part = fs_part_path(place->name, fs_upload_id(q)).string();
        const int dirfd = w->dir.get();
        const auto not_plain = [] {
            return local_api_error_reply(409, "the upload's part is not a plain file of its own; start the upload again");
        };
        if (offset && *offset > 0) {
            const uint64_t have = fs_part_len_at(dirfd, w->part);
            if (have < *offset)
                return local_api_error_reply(
                    409, fmt::format("out of order: cannot write at offset {}, upload holds {} bytes", *offset, have));
            // Never a link (O_NOFOLLOW), never stuck on a pipe (O_NONBLOCK).
            w->fd.reset(::openat(dirfd, w->part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        } else {
            // A fresh part is a new file, never the old one truncated: a request still writing the
            // old one cannot publish it any more. What is not a plain part (a planted link or hard
            // link) is refused, and whatever the name holds is never written.
            struct stat old {};
            if (::fstatat(dirfd, w->part.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISREG(old.st_mode) || old.st_nlink != 1) return not_plain();
                if (::unlinkat(dirfd, w->part.c_str(), 0) != 0 && errno != ENOENT) return fs_io_error_reply(upload_errno());
            }
            w->fd.reset(::openat(dirfd, w->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        }
        if (!w->fd) return fs_io_error_reply(upload_errno());
        if (::fstat(w->fd.get(), &w->opened) != 0) return fs_io_error_reply(upload_errno());
        if (!S_ISREG(w->opened.st_mode) || w->opened.st_nlink != 1) {
            w->fd.reset();
            return not_plain();
        }
        if (offset && uint64_t(w->opened.st_size) < *offset)
            return local_api_error_reply(409, fmt::format("out of order: cannot write at offset {}, upload holds {} bytes",
                                                          *offset, uint64_t(w->opened.st_size)));
        w->pos = offset.value_or(0);
        return std::nullopt;
    };
    if (auto refused = co_await run_blocking(open)) co_return std::move(*refused);

    // The body, as it arrives.
    const BodyPieces* reader = ctx.streams && ctx.streams->read_body ? &ctx.streams->read_body : nullptr;
    bool whole_done = false;
    for (;;) {
        std::string piece;
        if (reader) {
            auto got = co_await (*reader)();
            if (!got) {
                auto fail_job = [&] {
                    return upload_fail(400, fmt::format("upload body error: {}", got.error().message), *w, resumable);
                };
                co_return co_await run_blocking(fail_job);
            }
            piece = std::move(*got);
        } else if (!whole_done) {
            piece = req.body();
            whole_done = true;
        }
        if (piece.empty()) break;
        auto step = [&] { return w->feed(piece); };
        if (auto failed = co_await run_blocking(step)) {
            auto fail_job = [&] { return upload_fail(failed->status, failed->message, *w, resumable); };
            co_return co_await run_blocking(fail_job);
        }
    }

    auto finish = [&]() -> Response {
        if (auto failed = w->finish()) return upload_fail(failed->status, failed->message, *w, resumable);
        // On disk before the answer: a resumed upload trusts the part's length, and the rename
        // must never publish bytes a crash could still lose.
        if (::fsync(w->fd.get()) != 0) return upload_fail(500, upload_errno().message(), *w, resumable);
        if (len && *len != w->written)
            return upload_fail(400,
                               fmt::format("short write at offset {}: declared {} bytes, received {}",
                                           offset.value_or(0), *len, w->written),
                               *w, resumable);
        if (!final) {
            Json out = Json::object();
            out["success"] = true;
            out["written"] = w->written;
            out["partial"] = true;
            return local_api_json_reply(out);
        }
        if (total) {
            struct stat st {};
            const uint64_t have = ::fstat(w->fd.get(), &st) == 0 ? uint64_t(st.st_size) : 0;
            if (have != *total)
                return local_api_error_reply(
                    409, fmt::format("incomplete upload: assembled {} of {} bytes, not published", have, *total));
        }
        // Published only while the name still holds this request's part.
        if (!w->still_ours())
            return local_api_error_reply(409, "the upload's part was replaced by a newer request, not published");
        if (::renameat(w->dir.get(), w->part.c_str(), w->dir.get(), w->target.c_str()) != 0) {
            const auto ec = upload_errno();
            w->remove_part();
            return fs_io_error_reply(ec);
        }
        part_fsync_dir(w->dir.get());
        Json out = Json::object();
        out["success"] = true;
        out["written"] = w->written;
        return local_api_json_reply(out);
    };
    co_return co_await run_blocking(finish);
}

}  // namespace tarn::localapi
