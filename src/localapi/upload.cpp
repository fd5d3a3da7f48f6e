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

std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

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
        if (n < 0) return errno_code();
        data.remove_prefix(size_t(n));
        *pos += uint64_t(n);
    }
    return {};
}

void fsync_dir(const fs::path& dir) {
    plat::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// One request's upload: the open part, where its next byte goes, and the sealed-body decoder.
struct PartWriter {
    plat::UniqueFd fd;
    fs::path target;
    fs::path part;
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

    std::optional<Fail> write_plain(std::string_view data) {
        if (auto ec = write_all(fd.get(), data, &pos)) return Fail{500, ec.message()};
        written += data.size();
        return std::nullopt;
    }

    std::optional<Fail> open_frame(std::string_view frame, uint64_t offset, bool last, bool require_full,
                                   std::string_view refusal) {
        auto plain = e2e_open(key->key, as_bytes(frame), fs_chunk_context(key->wid, key->path, offset, last));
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

Response upload_fail(unsigned status, std::string_view message, const fs::path& part, bool resumable) {
    if (!resumable) ::unlink(part.c_str());
    return local_api_error_reply(status, message);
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
    if (::stat(part.c_str(), &st) != 0) return 0;
    return uint64_t(st.st_size);
}

asio::awaitable<Response> fs_write_status(const FsRoot& root, const QueryMap& q) {
    auto job = [&]() -> Response {
        auto it = q.find("path");
        auto target = fs_resolve_path(root, it == q.end() ? "." : it->second, true);
        if (!target) return fs_path_error_reply(target.error());
        Json out = Json::object();
        out["success"] = true;
        // The root has no part: its would lie beside it, outside the root.
        out["bytes"] = *target == root.dir ? 0 : fs_part_len(fs_part_path(*target, fs_upload_id(q)));
        return local_api_json_reply(out);
    };
    co_return co_await run_blocking(job);
}

asio::awaitable<Response> fs_write(const Request& req, const RouteCtx& ctx, const FsRoot& root, const QueryMap& q,
                                   const std::optional<ContentKey>& key) {
    const auto path_it = q.find("path");
    const std::string path_text = path_it == q.end() ? "." : path_it->second;
    const std::optional<uint64_t> offset = parse_u64(q, "offset");
    const std::optional<uint64_t> len = parse_u64(q, "len");
    const std::optional<uint64_t> total = parse_u64(q, "total");
    bool final = !offset;
    if (auto f = q.find("final"); f != q.end()) final = f->second == "1" || f->second == "true";
    const bool resumable = offset.has_value();

    auto w = std::make_shared<PartWriter>();
    w->key = key ? &*key : nullptr;
    w->next_offset = offset.value_or(0);

    // Resolve, make the folder, check the offset and open the part.
    auto open = [&]() -> std::optional<Response> {
        auto target = fs_resolve_path(root, path_text, true);
        if (!target) return fs_path_error_reply(target.error());
        // The part of the root itself would be written beside it, outside the root.
        if (*target == root.dir) return local_api_error_reply(400, "path is a directory");
        std::error_code ec;
        if (target->has_parent_path()) {
            fs::create_directories(target->parent_path(), ec);
            if (ec) return fs_io_error_reply(ec);
        }
        w->target = *target;
        w->part = fs_part_path(*target, fs_upload_id(q));
        if (offset) {
            const uint64_t have = fs_part_len(w->part);
            if (have < *offset)
                return local_api_error_reply(
                    409, fmt::format("out of order: cannot write at offset {}, upload holds {} bytes", *offset, have));
        }
        // O_NOFOLLOW: a link planted under the part's name must not carry the bytes elsewhere.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
        if (!offset || *offset == 0) flags |= O_TRUNC;
        w->fd.reset(::open(w->part.c_str(), flags, 0666));
        if (!w->fd) return fs_io_error_reply(errno_code());
        w->pos = offset.value_or(0);
        return std::nullopt;
    };
    if (auto refused = co_await run_blocking(open)) co_return std::move(*refused);
    const fs::path target = w->target;

    // The body, as it arrives.
    const BodyPieces* reader = ctx.streams && ctx.streams->read_body ? &ctx.streams->read_body : nullptr;
    bool whole_done = false;
    for (;;) {
        std::string piece;
        if (reader) {
            auto got = co_await (*reader)();
            if (!got) {
                auto fail_job = [&] {
                    w->fd.reset();
                    return upload_fail(400, fmt::format("upload body error: {}", got.error().message), w->part,
                                       resumable);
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
            auto fail_job = [&] {
                w->fd.reset();
                return upload_fail(failed->status, failed->message, w->part, resumable);
            };
            co_return co_await run_blocking(fail_job);
        }
    }

    auto finish = [&]() -> Response {
        if (auto failed = w->finish()) {
            w->fd.reset();
            return upload_fail(failed->status, failed->message, w->part, resumable);
        }
        // On disk before the answer: a resumed upload trusts the part's length, and the rename
        // must never publish bytes a crash could still lose.
        if (::fsync(w->fd.get()) != 0) {
            const std::string text = errno_code().message();
            w->fd.reset();
            return upload_fail(500, text, w->part, resumable);
        }
        w->fd.reset();
        if (len && *len != w->written)
            return upload_fail(400,
                               fmt::format("short write at offset {}: declared {} bytes, received {}",
                                           offset.value_or(0), *len, w->written),
                               w->part, resumable);
        if (!final) {
            Json out = Json::object();
            out["success"] = true;
            out["written"] = w->written;
            out["partial"] = true;
            return local_api_json_reply(out);
        }
        if (total) {
            const uint64_t have = fs_part_len(w->part);
            if (have != *total)
                return local_api_error_reply(
                    409, fmt::format("incomplete upload: assembled {} of {} bytes, not published", have, *total));
        }
        if (::rename(w->part.c_str(), target.c_str()) != 0) {
            const auto ec = errno_code();
            ::unlink(w->part.c_str());
            return fs_io_error_reply(ec);
        }
        fsync_dir(target.parent_path());
        Json out = Json::object();
        out["success"] = true;
        out["written"] = w->written;
        return local_api_json_reply(out);
    };
    co_return co_await run_blocking(finish);
}

}  // namespace tarn::localapi
