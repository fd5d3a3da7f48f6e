#include "workspace/scp.hpp"

#include <cerrno>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "remote/exec.hpp"
#include "workspace/hosts.hpp"
#include "workspace/ssh.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

const std::string_view kScpSha256Def =
    "__tarn_sha256(){ if command -v sha256sum >/dev/null 2>&1; then sha256sum \"$1\" | cut -d' ' -f1; elif command "
    "-v shasum >/dev/null 2>&1; then shasum -a 256 \"$1\" | cut -d' ' -f1; else openssl dgst -sha256 \"$1\" | awk "
    "'{print $NF}'; fi; }; ";

namespace {

bool scp_is_value_flag(std::string_view w) { return w == "-w" || w == "--workspace" || w == "--session"; }

std::string scp_errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::string> scp_read_local(const std::string& local) {
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("cannot read {}: {}", terminal_safe(local), scp_errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kScpCopyLimit) {
        ::close(fd);
        return failf("{} is {} bytes, over the {}-byte limit for one copy", terminal_safe(local), st.st_size,
                     kScpCopyLimit);
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return failf("cannot read {}: {}", terminal_safe(local), scp_errno_text(err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kScpCopyLimit) {
            ::close(fd);
            return failf("{} is over the {}-byte limit for one copy", terminal_safe(local), kScpCopyLimit);
        }
    }
    ::close(fd);
    return bytes;
}

namespace {

bool scp_is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool scp_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view scp_trim(std::string_view s) {
    while (!s.empty() && scp_is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && scp_is_space(s.back())) s.remove_suffix(1);
    return s;
}

asio::awaitable<Result<uint32_t>> scp_download(ScpWords w, std::string host, std::string remote_path,
                                               std::string local) {
    if (remote_path.empty()) co_return fail("name the file to copy, e.g. `tarn scp box:/tmp/f.txt .`");
    auto picked = co_await remote_pick_host(std::move(w.workspace), std::move(w.session), std::move(host), w.force);
    if (!picked) co_return fail(picked.error());
    remote::HostTarget target = remote::host_target_from_node(picked->node);
    const std::string host_name = target.name;
    std::string script = scp_download_script(remote_path);
    const std::filesystem::path dest = scp_download_target(local, remote_path);
    // The answer is decoded into the part file as it arrives; the part file is made with the first
    // bytes (or at the end, for an empty file), so a refused run leaves nothing behind.
    std::unique_ptr<ScpPartFile> part;
    std::optional<Error> write_error;
    uint64_t size = 0;
    auto keep = [&](std::string_view bytes) {
        // The host's script refuses a file past the cap before sending it; a host that sends more
        // anyway is not followed past it, so it cannot fill this disk.
        if (size + bytes.size() > kScpCopyLimit) {
            write_error = failf("{}:{} sent more than the {}-byte limit for one copy — refused, nothing kept",
                                host_name, terminal_safe(remote_path), kScpCopyLimit)
                              .error();
            return false;
        }
        if (!part) {
            auto opened = ScpPartFile::open(dest);
            if (!opened) {
                write_error = opened.error();
                return false;
            }
            part = std::move(*opened);
        }
        if (auto wrote = part->write(bytes); !wrote) {
            write_error = wrote.error();
            return false;
        }
        size += bytes.size();
        return true;
    };
    ScpDownloadDecoder decoder(keep);
    remote::ExecPlane plane = remote::exec_plane_for(picked->creds, picked->workspace, target.service_id);
    plane.out = [&decoder](std::string_view text) { decoder.feed(text); };
    remote::RemoteExecOptions options;
    auto ran = co_await remote::remote_exec_run_via(std::move(plane), std::move(script), std::move(target),
                                                    std::move(options), false);
    if (!ran) co_return fail(ran.error());
    if (ran->exit_code != 0) co_return static_cast<uint32_t>(ran->exit_code);
    const std::string label = fmt::format("{}:{}", host_name, remote_path);
    auto digest = decoder.finish(label);
    if (write_error) co_return fail(*write_error);
    if (!digest) co_return fail(digest.error());
    if (!part) {
        auto opened = ScpPartFile::open(dest);
        if (!opened) co_return fail(opened.error());
        part = std::move(*opened);
    }
    if (auto committed = part->commit(); !committed) co_return fail(committed.error());
    plat::print_out(fmt::format("{} bytes → {}  (sha256 {} verified)\n", size, terminal_safe(dest.string()),
                                digest->substr(0, 12)));
    co_return 0u;
}

}  // namespace

ScpWords scp_words_scan(const std::vector<std::string>& words) {
    ScpWords s;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (scp_is_value_flag(w) && i + 1 < words.size()) {
            std::string value = words[++i];
            if (w == "--session") s.session = std::move(value);
            else s.workspace = std::move(value);
        } else if (w == "--force") {
            s.force = true;
        } else if (w == "-r" || w == "--recursive") {
            s.recursive = true;
            return s;
        } else if (w == "-h" || w == "--help") {
            s.help = true;
            return s;
        } else {
            s.positional.push_back(w);
        }
    }
    return s;
}

std::string scp_help_text() {
    return fmt::format("{}\n  tarn scp ./local.txt box:/tmp/remote.txt     upload\n"
                       "  tarn scp box:/tmp/remote.txt ./local.txt     download\n{}"
                       "  --session <sid>   Accepted and ignored (nodes are workspace-scoped).\n"
                       "  --force           Dial even when the host is not PRESENT.\n"
                       "  One file per call, up to 32 MiB; see the help above for directories.\n",
                       kScpUsage, kWorkspaceFlagHelp);
}

std::string scp_download_script(std::string_view remote_path) {
    const std::string q = shell_single_quote(scp_remote_operand(remote_path));
    const std::string p = shell_single_quote(remote_path);
    return fmt::format(
        "{}if [ ! -f {q} ]; then printf 'tarn scp: no such file: %s\\n' {p} >&2; exit 66; fi; "
        "__sz=$(wc -c < {q}); if [ \"$__sz\" -gt {cap} ]; then printf 'tarn scp: %s is %s bytes, over the "
        "{cap}-byte cap\\n' {p} \"$__sz\" >&2; exit 65; fi; __tarn_sha256 {q}; base64 < {q}",
        kScpSha256Def, fmt::arg("q", q), fmt::arg("p", p), fmt::arg("cap", kScpCopyLimit));
}

std::string scp_first_chunk_command(std::string_view final_path, std::string_view name, std::string_view chunk_b64) {
    // An existing directory (or a link to one) named as the destination receives the file under its
    // own name, as scp does. The part file is made new: whatever is at its name is removed first, and
    // noclobber makes the write fail rather than follow a link planted there after the removal.
    return fmt::format("{}__f={}; if [ -d \"$__f\" ]; then __f=\"$__f\"/{}; fi; __t=\"$__f.tarn-part\"; "
                       "mkdir -p \"$(dirname \"$__t\")\" 2>/dev/null; rm -f \"$__t\"; "
                       "if [ -e \"$__t\" ] || [ -L \"$__t\" ]; then echo \"tarn scp: cannot replace $__t\" >&2; "
                       "exit 1; fi; (set -C; printf %s '{}' | __tarn_b64d > \"$__t\") || {{ rm -f \"$__t\"; exit 1; }}; "
                       "printf %s \"$__f\"",
                       kSshB64Decoder, shell_single_quote(final_path), shell_single_quote(name), chunk_b64);
}

std::string scp_chunk_command(std::string_view part_path, std::string_view chunk_b64) {
    const std::string t = shell_single_quote(part_path);
    return fmt::format("{}if [ -L {t} ] || [ ! -f {t} ]; then exit 1; fi; printf %s '{b}' | __tarn_b64d >> {t}",
                       kSshB64Decoder, fmt::arg("t", t), fmt::arg("b", chunk_b64));
}

std::string scp_final_command(std::string_view part_path, std::string_view final_path, std::string_view sha_hex) {
    const std::string t = shell_single_quote(part_path);
    const std::string f = shell_single_quote(final_path);
    return fmt::format(
        "{def}if [ -L {t} ] || [ ! -f {t} ]; then echo \"tarn scp: the part file is no longer the one written\" >&2; "
        "exit 1; fi; __got=$(__tarn_sha256 {t}); if [ \"$__got\" != {s} ]; then echo \"tarn scp: checksum mismatch "
        "— sent {h}, landed $__got\" >&2; rm -f {t}; exit 65; fi; if [ -d {f} ]; then echo \"tarn scp: the "
        "destination is a directory\" >&2; rm -f {t}; exit 1; fi; mv -f {t} {f}",
        fmt::arg("def", kScpSha256Def), fmt::arg("t", t), fmt::arg("s", shell_single_quote(sha_hex)),
        fmt::arg("h", sha_hex), fmt::arg("f", f));
}

std::string scp_path_leaf(std::string_view path, std::string_view fallback) {
    // Trailing slashes and "." elements name the directory before them, as a path library would.
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == ".") return std::string(fallback);
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const size_t slash = path.rfind('/');
    std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "..") return std::string(fallback);
    return std::string(leaf);
}

