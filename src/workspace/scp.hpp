// `tarn scp`: one file copied between this computer and a workspace host with nothing on the host
// but its exec engine and a POSIX shell. Bytes travel as base64 in command text (upload) or in a
// command's captured output (download), and no copy is reported, or put under its final name,
// unless the receiving side computed the sender's SHA-256. The upload half, `scp_command`, is also
// how `tarn fleet` places a file on a host. No state between calls; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

// One copy moves at most this many bytes, either way; a file of exactly this size is allowed.
inline constexpr uint64_t kScpCopyLimit = 33554432;
// The bytes of one upload command; its base64 stays far below the host's argument limit.
inline constexpr size_t kScpChunkBytes = 65536;

inline constexpr std::string_view kScpUsage = "usage: tarn scp [flags] <src> <dst>    (exactly one side is host:path)";

// The words of `tarn scp`, read left to right; a value flag that is the last word is positional.
struct ScpWords {
    std::optional<std::string> workspace;
    std::optional<std::string> session;
    bool force = false, recursive = false, help = false;
    std::vector<std::string> positional;
};
ScpWords scp_words_scan(const std::vector<std::string>& words);

std::string scp_help_text();

// The shell function `__tarn_sha256` (and its blank), which digests its standard input with
// whichever of sha256sum, shasum or openssl the host has; the same text is in `$__tarn_sum`.
extern const std::string_view kScpSha256Def;

// The script that prints the remote file's digest on one line and then the file in base64, or exits
// 66 (no such file) or 65 (over the limit) with a line on standard error. The path reaches the
// shell only single-quoted: the messages print it through printf's %s, so no quote, backquote or
// `$(` in it can end a string or run anything.
std::string scp_download_script(std::string_view remote_path);

// An upload's part file on the host, as its first chunk answered. It lies in a part folder beside
// the target, made new by this upload and open to no other account, in a folder named by the
// upload's own token: `<folder>/<part_leaf>/<token>/part`. `id` says how later commands reach it:
// "sh" where no other account can change the way to the folder, the folder or the file replaced
// (the shell's redirections then write, by name); else "<folder dev:inode>:<part folder dev:inode>",
// which perl's writer checks at every command after walking to the folder again without following
// a link another account could swap.
struct ScpPart {
    std::string final_path;  // the path settled on: as sent, or a file under its name in the folder sent
    std::string part_leaf;   // the part folder's name beside it
    std::string token;       // this upload's own
    std::string id;
};
// The part folder's name beside a file named `leaf`: `<leaf>.tarn-part`, or where that would pass
// the 255 bytes a name may have, 32 hexadecimal digits of the leaf's digest and ".tarn-part".
std::string scp_part_leaf(std::string_view leaf);
// 32 hexadecimal digits from the system's secure source: one upload's own name on the host.
Result<std::string> scp_new_token();
// The first chunk of an upload to `final_path`: when that is an existing directory (or a link to
// one that this account or root owns in a folder no other account can change) the file lands
// inside it as `name`. Walks to the folder (making the folders missing), chooses the road, clears a
// leftover of this account's own at the part folder's name, makes the part folder and writes the
// chunk; prints the identity and the path settled on, on two lines. Refused, saying why, where a
// link another account could swap lies on the way, or where other accounts can change the folder
// and the host has no perl.
std::string scp_first_chunk_command(std::string_view final_path, std::string_view name, std::string_view token,
                                    std::string_view chunk_b64);
// The first chunk's answer, when it is one to the command sent.
std::optional<ScpPart> scp_first_chunk_answer(std::string_view out, std::string_view final_path, std::string_view name,
                                              std::string_view token);
// A later chunk, written at offset `at`: appended only to this upload's own part file (and, on
// perl's road, only while it holds `at` bytes). "another upload to {path} took its part file" when
// another upload to the path cleared it.
std::string scp_chunk_command(const ScpPart& part, uint64_t at, std::string_view chunk_b64);
// Moves the part file over the final path only when it is still this upload's, of `size` bytes,
// whose digest on the host is `sha_hex`, and the final path is no directory; it takes the mode (and
// as root the owner) of a regular file it replaces. Exits 65 on a mismatch, 1 otherwise (and
// removes the part file when it is still this upload's).
std::string scp_final_command(const ScpPart& part, uint64_t size, std::string_view sha_hex);
// Removes this upload's part file and its folders after a failed chunk.
std::string scp_cleanup_command(const ScpPart& part);

