#include "workspace/scp.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <dirent.h>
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

// Said after a byte line that could not be shown: the copy it reports is done all the same.
constexpr std::string_view kScpDoneAnyway = " — the copy itself is done";

bool scp_is_value_flag(std::string_view w) { return w == "-w" || w == "--workspace" || w == "--session"; }

std::string scp_errno_text(int err) { return std::strerror(err); }

// A value for the shell, as `name=…; `: single-quoted when it is UTF-8 (the exec engine carries a
// command as JSON text), else made by printf from octal escapes, so its bytes reach the host as
// they are.
std::string scp_shell_var(std::string_view var, std::string_view value) {
    if (is_valid_utf8(value)) return fmt::format("{}={}; ", var, shell_single_quote(value));
    std::string escaped;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '_' || c == '-')
            escaped += static_cast<char>(c);
        else
            escaped += fmt::format("\\{:03o}", c);
    }
    // The X keeps a line feed at the end from being eaten by the command substitution.
    return fmt::format("{0}=$(printf '{1}X'); {0}=${{{0}%X}}; ", var, escaped);
}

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
    plane.out = [&decoder](std::string_view text) -> Result<void> {
        decoder.feed(text);
        return {};
    };
    remote::RemoteExecOptions options;
    options.caller = "tarn scp";
    // A file past the host's output cap cannot come this way at all: said as such, since this
    // command has no flag that would take part of it.
    options.word_cut = [&host_name, &remote_path](std::optional<uint64_t> cap, std::optional<uint64_t>, uint64_t) {
        return fmt::format("{}:{} is more than {} will send: its exec engine keeps {} of a run's output, and this "
                           "copy's base64 is larger — nothing was written",
                           terminal_safe(host_name), terminal_safe(remote_path), terminal_safe(host_name),
                           cap ? fmt::format("at most {} bytes", *cap) : std::string("only part"));
    };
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
    const std::string line =
        fmt::format("{} bytes → {}  (sha256 {} verified)\n", size, terminal_safe(dest.string()), digest->substr(0, 12));
    if (auto shown = plat::write_command_output(line, kScpDoneAnyway); !shown) co_return fail(shown.error());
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
    return fmt::format(
        "{def}{q}{p}if [ ! -f \"$__Q\" ]; then printf 'tarn scp: no such file: %s\\n' \"$__P\" >&2; exit 66; fi; "
        "__sz=$(wc -c < \"$__Q\"); if [ \"$__sz\" -gt {cap} ]; then printf 'tarn scp: %s is %s bytes, over the "
        "{cap}-byte cap\\n' \"$__P\" \"$__sz\" >&2; exit 65; fi; __tarn_sha256 < \"$__Q\"; base64 < \"$__Q\"",
        fmt::arg("def", kScpSha256Def), fmt::arg("q", scp_shell_var("__Q", scp_remote_operand(remote_path))),
        fmt::arg("p", scp_shell_var("__P", remote_path)), fmt::arg("cap", kScpCopyLimit));
}