std::string scp_remote_operand(std::string_view path) {
    // A path that begins with '-' would be read as an option by the tools it is handed to.
    if (path.starts_with('-')) return fmt::format("./{}", path);
    return std::string(path);
}

std::string scp_upload_target(std::string_view local, std::string_view remote_path) {
    const std::string name = scp_path_leaf(local, "upload");
    if (remote_path.empty()) return scp_remote_operand(name);
    if (remote_path.back() == '/') return scp_remote_operand(fmt::format("{}{}", remote_path, name));
    return scp_remote_operand(remote_path);
}

std::filesystem::path scp_download_target(std::string_view local, std::string_view remote_path) {
    std::error_code ec;
    const std::filesystem::path path{std::string(local)};
    if ((!local.empty() && local.back() == '/') || std::filesystem::is_directory(path, ec))
        return path / scp_path_leaf(remote_path, "download");
    return path;
}

namespace {

// Base64 is decoded in blocks of this many characters (3/4 as many bytes).
constexpr size_t kScpDecodeBlock = 65536;
// Of a first line that never ends only this much is kept, for the message that shows its start.
constexpr size_t kScpHeadKeep = 4096;

}  // namespace

ScpDownloadDecoder::ScpDownloadDecoder(Sink sink) : sink_(std::move(sink)), hash_(std::make_unique<Sha256Stream>()) {}
ScpDownloadDecoder::~ScpDownloadDecoder() = default;

