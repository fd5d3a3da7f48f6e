// The agent runtimes this program can run and install (`claude`, `codex`, `pi`) and what every
// runtime operation shares: the catalogue, the machine's runtime selection and the record of the
// last install attempt of each runtime, the PATH look-up and widening, output excerpts and
// version reading. Pure functions apart from the two files and the kept PATH; thread-safe.
//
// The status file is shared by `tarn install` and the daemon's install tasks, which run in
// different processes: each write locks it, replaces one member and renames the whole file into
// place, so two writers never drop each other's members and a cut write never empties it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace tarn::skills {

// How a vendor's latest-release document is read: its whole body names the release, or it is an
// npm registry document whose `version` names it (the npm registry's address is npm's own
// configuration, so such a row keeps only the path).
enum class LatestKind { plain_text, npm_registry };

struct Harness {
    LatestKind latest_kind;
    std::string_view latest_path;
    std::string_view id;
    std::string_view executable;
    std::string_view version_arg;
    std::string_view min_version;
    bool needs_node;
    bool retry_into_user_prefix;
};

inline constexpr unsigned kMinNodeMajor = 20;

std::span<const Harness> harnesses();
// The row whose id equals `id` byte for byte (no case folding, no trimming), or none.
const Harness* harness_by_id(std::string_view id);
// The ids in table order joined by ", ".
std::string harness_ids_text();

// The vendors' addresses: https on the vendors' hosts, or with their scheme and host replaced by
// TARN_VENDOR_BASE (a stand-in's "http://127.0.0.1:port").
std::string vendor_url(std::string_view https_base, std::string_view path);
// The claude installer script's address.
std::string claude_installer_url();
// Where the row's latest-release document lives: the vendor's download host for plain text, the
// given npm registry (npm's own `registry` setting, its trailing "/" ignored) for an npm document.
std::string harness_latest_url(const Harness& h, std::string_view npm_registry);

// The command line that installs or updates the runtime, run through the shell. The claude
// installer is downloaded whole to a file before it runs, never piped: a cut download must not run
// half a script.
std::string harness_install_line(const Harness& h);

// `agent-harnesses.json`: the ids in file order, string elements only; empty when the file is
// missing, unreadable or has no `ids` array.
std::vector<std::string> harness_selection_read(const std::filesystem::path& state_dir);

std::filesystem::path harness_status_path(const std::filesystem::path& state_dir);
// The status file as an object; empty when missing, unreadable, not JSON or not an object.
Json harness_status_read(const std::filesystem::path& state_dir);
// Sets one member and rewrites the file under its lock; a failure is reported on standard error
// ("[tarnkit:harness] could not record …") and changes nothing for the caller.
void harness_status_write(const std::filesystem::path& state_dir, std::string_view id, const Json& entry);
// The member as callers show it: an "installing" member 30 minutes old or more (or without a
// usable `at`) is an interrupted attempt, shown as "failed".
Json harness_status_view(const Json& entry, uint64_t now_ms);
inline constexpr uint64_t kInstallingStaleMs = 1'800'000;
extern const std::string_view kInterruptedDetail;

// The runtimes named (table order, each once) and the other names (given order, each once).
std::pair<std::vector<const Harness*>, std::vector<std::string>> split_install_names(
    const std::vector<std::string>& names);

// The directories of a colon-separated PATH, empty entries dropped: an empty entry would mean the
// working directory, and a program planted there must never be taken for a runtime.
std::vector<std::string> path_entries(std::string_view path);
// `name` on `path`: the first regular file with an execute bit; nothing on an unset PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name, const std::optional<std::string>& path);
// find_on_path on the PATH this process's children get.
std::optional<std::filesystem::path> harness_find_on_path(std::string_view name);

// Widens the PATH children get with the per-user install directories under HOME that exist and are
// not on it yet (and /opt/homebrew/bin, /usr/local/bin), appended in order; says so on standard
// error. Returns what it added.
std::vector<std::string> agent_spawn_path();

// The error stream (else the output) trimmed, line feeds shown as " ⏎ ", at most the last 400
// characters behind "…".
std::string output_excerpt(std::string_view out, std::string_view err);
// The first word (stripped of outer punctuation) that starts with a digit and holds a ".".
std::optional<std::string> version_token(std::string_view text);
// The major of a `node -v` answer ("v20.11.1" → 20).
std::optional<unsigned> node_major(std::string_view text);
// -1, 0 or 1. Leading "v"s and build metadata ignored; a pre-release is below its release.
int version_compare(std::string_view a, std::string_view b);

// Why a runtime cannot be installed with this computer's node, or nothing.
std::optional<std::string> node_requirement_note(const Harness& h, std::optional<unsigned> node_major);

}  // namespace tarn::skills