namespace {

// The part file's writer where the way to the folder may be changed by another account and the host
// has perl. Every command walks from / (or this command's folder, for a relative path) one folder
// at a time, opening each without following a link and entering it through that handle; a link is
// followed only when this account or root owns it and it lies in a folder no other account can
// change. The part file sits in a part folder beside the target that this command makes new (0700,
// so no other account can enter it or change what is in it), in a folder named by this upload's own
// token. Later commands walk again, and go on only while the folder reached and the part folder are
// the ones the first command recorded (device and inode) and the token's folder is still in it: an
// upload that cleared the part folder for itself has taken it, and one of the same account cannot
// hand this upload its own file by reusing an inode, since it never makes this upload's token.
// The last move goes from the token's folder by handle into the target's folder by handle (through
// /proc where the host has it), so a part folder's name swapped after the checks cannot make it move
// a file from elsewhere, or the upload's own file anywhere else.
// Operations, after the target as typed, its folder, its leaf, the part folder's name and the token:
// new <name> <part name for a folder target> (prints the identity, then the path settled on),
// add <id> <offset>, fin <id> <size> <sha256> <digest command>, drop <id>. No single quote.
constexpr std::string_view kScpPutScript = R"PL(use strict;
my ($op, $f, $w, $leaf, $pl, $k, @a) = @ARGV;
my ($home, $pid, $ps);
sub bye { print STDERR "tarn scp: $_[0]\n"; exit($_[1] || 1); }
sub ident { "$_[0]:$_[1]" }
sub ours { $_[4] == $> || $_[4] == 0 }
sub steady { ours(@_) && (!($_[2] & 022) || ($_[2] & 01000)) }
sub took { bye("another upload to $f took its part file"); }
sub dirh { my $h; sysopen($h, $_[0], O_RDONLY | O_DIRECTORY | O_NOFOLLOW) ? $h : undef }
sub enter { chdir($_[0]) or bye("cannot enter a folder on the way to $f: $!"); }
sub shown { $ps = ($_[0] =~ s{[^/]*\z}{}r) . $pl; }
sub walk {
  my ($path, $make) = @_;
  my $seen = $path =~ m{\A/} ? "" : ".";
  my @todo = split m{/+}, $path;
  my $hops = 0;
  my $h = dirh($seen eq "" ? "/" : ".") or bye("cannot reach the folder of $f: $!");
  enter($h);
  while (@todo) {
    my $c = shift @todo;
    next if $c eq "" || $c eq ".";
    my $n = dirh($c);
    if (!$n) {
      my $e = "$!";
      my @l = lstat($c);
      if (@l && S_ISLNK($l[2])) {
        bye("$seen/$c is a link in a folder other accounts can change, so it could be swapped: not followed")
          unless steady(stat("."));
        bye("$seen/$c is a link another account owns, so it could be swapped: not followed") unless ours(@l);
        bye("too many links on the way to $f") if ++$hops > 40;
        my $t = readlink($c);
        bye("cannot read the link $seen/$c: $!") unless defined $t;
        if ($t =~ m{\A/}) { $h = dirh("/") or bye("cannot reach /: $!"); enter($h); $seen = ""; }
        unshift @todo, split m{/+}, $t;
        next;
      }
      bye("cannot reach $seen/$c: $e") if @l || !$make;
      mkdir($c) or $!{EEXIST} or bye("cannot make the folder $seen/$c: $!");
      $n = dirh($c) or bye("cannot reach $seen/$c: $!");
    }
    enter($n);
    $h = $n;
    $seen = "$seen/$c";
  }
  $h;
}
sub drop {
  return unless $home && $pid && chdir($home);
  my $p = dirh($pl) or return;
  return unless ident(stat($p)) eq $pid && chdir($p);
  if (my $kh = dirh($k)) { unlink("part") if chdir($kh); chdir($p); rmdir($k); }
  chdir($home);
  my @l = lstat($pl);
  rmdir($pl) if @l && ident(@l) eq $pid;
}
sub bail { my $e = "$!"; drop(); bye("$_[0]: $e"); }
sub inway { bye("$ps is in the way: it is no part folder of this account, so it is left; remove it if it is yours"); }
sub clear {
  my @p = lstat($pl) or return;
  if ((S_ISLNK($p[2]) && $p[4] == $>) || (S_ISREG($p[2]) && $p[4] == $> && steady(stat(".")))) {
    unlink($pl) or bye("cannot replace $ps: $!");
    return;
  }
  inway() unless S_ISDIR($p[2]) && $p[4] == $>;
  my $p = dirh($pl) or inway();
  my @was = stat($p);
  my ($dh, @toks);
  inway() unless $was[4] == $> && chdir($p) && opendir($dh, ".");
  for my $e (readdir($dh)) {
    next if $e eq "." || $e eq "..";
    my @es = lstat($e);
    inway() unless @es && S_ISDIR($es[2]) && $es[4] == $>;
    my $eh = dirh($e) or inway();
    my $th;
    inway() unless chdir($eh) && opendir($th, ".");
    for my $x (readdir($th)) { inway() unless $x =~ /\A(\.|\.\.|part|t)\z/; }
    enter($p);
    push @toks, $e;
  }
  enter($home);
  my $gone = ".tarn-gone-$k";
  rename($pl, $gone) or inway();
  if (ident(lstat($gone)) ne ident(@was)) { rename($gone, $pl); inway(); }
  enter($p);
  for my $e (@toks) {
    my $eh = dirh($e) or next;
    if (chdir($eh)) { unlink("part", "t"); }
    enter($p);
    rmdir($e);
  }
  enter($home);
  rmdir($gone);
}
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
      my $got = syswrite($fh, $buf, $n - $o, $o);
      bail("cannot write the part file of $f") if !defined $got;
      $o += $got;
    }
  }
  close($fh) or bail("cannot write the part file of $f");
}
shown($f);
if ($op eq "new") {
  my ($name, $pn) = @a;
  my $landed = $f;
  $home = walk($w, 1);
  my @t = lstat($leaf);
  if (@t && (S_ISDIR($t[2]) || (S_ISLNK($t[2]) && ours(@t) && steady(stat(".")) && -d $leaf))) {
    $home = walk($leaf, 0);
    ($leaf, $pl, $landed) = ($name, $pn, "$f/$name");
    shown($landed);
  }
  my $here = ident(stat($home));
  clear();
  for (my $tries = 0; !mkdir($pl, 0700); clear()) {
    bye("cannot make the part folder $ps: $!") unless $!{EEXIST};
    inway() if ++$tries > 3;
  }
  my $p = dirh($pl) or ($!{ENOENT} ? took() : bye("cannot open the part folder $ps: $!"));
  my @s = stat($p);
  bye("the part folder $ps was replaced as it was made") unless $s[4] == $> && !($s[2] & 077) && $s[3] == 2;
  $pid = ident(@s);
  enter($p);
  mkdir($k, 0700) or ($!{ENOENT} ? took() : bail("cannot make a folder in $ps"));
  my $kh = dirh($k) or took();
  enter($kh);
  sysopen(my $fh, "part", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666)
    or ($!{ENOENT} ? took() : bail("cannot create the part file in $ps"));
  pour($fh);
  print "$here:$pid\n$landed";
  exit 0;
}
my ($dir, $part) = $a[0] =~ /\A(\d+:\d+):(\d+:\d+)\z/ or bye("no part folder named");
$home = walk($w, 0);
bye("the folder of $f is no longer the one this upload began in") unless ident(stat($home)) eq $dir;
my $p = dirh($pl) or took();
my @pst = stat($p);
if (ident(@pst) ne $part) {
  took() if $pst[4] == $> && !($pst[2] & 077);
  bye("the part folder $ps is no longer the one this upload made");
}
$pid = $part;
enter($p);
my $kh = dirh($k) or took();
enter($kh);
if ($op eq "drop") { drop(); exit 0; }
sysopen(my $fh, "part", ($op eq "add" ? O_WRONLY | O_APPEND : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY) or took();
my @s = stat($fh);
bye("the part file of $f is no longer the one this upload wrote") unless @s && S_ISREG($s[2]) && $s[7] == $a[1];
if ($op eq "add") { pour($fh); exit 0; }
open(STDIN, "<&", $fh) or bail("cannot read the part file of $f");
my $got = qx($a[3]);
$got =~ s/\s+//g;
if ($got ne $a[2]) { print STDERR "tarn scp: checksum mismatch — sent $a[2], landed $got\n"; drop(); exit 65; }
enter($home);
my @t = lstat($leaf);
if (@t && S_ISDIR($t[2])) { drop(); bye("the destination is a directory"); }
if (@t && S_ISREG($t[2])) {
  bail("cannot give the part file the owner of $f") if $> == 0 && !chown($t[4], $t[5], $fh);
  bail("cannot give the part file the mode of $f") if !chmod($t[2] & 0777, $fh);
}
my $to = "/proc/self/fd/" . fileno($home);
if (-d $to) { enter($kh); rename("part", "$to/$leaf") or bail("cannot move the part file of $f into place"); enter($home); }
else { rename("$pl/$k/part", $leaf) or bail("cannot move the part file of $f into place"); }
my @n = lstat($leaf);
if (chdir($p)) { rmdir($k); enter($home); }
my @l = lstat($pl);
rmdir($pl) if @l && ident(@l) eq $pid;
bye("the part file of $f was replaced before it was moved: $f is not what was sent")
  unless @n && ident(@n) eq ident(@s);)PL";