void ScpDownloadDecoder::feed(std::string_view text) {
    if (!have_line_) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        head_.append(line.substr(0, kScpHeadKeep - std::min(kScpHeadKeep, head_.size())));
        if (nl == std::string_view::npos) return;
        have_line_ = true;
        const std::string_view first = scp_trim(head_);
        if (scp_is_hex64(first)) {
            expected_.assign(first);
            for (char& c : expected_)
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        }
        text.remove_prefix(nl + 1);
    }
    if (expected_.empty() || invalid_ || stopped_) return;
    for (char c : text) {
        if (scp_is_space(c)) continue;
        if (padded_) {
            invalid_ = true;
            return;
        }
        pending_.push_back(c);
        if (pending_.size() >= kScpDecodeBlock) decode(false);
        if (invalid_ || stopped_) return;
    }
}

void ScpDownloadDecoder::decode(bool last) {
    // Whole groups only, and a group with '=' fill must be the last of the stream.
    size_t take = last ? pending_.size() : pending_.size() / 4 * 4;
    const size_t fill = pending_.find('=');
    if (fill != std::string::npos && fill < take) {
        take = (fill / 4 + 1) * 4;
        if (take > pending_.size()) take = pending_.size();
        padded_ = true;
        if (pending_.size() > take) invalid_ = true;
    }
    if (invalid_) return;
    if (!base64_decode_into(std::string_view(pending_).substr(0, take), block_)) {
        invalid_ = true;
        return;
    }
    pending_.erase(0, take);
    const std::string_view bytes(reinterpret_cast<const char*>(block_.data()), block_.size());
    hash_->update(bytes);
    if (!bytes.empty() && !sink_(bytes)) stopped_ = true;
}

