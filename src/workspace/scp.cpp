#include "workspace/scp.hpp"

#include <algorithm>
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

// Read from standard input only: a name never reaches the tools' output, where GNU sha256sum would
// mark one holding a line feed or a backslash. The text is kept in a variable as well, so the part
// file's writer can run it on the file it has verified.
const std::string_view kScpSha256Def =
    "__tarn_sum='if command -v sha256sum >/dev/null 2>&1; then sha256sum | cut -d\" \" -f1; elif command -v shasum "
    ">/dev/null 2>&1; then shasum -a 256 | cut -d\" \" -f1; else openssl dgst -sha256 | awk \"{print \\$NF}\"; fi'; "
    "__tarn_sha256(){ eval \"$__tarn_sum\"; }; ";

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
        "{cap}-byte cap\\n' {p} \"$__sz\" >&2; exit 65; fi; __tarn_sha256 < {q}; base64 < {q}",
        kScpSha256Def, fmt::arg("q", q), fmt::arg("p", p), fmt::arg("cap", kScpCopyLimit));
}

namespace {

// The part file's writer, where the host has perl: it opens the part file without following a link
// and, after the first chunk, only while it is still the very file (device and inode) that chunk
// made, of the size written so far, in the very folder. Another account that can rename entries in
// the folder can then neither have a chunk appended to a file of its choosing (a link, or a file
// renamed to the part name) nor have that file digested and moved into place. Operations: new
// <final> <name> (prints the identity, then the path settled on), add <final> <id> <offset>, fin
// <final> <id> <size> <sha256> <digest command>, drop <final> <id>. The script holds no single quote.
constexpr std::string_view kScpPutScript = R"PL(use strict;
my ($op, $f, @a) = @ARGV;
my ($leaf, $mine);
sub bye { print STDERR "tarn scp: $_[0]\n"; exit($_[1] || 1); }
sub ident { "$_[0]:$_[1]" }
sub part { "$leaf.tarn-part" }
sub drop { my @p = lstat(part()); unlink(part()) if $mine && @p && ident(@p) eq $mine; }
sub bail { my $e = "$!"; drop(); bye("$_[0]: $e"); }
sub pour {
  my ($fh) = @_;
  binmode STDIN;
  binmode $fh;
  my $buf;
  for (;;) {
    my $n = sysread(STDIN, $buf, 65536);
    bail("cannot read the chunk") if !defined $n;
    last if !$n;
    for (my $o = 0; $o < $n;) {
      my $w = syswrite($fh, $buf, $n - $o, $o);
      bail("cannot write $f.tarn-part") if !defined $w;
      $o += $w;
    }
  }
  close($fh) or bail("cannot write $f.tarn-part");
}
sub split_path { $_[0] =~ m{\A(.*/)?([^/]*)\z}s; (defined $1 ? $1 : "./", $2) }
sub shared { ($_[4] != $> && $_[4] != 0) || (($_[2] & 022) && !($_[2] & 01000)) }
sub enter {
  chdir($_[0]) or bye("cannot enter the folder of $f: $!");
  my @h = stat(".");
  bye("the folder of $f is no longer the one this upload began in") unless @h && ident(@h) eq $_[1];
  ident(@h);
}
my ($d, $l) = split_path($f);
$leaf = $l;
if ($op eq "new") {
  my @ds = stat($d) or bye("cannot reach the folder of $f: $!");
  my $landed = $f;
  my @fs = lstat($f);
  my @in;
  if (@fs && -d _) { @in = @fs; }
  elsif (@fs && -l _ && !shared(@ds)) { my @t = stat($f); @in = @t if @t && -d _; }
  if (@in) { ($d, $leaf, $landed, @ds) = ($f, $a[0], "$f/$a[0]", @in); }
  my $here = enter($d, ident(@ds));
  if (my @p = lstat(part())) {
    my $link = -l _;
    bye("$landed.tarn-part is in the way: in a folder other accounts can change it may be theirs, so it is "
      . "left; remove it if it is yours") if !$link && shared(@ds);
    bye("cannot replace $landed.tarn-part: it is no part file of this account") unless $link || (-f _ && $p[4] == $>);
    unlink(part()) or bye("cannot replace $landed.tarn-part: $!");
  }
  my @old = lstat($leaf);
  my $keep = @old && -f _;
  sysopen(my $fh, part(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, $keep ? 0600 : 0666)
    or bye("cannot create $landed.tarn-part: $!");
  my @s = stat($fh);
  $mine = ident(@s);
  $f = $landed;
  if ($keep) {
    bail("cannot give $f.tarn-part the owner of $f") if $> == 0 && !chown($old[4], $old[5], $fh);
    bail("cannot give $f.tarn-part the mode of $f") if !chmod($old[2] & 0777, $fh);
  }
  pour($fh);
  print "$here:$mine\n$landed";
  exit 0;
}
my ($dir, $file) = $a[0] =~ /\A(\d+:\d+):(\d+:\d+)\z/ or bye("no part file named");
enter($d, $dir);
$mine = $file;
if ($op eq "drop") { drop(); exit 0; }
sysopen(my $fh, part(), ($op eq "add" ? O_WRONLY | O_APPEND : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)
  or bye("cannot open $f.tarn-part: $!");
my @s = stat($fh);
bye("$f.tarn-part is no longer the part file this upload wrote")
  unless @s && -f _ && ident(@s) eq $file && $s[7] == $a[1];
if ($op eq "add") { pour($fh); exit 0; }
open(STDIN, "<&", $fh) or bail("cannot read $f.tarn-part");
my $got = qx($a[3]);
$got =~ s/\s+//g;
if ($got ne $a[2]) { print STDERR "tarn scp: checksum mismatch — sent $a[2], landed $got\n"; drop(); exit 65; }
my @t = lstat($leaf);
if (@t && -d _) { drop(); bye("the destination is a directory"); }
rename(part(), $leaf) or bail("cannot move $f.tarn-part into place");
my @n = lstat($leaf);
bye("$f.tarn-part was replaced before it was moved: $f is not what was sent") unless @n && ident(@n) eq $file;)PL";

const std::string& scp_put_def() {
    static const std::string def = [] {
        std::string script(kScpPutScript);
        std::replace(script.begin(), script.end(), '\n', ' ');
        return fmt::format("__tarn_put(){{ perl -MFcntl -e '{}' -- \"$@\"; }}; ", script);
    }();
    return def;
}

// Without that writer the shell's own redirections write, which follow a link another account may
// swap in: such a host writes only into a folder that no other account can change (owned by this
// account or root, and writable by no one else unless it has the sticky bit).
constexpr std::string_view kScpSharedDef =
    "__tarn_shared(){ __l=$(ls -ldnL \"$1\" 2>/dev/null) || return 1; set -f; set -- $__l; set +f; "
    "case \"$3\" in \"$(id -u)\"|0) ;; *) return 0;; esac; "
    "case \"$1\" in ?????????[tT]*) return 1;; ?????w*|????????w*|??????????+*) return 0;; esac; return 1; }; ";

bool scp_plain_writer(const ScpPart& part) { return part.id == "sh"; }

}  // namespace

std::string scp_first_chunk_command(std::string_view final_path, std::string_view name, std::string_view chunk_b64) {
    // An existing directory (or, in a folder no one else can change, a link to one) named as the
    // destination receives the file under its own name, as scp does. The part file is made new,
    // and given the mode (and, as root, the owner) of a regular file it will replace before any byte
    // is written to it.
    const std::string f = shell_single_quote(final_path);
    const std::string n = shell_single_quote(name);
    return fmt::format(
        "{b64d}{put}{shared}mkdir -p \"$(dirname {f})\" 2>/dev/null; "
        "if perl -MFcntl -e \"O_NOFOLLOW\" >/dev/null 2>&1; then printf %s '{b}' | __tarn_b64d | __tarn_put new {f} "
        "{n}; exit; fi; "
        "__f={f}; if [ -d \"$__f\" ]; then __f=\"$__f\"/{n}; fi; __t=\"$__f.tarn-part\"; "
        "for __d in \"$(dirname {f})\" \"$(dirname \"$__t\")\"; do if __tarn_shared \"$__d\"; then printf 'tarn scp: "
        "%s is a folder other accounts can change, and this host has no writer that refuses a file they swap in "
        "(perl) — upload into a folder of your own\\n' \"$__d\" >&2; exit 1; fi; done; "
        "rm -f \"$__t\"; if [ -e \"$__t\" ] || [ -L \"$__t\" ]; then echo \"tarn scp: cannot replace $__t\" >&2; "
        "exit 1; fi; (set -C; : > \"$__t\") || exit 1; "
        "if [ -f \"$__f\" ] && [ ! -L \"$__f\" ]; then {{ [ \"$(id -u)\" != 0 ] || chown \"$(stat -c %u:%g "
        "\"$__f\")\" \"$__t\"; }} && __m=$(stat -c %a \"$__f\") && chmod \"$(printf %o $((0$__m & 511)))\" \"$__t\" || "
        "{{ rm -f \"$__t\"; echo \"tarn scp: cannot give $__t the mode of $__f\" >&2; exit 1; }}; fi; "
        "printf %s '{b}' | __tarn_b64d >> \"$__t\" || {{ rm -f \"$__t\"; exit 1; }}; printf 'sh\\n%s' \"$__f\"",
        fmt::arg("b64d", kSshB64Decoder), fmt::arg("put", scp_put_def()), fmt::arg("shared", kScpSharedDef),
        fmt::arg("f", f), fmt::arg("n", n), fmt::arg("b", chunk_b64));
}

std::optional<ScpPart> scp_first_chunk_answer(std::string_view out, std::string_view final_path, std::string_view name) {
    const size_t nl = out.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    ScpPart part{std::string(out.substr(nl + 1)), std::string(out.substr(0, nl))};
    // Only the path sent, or the file under its name inside it, is an answer to the command sent.
    if (part.final_path != final_path && part.final_path != fmt::format("{}/{}", final_path, name)) return std::nullopt;
    if (scp_plain_writer(part)) return part;
    int colons = 0;
    for (char c : part.id) {
        if (c == ':') ++colons;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    if (colons != 3) return std::nullopt;
    return part;
}

std::string scp_chunk_command(const ScpPart& part, uint64_t at, std::string_view chunk_b64) {
    if (scp_plain_writer(part)) {
        const std::string t = shell_single_quote(part.final_path + ".tarn-part");
        return fmt::format("{}if [ -L {t} ] || [ ! -f {t} ]; then exit 1; fi; printf %s '{b}' | __tarn_b64d >> {t}",
                           kSshB64Decoder, fmt::arg("t", t), fmt::arg("b", chunk_b64));
    }
    return fmt::format("{}{}printf %s '{}' | __tarn_b64d | __tarn_put add {} {} {}", kSshB64Decoder, scp_put_def(),
                       chunk_b64, shell_single_quote(part.final_path), shell_single_quote(part.id), at);
}

std::string scp_final_command(const ScpPart& part, uint64_t size, std::string_view sha_hex) {
    const std::string s = shell_single_quote(sha_hex);
    if (!scp_plain_writer(part)) {
        return fmt::format("{}{}__tarn_put fin {} {} {} {} \"$__tarn_sum\"", kScpSha256Def, scp_put_def(),
                           shell_single_quote(part.final_path), shell_single_quote(part.id), size, s);
    }
    const std::string t = shell_single_quote(part.final_path + ".tarn-part");
    const std::string f = shell_single_quote(part.final_path);
    return fmt::format(
        "{def}if [ -L {t} ] || [ ! -f {t} ]; then echo \"tarn scp: the part file is no longer the one written\" >&2; "
        "exit 1; fi; __got=$(__tarn_sha256 < {t}); if [ \"$__got\" != {s} ]; then echo \"tarn scp: checksum "
        "mismatch — sent {h}, landed $__got\" >&2; rm -f {t}; exit 65; fi; if [ -d {f} ]; then echo \"tarn scp: the "
        "destination is a directory\" >&2; rm -f {t}; exit 1; fi; mv -f {t} {f}",
        fmt::arg("def", kScpSha256Def), fmt::arg("t", t), fmt::arg("s", s), fmt::arg("h", sha_hex),
        fmt::arg("f", f));
}

std::string scp_cleanup_command(const ScpPart& part) {
    if (scp_plain_writer(part)) return fmt::format("rm -f {}", shell_single_quote(part.final_path + ".tarn-part"));
    return fmt::format("{}__tarn_put drop {} {}", scp_put_def(), shell_single_quote(part.final_path),
                       shell_single_quote(part.id));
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

namespace {

// One command of an upload: a run on the host with its output captured, under the picked credential.
// Each argument of the run is a named copy: g++ 12 copies a temporary into a coroutine's frame byte
// for byte.
asio::awaitable<Result<remote::RemoteExecOutcome>> scp_upload_run(const PickedHost& picked,
                                                                  const remote::HostTarget& target,
                                                                  std::string command) {
    Credentials creds = picked.creds;
    std::string workspace = picked.workspace;
    remote::HostTarget to = target;
    remote::RemoteExecOptions options;
    co_return co_await remote::remote_exec_run(std::move(creds), std::move(workspace), std::move(command),
                                               std::move(to), std::move(options), true);
}

}  // namespace

asio::awaitable<Result<void>> scp_command(std::optional<std::string> workspace, std::optional<std::string> session,
                                          bool force, std::string local, std::string host, std::string remote_path) {
    auto bytes = scp_read_local(local);
    if (!bytes) co_return fail(bytes.error());
    // Where the file lands is settled by the first chunk on the host (a directory named without a
    // trailing '/' receives it under its own name); every later command names what it answered.
    const std::string asked = scp_upload_target(local, remote_path);
    const std::string name = scp_path_leaf(local, "upload");
    ScpPart part{asked, ""};

    auto picked = co_await remote_pick_host(std::move(workspace), std::move(session), std::move(host), force);
    if (!picked) co_return fail(picked.error());
    const remote::HostTarget target = remote::host_target_from_node(picked->node);
    std::string shown = fmt::format("{}:{}", terminal_safe(target.name), terminal_safe(asked));

    const size_t n = bytes->empty() ? 1 : (bytes->size() + kScpChunkBytes - 1) / kScpChunkBytes;
    for (size_t i = 0; i < n; ++i) {
        const size_t off = i * kScpChunkBytes;
        const size_t len = std::min(kScpChunkBytes, bytes->size() - off);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes->data()) + off;
        const std::string b64 = base64_encode(std::span<const uint8_t>(data, len));
        std::string command = i == 0 ? scp_first_chunk_command(asked, name, b64) : scp_chunk_command(part, off, b64);
        auto ran = co_await scp_upload_run(*picked, target, std::move(command));
        if (!ran) co_return fail(ran.error());
        if (ran->exit_code == 0 && i == 0) {
            if (auto answered = scp_first_chunk_answer(ran->captured_stdout.value_or(""), asked, name)) {
                part = std::move(*answered);
                shown = fmt::format("{}:{}", terminal_safe(target.name), terminal_safe(part.final_path));
            } else {
                ran->exit_code = 1;  // not the answer of the command we sent
            }
        }
        if (ran->exit_code != 0) {
            // A first chunk removes its own part file; its name is not settled here until it answered.
            if (i > 0) {
                std::string cleanup = scp_cleanup_command(part);
                (void)co_await scp_upload_run(*picked, target, std::move(cleanup));
            }
            co_return failf("upload failed on chunk {}/{} (remote exit {})", i + 1, n, ran->exit_code);
        }
        if (n > 1) plat::print_err(fmt::format("\r  {} → {}  {}/{} chunks", terminal_safe(local), shown, i + 1, n));
    }
    if (n > 1) plat::print_err("\n");

    const std::string sha = sha256_lower_hex(*bytes);
    std::string final_command = scp_final_command(part, bytes->size(), sha);
    auto ran = co_await scp_upload_run(*picked, target, std::move(final_command));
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