const std::string& scp_put_def() {
    static const std::string def = [] {
        std::string script(kScpPutScript);
        std::replace(script.begin(), script.end(), '\n', ' ');
        return fmt::format("__tarn_put(){{ perl -MFcntl=:DEFAULT,:mode -e '{}' -- \"$@\"; }}; ", script);
    }();
    return def;
}

// The shell's own walk, for the first command of an upload: from / (a relative path from this
// command's folder, itself reached from /) one folder at a time, making the ones missing. It stops
// with 2, the folder in __X, at the first folder another account could change (owned by another,
// or writable by others without the sticky bit, or with an access list); with 1 and the reason on
// standard error at a link another account owns; else 0 with the folder reached in __W. Checked
// from the top down, every folder passed is one only this account or root can change, so nothing
// it found can be swapped behind it: later commands may then name the same path.
constexpr std::string_view kScpWalkDef =
    "__tarn_me=$(id -u 2>/dev/null) || { printf 'tarn scp: this host has no id, so the upload cannot tell whose "
    "folders it passes — refused\\n' >&2; exit 1; }; __tarn_nl=$(printf '\\nx'); __tarn_nl=${__tarn_nl%x}; "
    "__tarn_lsd(){ __l=$(ls -ldn -- \"$1\" 2>/dev/null) || return 1; set -f; set -- $__l; set +f; __tm=$1; "
    "__tu=$3; }; "
    "__tarn_ours(){ case $__tu in \"$__tarn_me\"|0) return 0;; esac; return 1; }; "
    "__tarn_steady(){ __tarn_lsd \"$1\" && __tarn_ours || return 1; case $__tm in d????????[tT]*) return 0;; "
    "d????w*|d???????w*|d??????????+*) return 1;; d*) return 0;; esac; return 1; }; "
    "__tarn_walk(){ case $1 in /*) __r=$1;; *) __r=$(pwd -P)/$1;; esac; __W=/; __h=0; "
    "__tarn_steady / || { __X=/; return 2; }; "
    "while [ -n \"$__r\" ]; do __c=${__r%%/*}; case $__r in */*) __r=${__r#*/};; *) __r=;; esac; "
    "case $__c in ''|.) continue;; ..) __W=${__W%/*}; [ -n \"$__W\" ] || __W=/; continue;; esac; "
    "__n=${__W%/}/$__c; "
    "if [ ! -L \"$__n\" ] && [ ! -e \"$__n\" ]; then mkdir -- \"$__n\" 2>/dev/null; fi; "
    "if [ -L \"$__n\" ]; then __tarn_lsd \"$__n\"; __tarn_ours || { printf 'tarn scp: %s is a link another account "
    "owns, so it could be swapped: not followed\\n' \"$__n\" >&2; return 1; }; __h=$((__h+1)); "
    "[ $__h -le 40 ] || { printf 'tarn scp: too many links on the way to %s\\n' \"$1\" >&2; return 1; }; "
    "__t=$(readlink -- \"$__n\"; echo .); __t=${__t%.}; __t=${__t%\"$__tarn_nl\"}; "
    "[ -n \"$__t\" ] || { printf 'tarn scp: cannot read the link %s\\n' \"$__n\" >&2; return 1; }; "
    "case $__t in /*) __W=/;; esac; __r=$__t/$__r; continue; fi; "
    "[ -d \"$__n\" ] || { printf 'tarn scp: cannot reach the folder %s\\n' \"$__n\" >&2; return 1; }; "
    "__tarn_steady \"$__n\" || { __X=$__n; return 2; }; __W=$__n; done; return 0; }; ";