Result<std::string> ScpDownloadDecoder::finish(std::string_view label) {
    if (!have_line_) return fail("download: the remote sent no checksum line");
    if (expected_.empty())
        return failf("download: expected a sha256 on the first line, got {} — the remote has no sha256sum, shasum or "
                     "openssl, so this copy cannot be verified",
                     debug_quoted(utf8_prefix(scp_trim(head_), 40)));
    if (!invalid_ && !stopped_ && (!pending_.empty() || !padded_)) decode(true);
    if (invalid_)
        return fail("remote sent output that is not base64 (invalid base64 text) — is the path a regular file?");
    if (stopped_) return fail("download: stopped");
    const std::string got = hash_->finish_hex();
    if (got != expected_)
        return failf("{} did NOT arrive intact — remote sha256 {}, received {}. Nothing was written.",
                     terminal_safe(label), expected_.substr(0, 12), got.substr(0, 12));
    return got;
}

Result<std::string> scp_download_verify(std::string_view output, std::string_view label) {
    std::string bytes;
    ScpDownloadDecoder decoder([&bytes](std::string_view b) {
        bytes += b;
        return true;
    });
    decoder.feed(output);
    if (auto done = decoder.finish(label); !done) return fail(done.error());
    return bytes;
}

ScpPartFile::ScpPartFile(std::filesystem::path target, std::string part, int fd)
    : target_(std::move(target)), part_(std::move(part)), fd_(fd) {}

ScpPartFile::~ScpPartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(part_.c_str());
}

Result<void> ScpPartFile::refuse(int err) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    done_ = true;
    ::unlink(part_.c_str());
    return failf("cannot write {}: {}", terminal_safe(target_.string()), scp_errno_text(err));
}

Result<std::unique_ptr<ScpPartFile>> ScpPartFile::open(const std::filesystem::path& target) {
    std::string part = target.string() + ".tarn-part";
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // The part file is always made new: one already there is removed only when it is a regular file
    // of ours (left by a killed copy). Another user's file in a shared directory would otherwise be
    // written into, and so read, by them; a link or anything else there is refused.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct stat stale {};
    if (fd < 0 && errno == EEXIST && ::lstat(part.c_str(), &stale) == 0 && S_ISREG(stale.st_mode) &&
        stale.st_uid == ::geteuid() && ::unlink(part.c_str()) == 0)
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return failf("cannot write {}: {}", terminal_safe(target.string()), scp_errno_text(errno));
    std::unique_ptr<ScpPartFile> file(new ScpPartFile(target, std::move(part), fd));
    // The replaced file's permission bits, without set-id bits a plain write by us would clear.
    if (replacing && ::fchmod(fd, old.st_mode & 0777) != 0) return fail(file->refuse(errno).error());
    return file;
}