// A remote path as handed to the host's tools: "./" before one that begins with '-'.
std::string scp_remote_operand(std::string_view path);
// Where an upload lands: the local file's name in the host's working directory for an empty remote
// path, appended to a remote path ending in "/", else the remote path itself (as a remote operand).
std::string scp_upload_target(std::string_view local, std::string_view remote_path);
// The last element of a path, or "download"/"upload" (`fallback`) when it has none ("/", "..").
std::string scp_path_leaf(std::string_view path, std::string_view fallback);
// Where a download lands: the local word, with the remote leaf appended when the word is an
// existing directory or ends in "/".
std::filesystem::path scp_download_target(std::string_view local, std::string_view remote_path);

// A download script's output taken piece by piece as it arrives: the digest line, then the base64
// after it (white space ignored) decoded and handed to `sink` a block at a time, so the file never
// sits in memory whole. `finish` checks, in this order, the digest line, the base64 and the digest
// of what was decoded; `label` is "host:path" for the mismatch message. A sink that returns false
// stops the decoding (its owner reports why). Not thread-safe.
class ScpDownloadDecoder {
public:
    using Sink = std::function<bool(std::string_view)>;
    explicit ScpDownloadDecoder(Sink sink);
    ~ScpDownloadDecoder();
    void feed(std::string_view text);
    // The agreed digest (64 lower-case hexadecimal digits), or the failure.
    Result<std::string> finish(std::string_view label);
    bool stopped() const { return stopped_; }

private:
    void decode(bool last);

    Sink sink_;
    std::string head_;           // the first line, until its line break
    bool have_line_ = false;
    std::string expected_;       // the digest the host sent, when its line was one
    std::string pending_;        // base64 not decoded yet
    bool padded_ = false;        // a group with '=' was decoded: nothing may follow it
    bool invalid_ = false;
    bool stopped_ = false;
    std::unique_ptr<Sha256Stream> hash_;
    Bytes block_;
};

// The bytes of a whole download script's output, checked as ScpDownloadDecoder checks them.
Result<std::string> scp_download_verify(std::string_view output, std::string_view label);

// A file written as "<target>.tarn-part/<token>/part" (or under the short part name) and moved
// over the target at `commit`, so a full disk or a kill leaves the old file or the whole new one,
// never a torn one. The folder of the target is opened once and every later step goes through that
// handle and the handles of the part folder (0700, of this account) and the token's folder: where
// another account can change the target's folder, it may rename or replace the part folder's name,
// but it can neither read the bytes nor hand this writer a file of its own to move into place. A
// part folder of ours left by a killed copy is reused and emptied of what a copy leaves; anything
// else at its name is refused. The part file gets the replaced file's permission bits (else 0666
// less the umask); it is removed on any failure and when the writer ends uncommitted. Every error
// names the target. Not thread-safe.
class ScpPartFile {
public:
    static Result<std::unique_ptr<ScpPartFile>> open(const std::filesystem::path& target);
    ~ScpPartFile();
    Result<void> write(std::string_view bytes);
    Result<void> commit();

private:
    ScpPartFile(std::filesystem::path target, std::string leaf, std::string part_leaf, std::string token, int dir,
                int part_dir, int token_dir, int fd);
    Result<void> refuse(int err);
    void tidy();

    std::filesystem::path target_;
    std::string leaf_;
    std::string part_leaf_;
    std::string token_;
    int dir_ = -1;
    int part_dir_ = -1;
    int token_dir_ = -1;
    int fd_ = -1;
    bool done_ = false;
};

// Writes `bytes` to `target` whole through an ScpPartFile.
Result<void> scp_write_replacing(const std::filesystem::path& target, std::string_view bytes);

// The local file whole: "cannot read {local}: {error}", or the limit message before more than one
// byte past the limit is read.
Result<std::string> scp_read_local(const std::string& local);

// Uploads `local` to `remote_path` on `host`; prints the success line.
boost::asio::awaitable<Result<void>> scp_command(std::optional<std::string> workspace, std::optional<std::string> session,
                                                 bool force, std::string local, std::string host,
                                                 std::string remote_path);

// The whole command; a download's non-zero host status (66, 65) is the exit status.
boost::asio::awaitable<Result<uint32_t>> scp_cli_command(std::vector<std::string> words);

}  // namespace tarn::workspace