// The shell road's first command after the walk: the destination named may be a folder (or a link
// to one this account or root owns); a leftover part folder of this account's is cleared, only
// down to what an upload leaves (a token's folder holding a part file) and moved aside before it is
// emptied; the part folder is made new, so never one that was there, and the part file in the
// token's folder is written by a plain redirection. The host's `mv` must move without entering a
// folder at the target.
constexpr std::string_view kScpShellNew =
    "__FF=$__A; __FL=$__L; __FPL=$__PL; __n=${__W%/}/$__L; "
    "if [ -d \"$__n\" ] && { [ ! -L \"$__n\" ] || { __tarn_lsd \"$__n\" && __tarn_ours; }; }; then "
    "__tarn_walk \"$__n\"; __s=$?; [ $__s = 1 ] && exit 1; __FF=$__A/$__N; __FL=$__N; __FPL=$__PN; fi; "
    "if [ $__s = 0 ] && __tarn_lsd \"${__W%/}/$__FL\" && [ \"$__tu\" != \"$__tarn_me\" ] && __tarn_hasperl; then "
    "__s=2; fi; ";

// Said, and the command ends, where another upload to the path cleared this one's part folder.
constexpr std::string_view kScpTookDef =
    "__took(){ printf 'tarn scp: another upload to %s took its part file\\n' \"$__F\" >&2; exit 1; }; ";