Result<void> ScpPartFile::write(std::string_view bytes) {
    if (fd_ < 0) return failf("cannot write {}: closed", terminal_safe(target_.string()));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> ScpPartFile::commit() {
    if (fd_ < 0) return failf("cannot write {}: closed", terminal_safe(target_.string()));
    if (::fsync(fd_) != 0) return refuse(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return refuse(errno);
    if (::rename(part_.c_str(), target_.c_str()) != 0) return refuse(errno);
    done_ = true;
    return {};
}

Result<void> scp_write_replacing(const std::filesystem::path& target, std::string_view bytes) {
    auto file = ScpPartFile::open(target);
    if (!file) return fail(file.error());
    if (auto wrote = (*file)->write(bytes); !wrote) return wrote;
    return (*file)->commit();
}

asio::awaitable<Result<void>> scp_command(std::optional<std::string> workspace, std::optional<std::string> session,
                                          bool force, std::string local, std::string host, std::string remote_path) {
    auto bytes = scp_read_local(local);
    if (!bytes) co_return fail(bytes.error());
    // Where the file lands is settled by the first chunk on the host (a directory named without a
    // trailing '/' receives it under its own name); every later command names what it printed.
    std::string final_path = scp_upload_target(local, remote_path);
    const std::string name = scp_path_leaf(local, "upload");
    std::string part_path = final_path + ".tarn-part";

    auto picked = co_await remote_pick_host(std::move(workspace), std::move(session), std::move(host), force);
    if (!picked) co_return fail(picked.error());
    const remote::HostTarget target = remote::host_target_from_node(picked->node);
    std::string shown = fmt::format("{}:{}", terminal_safe(target.name), terminal_safe(final_path));

    const size_t n = bytes->empty() ? 1 : (bytes->size() + kScpChunkBytes - 1) / kScpChunkBytes;
    for (size_t i = 0; i < n; ++i) {
        const size_t off = i * kScpChunkBytes;
        const size_t len = std::min(kScpChunkBytes, bytes->size() - off);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes->data()) + off;
        const std::string b64 = base64_encode(std::span<const uint8_t>(data, len));
        std::string command = i == 0 ? scp_first_chunk_command(final_path, name, b64) : scp_chunk_command(part_path, b64);
        Credentials creds = picked->creds;
        std::string ws = picked->workspace;
        remote::HostTarget to = target;
        remote::RemoteExecOptions options;
        auto ran = co_await remote::remote_exec_run(std::move(creds), std::move(ws), std::move(command), std::move(to),
                                                    std::move(options), true);
        if (!ran) co_return fail(ran.error());
        if (ran->exit_code == 0 && i == 0) {
            const std::string landed = ran->captured_stdout.value_or("");
            if (landed == fmt::format("{}/{}", final_path, name)) {
                final_path = landed;
                part_path = final_path + ".tarn-part";
                shown = fmt::format("{}:{}", terminal_safe(target.name), terminal_safe(final_path));
            } else if (landed != final_path) {
                ran->exit_code = 1;  // not the answer of the command we sent
            }
        }
        if (ran->exit_code != 0) {
            std::string cleanup = fmt::format("rm -f {}", shell_single_quote(part_path));
            Credentials cleanup_creds = picked->creds;
            std::string cleanup_ws = picked->workspace;
            remote::HostTarget cleanup_to = target;
            remote::RemoteExecOptions cleanup_options;
            // A first chunk removes its own part file; its name is not settled here until it answered.
            if (i > 0)
                (void)co_await remote::remote_exec_run(std::move(cleanup_creds), std::move(cleanup_ws),
                                                       std::move(cleanup), std::move(cleanup_to),
                                                       std::move(cleanup_options), true);
            co_return failf("upload failed on chunk {}/{} (remote exit {})", i + 1, n, ran->exit_code);
        }
        if (n > 1) plat::print_err(fmt::format("\r  {} → {}  {}/{} chunks", terminal_safe(local), shown, i + 1, n));
    }
    if (n > 1) plat::print_err("\n");

    const std::string sha = sha256_lower_hex(*bytes);
    std::string final_command = scp_final_command(part_path, final_path, sha);
    remote::RemoteExecOptions options;
    remote::HostTarget to = target;
    auto ran = co_await remote::remote_exec_run(std::move(picked->creds), std::move(picked->workspace),
                                                std::move(final_command), std::move(to), std::move(options), true);
    if (!ran) co_return fail(ran.error());
    if (ran->exit_code == 0) {
        plat::print_out(fmt::format("{} bytes → {}  (sha256 {} verified)\n", bytes->size(), shown, sha.substr(0, 12)));
        co_return Result<void>{};
    }
    if (ran->exit_code == 65)
        co_return failf("{} did NOT arrive intact — {} was left untouched", terminal_safe(local), shown);
    co_return failf("could not put the file in place (remote exit {})", ran->exit_code);
}

asio::awaitable<Result<uint32_t>> scp_cli_command(std::vector<std::string> words) {
    ScpWords w = scp_words_scan(words);
    if (w.recursive)
        co_return fail("tarn scp copies one file at a time — for a directory, pipe a tar: `tar cz -C <dir> . | tarn ssh "
                       "<host> \"tar xz -C <dest>\"`");
    if (w.help) {
        plat::print_out(scp_help_text());
        co_return 0u;
    }
    if (w.positional.size() != 2) co_return fail(std::string(kScpUsage));
    auto src = split_host_path(w.positional[0]);
    auto dst = split_host_path(w.positional[1]);
    if (src && dst)
        co_return fail("host-to-host copies are not supported — bring the file here first, then send it on");
    if (!src && !dst) co_return failf("neither side names a host — {}", kScpUsage);
    if (src) {
        std::string local = w.positional[1];
        co_return co_await scp_download(std::move(w), std::move(src->first), std::move(src->second), std::move(local));
    }
    auto up = co_await scp_command(std::move(w.workspace), std::move(w.session), w.force, std::move(w.positional[0]),
                                   std::move(dst->first), std::move(dst->second));
    if (!up) co_return fail(up.error());
    co_return 0u;
}

}  // namespace tarn::workspace
