// The session PATH binary: a verified copy of this program at `<home>/bin/tarn`, the directory every
// session, `exec` and managed process finds first on its PATH. A candidate is copied there only
// once it proved to be a real build of tarn (it exists, is no symbolic link, lies under no
// directory the system clears, and answers `--version` with "tarn <version> (<commit>)"); a
// refused candidate never touches the installed copy, and the installed copy is then checked so a
// loud line says whether sessions still have a working command. Beside the copy,
// `tarn.installed-from` records where its bytes came from.
//
// The copy reaches its name by a rename from `tarn.install-<pid>.tmp`, so the name holds the old or
// the new binary, never half of one. Installs of one copy within one process run one at a time (the
// daemon installs for concurrent machine calls, and two renames could otherwise cross): a call that
// finds one under way waits for it, holding no lock, and then decides on what it left; a lock is
// held only to decide and to publish, never across a probe or the copy. Between processes the
// temporaries differ by pid and meet only at the rename. Temporaries of processes that are gone (a
// killed install) are removed by the next install.
//
// Thread-safe. Every install blocks while it probes (up to 10 s a probe) and copies, or waits for
// the one under way: call it where blocking is acceptable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn {

// What a binary says it is: "tarn <version> (<commit>)".
struct Build {
    std::string version;
    std::string commit;
    std::string display() const;  // "tarn 1.24.0 (3f9c2ab)"
};

// Why a candidate was not installed; `message` is the text the user reads.
struct InstallRefusal {
    enum class Kind { Missing, Symlink, UnderTemp, NotRunnable, NoVersion, CopyFailed } kind;
    std::string message;
};

using ProbeVerdict = std::variant<Build, InstallRefusal>;

// A `--version` line parsed: the first word `tarn`, the version the first later word whose first
// two '.'-separated parts are runs of digits, the commit the inside of the
// first later word of the form "(letters or digits)". Nothing when either is missing.
std::optional<Build> parse_build_line(std::string_view line);

// Runs `<path> --version` (standard input empty, output captured, its process group killed after
// `limit`) and judges the answer.
ProbeVerdict probe_binary(const std::filesystem::path& path,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// The file's size and modification time (ns since 1970), taken without following a link at the
// path; nothing for a directory, a link or a missing entry.
struct Fingerprint {
    uint64_t len = 0;
    uint64_t mtime_ns = 0;
    bool operator==(const Fingerprint&) const = default;
};
std::optional<Fingerprint> binary_fingerprint(const std::filesystem::path& path);

struct InstallRecord {
    std::string source;
    uint64_t len = 0;
    uint64_t mtime_ns = 0;
    std::string build;
};
std::filesystem::path install_record_path(const std::filesystem::path& dest);
// Nothing when the record is missing, unreadable, or lacks (or cannot parse) one of its four values.
std::optional<InstallRecord> read_install_record(const std::filesystem::path& dest);
std::string install_record_text(const InstallRecord& r);

// Equal component by component, or after each one's parent directory is made canonical (a parent
// that cannot be is kept as given).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The directories the system clears: TMPDIR (else /tmp), /tmp, /private/tmp, /var/tmp,
// /private/var/tmp, /var/folders, /private/var/folders, /dev/shm, /run; roots of fewer than two
// components are dropped.
std::vector<std::filesystem::path> install_temp_roots();

// Installs `candidate` as `<home>/bin/tarn` (always with `force`; without it only when the record
// does not match the candidate) and sweeps the links out of `<home>/bin`. Returns `<home>/bin` when
// it ends up holding a usable `tarn`, else nothing. Refusals are reported on standard error with
// the "[tarnkit:bin]" prefix.
std::optional<std::filesystem::path> install_path_binary(const std::filesystem::path& home,
                                                         const std::filesystem::path& candidate,
                                                         const std::vector<std::filesystem::path>& temp_roots,
                                                         bool force);

// This program's own path: /proc/self/exe, and when the file was replaced under it ("… (deleted)")
// the path it was started from, which now holds the replacement. Nothing when it cannot be read.
std::optional<std::filesystem::path> running_program_path();

// The binary `tarn-boot.sh` (in `home`) boots: its first `TARN_BOOT_EXE=` line, single-quoted with
// '\'' for a quote; nothing when unreadable, unquoted, empty or not an existing regular file.
std::optional<std::filesystem::path> boot_script_binary(const std::filesystem::path& home);

// Installs this program without force for the state directory; `<home>/bin` or nothing.
std::optional<std::filesystem::path> ensure_session_path_binary();

// Ends this process's installs for good: one under way finishes first, and every later call of
// `install_path_binary` answers nothing and writes nothing. For a run about to remove its state
// directory, where a child started late would otherwise create `<home>/bin` again and copy the
// program into it.
void session_path_installs_end();

// Called by an install after the copy is whole in its temporary and before the rename, with the
// state directory: the daemon points it at its crash points for tests. Set once at start-up.
void bininstall_copied_hook_set(std::function<void(const std::filesystem::path& home)> hook);

}  // namespace tarn