constexpr std::string_view kScpShellMake =
    "__P=${__W%/}/$__FPL; __T=$__P/$__K; "
    "__tarn_sweep(){ for __e in \"$__P\"/* \"$__P\"/.[!.]* \"$__P\"/..?*; do [ -e \"$__e\" ] || [ -L \"$__e\" ] || "
    "continue; [ -d \"$__e\" ] && [ ! -L \"$__e\" ] || return 1; "
    "for __x in \"$__e\"/* \"$__e\"/.[!.]* \"$__e\"/..?*; do "
    "[ -e \"$__x\" ] || [ -L \"$__x\" ] || continue; case ${__x##*/} in part|t) ;; *) return 1;; esac; done; done; "
    "__g=${__W%/}/.tarn-gone-$__K; mv -T -- \"$__P\" \"$__g\" || return 1; for __e in \"$__g\"/*; do "
    "[ -d \"$__e\" ] || continue; rm -f -- \"$__e/part\" \"$__e/t\"; rmdir -- \"$__e\"; done; rmdir -- \"$__g\"; }; "
    "__tarn_clear(){ if [ -L \"$__P\" ] || [ -e \"$__P\" ]; then __tarn_lsd \"$__P\"; "
    "case $__tm in l*) __tarn_ours && rm -f -- \"$__P\";; -*) [ \"$__tu\" = \"$__tarn_me\" ] && "
    "rm -f -- \"$__P\";; d*) [ \"$__tu\" = \"$__tarn_me\" ] && __tarn_sweep;; esac 2>/dev/null; fi; }; "
    "__tarn_clear; __i=0; until mkdir -m 700 -- \"$__P\" 2>/dev/null; do __i=$((__i+1)); if [ $__i -gt 3 ] || "
    "{ [ ! -e \"$__P\" ] && [ ! -L \"$__P\" ]; }; then if [ -e \"$__P\" ] || [ -L \"$__P\" ]; then "
    "printf 'tarn scp: %s is in the way: it is no part folder of this account, so it is left; remove it if it is "
    "yours\\n' \"$__P\" >&2; else printf 'tarn scp: cannot make the part folder %s\\n' \"$__P\" >&2; fi; exit 1; "
    "fi; __tarn_clear; done; "
    "__gone(){ rm -f -- \"$__T/part\" \"$__T/t\"; rmdir -- \"$__T\" 2>/dev/null && rmdir -- \"$__P\" 2>/dev/null; }; "
    "mkdir -m 700 -- \"$__T\" && printf '' 2>/dev/null > \"$__T/t\" || { [ -d \"$__T\" ] || __took; __gone; exit 1; }; "
    "mv -T -- \"$__T/t\" \"$__T/part\" 2>/dev/null || { [ -d \"$__T\" ] || __took; __gone; printf 'tarn scp: this "
    "host'\\''s mv cannot move a file without entering a folder at its target (no -T), so the upload could be made "
    "to land elsewhere — refused\\n' >&2; exit 1; }; ";

// The folder and leaf of a path as the host's kernel would split it ("." for a bare name).
std::pair<std::string, std::string> scp_split(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    if (slash == 0) return {"/", std::string(path.substr(1))};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool scp_plain_writer(const ScpPart& part) { return part.id == "sh"; }

// The shell variables every command after the first begins with: the target as settled, its
// folder as named, its leaf, and the part folder and token's folder.
std::string scp_part_vars(const ScpPart& part) {
    auto [folder, leaf] = scp_split(part.final_path);
    const std::string dir = folder == "/" ? "" : folder;
    return scp_shell_var("__F", part.final_path) + scp_shell_var("__D", folder) + scp_shell_var("__L", leaf) +
           scp_shell_var("__PL", part.part_leaf) + scp_shell_var("__K", part.token) +
           scp_shell_var("__T", fmt::format("{}/{}/{}", dir, part.part_leaf, part.token)) +
           scp_shell_var("__P", fmt::format("{}/{}", dir, part.part_leaf));
}

}  // namespace

std::string scp_part_leaf(std::string_view leaf) {
    // Past 255 bytes the kernel refuses the name; a digest of the leaf is as fixed a name, so the
    // next upload still finds a killed one's leftover.
    constexpr std::string_view suffix = ".tarn-part";
    if (leaf.size() + suffix.size() <= 255) return fmt::format("{}{}", leaf, suffix);
    return fmt::format("{}{}", sha256_lower_hex(leaf).substr(0, 32), suffix);
}

Result<std::string> scp_new_token() {
    std::array<uint8_t, 16> bytes{};
    if (!random_fill_checked(bytes)) return fail("the system's secure random source failed; nothing was sent");
    return hex_lower(bytes);
}

std::string scp_first_chunk_command(std::string_view final_path, std::string_view name, std::string_view token,
                                    std::string_view chunk_b64) {
    auto [folder, leaf] = scp_split(final_path);
    const std::string vars = scp_shell_var("__F", final_path) + scp_shell_var("__A", final_path) +
                             scp_shell_var("__D", folder) + scp_shell_var("__L", leaf) + scp_shell_var("__N", name) +
                             scp_shell_var("__PL", scp_part_leaf(leaf)) + scp_shell_var("__PN", scp_part_leaf(name)) +
                             scp_shell_var("__K", token);
    // The shell writes where no other account can change the way to the folder, the folder or the
    // file it replaces; elsewhere perl's writer does, and a host without perl refuses. The chunk is
    // in the text once, so the command stays below the 128 KiB a single argument may have.
    return fmt::format(
        "{b64d}{walk}{vars}__B='{b}'; __tarn_hasperl(){{ perl -MFcntl -e \"O_NOFOLLOW\" >/dev/null 2>&1; }}; "
        "__tarn_walk \"$__D\"; __s=$?; [ $__s = 1 ] && exit 1; if [ $__s = 0 ]; then {shellnew}fi; "
        "if [ $__s = 2 ]; then if __tarn_hasperl; then {put}printf %s \"$__B\" | __tarn_b64d | __tarn_put new "
        "\"$__A\" \"$__D\" \"$__L\" \"$__PL\" \"$__K\" \"$__N\" \"$__PN\"; exit; fi; printf 'tarn scp: %s is a folder "
        "other accounts can change, and this host has no writer that refuses a file they swap in (perl) — upload "
        "into a folder of your own\\n' \"$__X\" >&2; exit 1; fi; "
        "{took}{make}printf %s \"$__B\" | __tarn_b64d > \"$__T/part\" || {{ [ -d \"$__T\" ] || __took; __gone; "
        "exit 1; }}; printf 'sh\\n%s' \"$__FF\"",
        fmt::arg("b64d", kSshB64Decoder), fmt::arg("walk", kScpWalkDef), fmt::arg("vars", vars),
        fmt::arg("shellnew", kScpShellNew), fmt::arg("put", scp_put_def()), fmt::arg("make", kScpShellMake),
        fmt::arg("b", chunk_b64), fmt::arg("took", kScpTookDef));
}

std::optional<ScpPart> scp_first_chunk_answer(std::string_view out, std::string_view final_path, std::string_view name,
                                              std::string_view token) {
    const size_t nl = out.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    ScpPart part;
    part.final_path = std::string(out.substr(nl + 1));
    part.id = std::string(out.substr(0, nl));
    part.token = std::string(token);
    // Only the path sent, or the file under its name inside it, is an answer to the command sent.
    if (part.final_path == final_path) part.part_leaf = scp_part_leaf(scp_split(final_path).second);
    else if (part.final_path == fmt::format("{}/{}", final_path, name)) part.part_leaf = scp_part_leaf(name);
    else return std::nullopt;
    if (scp_plain_writer(part)) return part;
    int colons = 0;
    for (char c : part.id) {
        if (c == ':') ++colons;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    if (colons != 3) return std::nullopt;
    return part;
}

namespace {

// `__tarn_put <op>` with the target, its folder, leaf, part folder and token, then `rest`; `input`
// (a pipeline's head and its bar, or nothing) comes after the definitions it needs.
std::string scp_put_call(const ScpPart& part, std::string_view input, std::string_view op, std::string_view rest) {
    return fmt::format("{}{}{}__tarn_put {} \"$__F\" \"$__D\" \"$__L\" \"$__PL\" \"$__K\" {} {}", scp_part_vars(part),
                       scp_put_def(), input, op, shell_single_quote(part.id), rest);
}

}  // namespace

std::string scp_chunk_command(const ScpPart& part, uint64_t at, std::string_view chunk_b64) {
    // The plain append of a chunk; only the test that the token's folder is still there is added,
    // a shell built-in: where it has gone another upload cleared the part folder, and no other
    // upload makes this one's token, so the append cannot reach another's file.
    if (scp_plain_writer(part))
        return fmt::format("{}{}{}[ -d \"$__T\" ] || __took; printf %s '{}' | __tarn_b64d >> \"$__T/part\" || "
                           "{{ [ -d \"$__T\" ] || __took; exit 1; }}",
                           kSshB64Decoder, scp_part_vars(part), kScpTookDef, chunk_b64);
    return fmt::format("{}{}", kSshB64Decoder,
                       scp_put_call(part, fmt::format("printf %s '{}' | __tarn_b64d | ", chunk_b64), "add",
                                    std::to_string(at)));
}

std::string scp_final_command(const ScpPart& part, uint64_t size, std::string_view sha_hex) {
    const std::string s = shell_single_quote(sha_hex);
    if (!scp_plain_writer(part))
        return fmt::format("{}{}", kScpSha256Def,
                           scp_put_call(part, "", "fin", fmt::format("{} {} \"$__tarn_sum\"", size, s)));
    // The file replaced gives the part file its mode (set-id bits dropped) and, as root, its owner,
    // in the part folder where no other account can reach it; `mv -T` then replaces the name
    // itself, a link there included, and never moves into a folder found at it.
    return fmt::format(
        "{def}{vars}{took}__gone(){{ rm -f -- \"$__T/part\"; rmdir -- \"$__T\" 2>/dev/null && rmdir -- \"$__P\" "
        "2>/dev/null; }}; "
        "[ -d \"$__T\" ] || __took; __got=$(__tarn_sha256 < \"$__T/part\"); "
        "if [ \"$__got\" != {s} ]; then printf 'tarn scp: checksum mismatch — sent %s, landed %s\\n' {s} \"$__got\" "
        ">&2; "
        "__gone; exit 65; fi; "
        "if __m=$(stat -c '%f %u %g' -- \"$__F\" 2>/dev/null); then set -- $__m; "
        "case $(( 0x$1 & 61440 )) in 16384) printf 'tarn scp: the destination is a directory\\n' >&2; __gone; exit 1;; "
        "32768) {{ [ \"$(id -u)\" != 0 ] || chown -- \"$2:$3\" \"$__T/part\"; }} && chmod -- \"$(printf %o $(( 0x$1 & "
        "511 )))\" \"$__T/part\" || {{ printf 'tarn scp: cannot give the part file the mode of %s\\n' \"$__F\" >&2; "
        "__gone; exit 1; }};; esac; fi; "
        "mv -T -- \"$__T/part\" \"$__F\" || {{ [ -d \"$__T\" ] || __took; __gone; exit 1; }}; __gone; exit 0",
        fmt::arg("def", kScpSha256Def), fmt::arg("vars", scp_part_vars(part)), fmt::arg("took", kScpTookDef),
        fmt::arg("s", s));
}

std::string scp_cleanup_command(const ScpPart& part) {
    if (scp_plain_writer(part))
        return fmt::format("{}rm -f -- \"$__T/part\"; rmdir -- \"$__T\" 2>/dev/null && rmdir -- \"$__P\" "
                           "2>/dev/null; :",
                           scp_part_vars(part));
    return scp_put_call(part, "", "drop", "");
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

ScpPartFile::ScpPartFile(std::filesystem::path target, std::string leaf, std::string part_leaf, std::string token,
                         int dir, int part_dir, int token_dir, int fd)
    : target_(std::move(target)),
      leaf_(std::move(leaf)),
      part_leaf_(std::move(part_leaf)),
      token_(std::move(token)),
      dir_(dir),
      part_dir_(part_dir),
      token_dir_(token_dir),
      fd_(fd) {}

ScpPartFile::~ScpPartFile() {
    if (fd_ >= 0) ::close(fd_);
    tidy();
}

namespace {

struct ScpFd {
    int fd = -1;
    ScpFd() = default;
    explicit ScpFd(int f) : fd(f) {}
    ScpFd(const ScpFd&) = delete;
    ScpFd& operator=(const ScpFd&) = delete;
    ~ScpFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

constexpr int kScpDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties a part folder of ours of what a killed copy leaves there: token folders holding a part
// file. No other account can change what is in it, so what is seen is what is removed.
void scp_sweep_part_dir(int part_dir) {
    const int dup = ::dup(part_dir);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        ScpFd t(::openat(part_dir, n.c_str(), kScpDirOpen));
        if (t.fd >= 0) ::unlinkat(t.fd, "part", 0);
        ::unlinkat(part_dir, n.c_str(), t.fd >= 0 ? AT_REMOVEDIR : 0);
    }
}

}  // namespace

void ScpPartFile::tidy() {
    if (token_dir_ >= 0) {
        if (!done_) ::unlinkat(token_dir_, "part", 0);
        ::close(token_dir_);
        token_dir_ = -1;
    }
    if (part_dir_ >= 0) {
        ::unlinkat(part_dir_, token_.c_str(), AT_REMOVEDIR);
        // The part folder goes only while its name still holds it (another account may have swapped it).
        struct stat mine {}, named {};
        if (::fstat(part_dir_, &mine) == 0 &&
            ::fstatat(dir_, part_leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
            named.st_ino == mine.st_ino)
            ::unlinkat(dir_, part_leaf_.c_str(), AT_REMOVEDIR);
        ::close(part_dir_);
        part_dir_ = -1;
    }
    if (dir_ >= 0) {
        ::close(dir_);
        dir_ = -1;
    }
}

Result<void> ScpPartFile::refuse(int err) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    tidy();
    done_ = true;
    return failf("cannot write {}: {}", terminal_safe(target_.string()), scp_errno_text(err));
}

Result<std::unique_ptr<ScpPartFile>> ScpPartFile::open(const std::filesystem::path& target) {
    const std::string shown = terminal_safe(target.string());
    auto refused = [&shown](int err) -> Result<std::unique_ptr<ScpPartFile>> {
        return failf("cannot write {}: {}", shown, scp_errno_text(err));
    };
    const std::string leaf = target.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return refused(EISDIR);
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // The folder as named, once; from here on only handles are used.
    ScpFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return refused(errno);
    auto token = scp_new_token();
    if (!token) return fail(token.error());
    const std::string part_leaf = scp_part_leaf(leaf);
    ScpFd part_dir;
    for (int tries = 0; part_dir.fd < 0; ++tries) {
        if (tries > 3) return refused(EEXIST);
        if (::mkdirat(dir.fd, part_leaf.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno);
        struct stat st {};
        if (::fstatat(dir.fd, part_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A part file of ours from an older copy is removed; another account's name, or a link, is left.
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            ::unlinkat(dir.fd, part_leaf.c_str(), 0);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return refused(EEXIST);
        part_dir.fd = ::openat(dir.fd, part_leaf.c_str(), kScpDirOpen);
        if (part_dir.fd < 0) return refused(errno);
        // Checked on the handle: a part folder only this account can enter or change.
        if (::fstat(part_dir.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            ::close(part_dir.release());
            return refused(EEXIST);
        }
    }
    scp_sweep_part_dir(part_dir.fd);
    if (::mkdirat(part_dir.fd, token->c_str(), 0700) != 0) return refused(errno);
    ScpFd token_dir(::openat(part_dir.fd, token->c_str(), kScpDirOpen));
    if (token_dir.fd < 0) return refused(errno);
    ScpFd fd(::openat(token_dir.fd, "part", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.fd < 0) {
        const int err = errno;
        ::unlinkat(part_dir.fd, token->c_str(), AT_REMOVEDIR);
        return refused(err);
    }
    // The replaced file's permission bits (the name itself, not a link's target), without set-id bits
    // a plain write by us would clear.
    struct stat old {};
    const bool replacing = ::fstatat(dir.fd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    const int file_fd = fd.release();
    std::unique_ptr<ScpPartFile> file(new ScpPartFile(target, leaf, part_leaf, *token, dir.release(),
                                                      part_dir.release(), token_dir.release(), file_fd));
    if (replacing && ::fchmod(file_fd, old.st_mode & 0777) != 0) return fail(file->refuse(errno).error());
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
    // From the token's folder by handle into the target's folder by handle: what is moved is the
    // file written, whatever was done meanwhile to the names on the way.
    if (::renameat(token_dir_, "part", dir_, leaf_.c_str()) != 0) return refuse(errno);
    done_ = true;
    tidy();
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
    options.caller = "tarn scp";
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
    auto token = scp_new_token();
    if (!token) co_return fail(token.error());
    ScpPart part{asked, scp_part_leaf(name), *token, ""};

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
        std::string command =
            i == 0 ? scp_first_chunk_command(asked, name, *token, b64) : scp_chunk_command(part, off, b64);
        auto ran = co_await scp_upload_run(*picked, target, std::move(command));
        if (!ran) co_return fail(ran.error());
        if (ran->exit_code == 0 && i == 0) {
            if (auto answered = scp_first_chunk_answer(ran->captured_stdout.value_or(""), asked, name, *token)) {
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
        const std::string line = fmt::format("{} bytes → {}  (sha256 {} verified)\n", bytes->size(), shown, sha.substr(0, 12));
        co_return plat::write_command_output(line, kScpDoneAnyway);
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
        if (auto shown = plat::write_command_output(scp_help_text()); !shown) co_return fail(shown.error());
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
