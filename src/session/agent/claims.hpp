// Agent claims: for every agent process this daemon starts, a file that outlives the daemon saying
// which process runs which session, when it started, what program it is and which daemon started
// it, so a later daemon can tell its own agent from a recycled pid or an orphan. Also the process
// probes the check uses. Thread-safe (files are written atomically; no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

struct Claim {
    std::string sid;
    uint32_t pid = 0;
    std::string started_at;  // as `ps -o lstart=` prints it; compared only for equality
    std::string argv0;       // the executable's name; empty when unknown
    uint32_t daemon_pid = 0;
    std::string directory;
    uint64_t at_ms = 0;
};

std::filesystem::path agent_claims_dir(const std::filesystem::path& state_dir);
// `<claims dir>/<id>.json`; nothing for an empty id or one holding "/", "\" or "..".
std::optional<std::filesystem::path> claim_path(const std::filesystem::path& state_dir, std::string_view session_id);

Json claim_json(const Claim& c);
std::optional<Claim> claim_parse(std::string_view text);
// The claim of the session; nothing when missing, unreadable, not a claim or for another sid.
std::optional<Claim> claim_read(const std::filesystem::path& state_dir, const std::string& session_id);
// Deletes the claim; a missing file is fine, another failure is logged.
void claim_remove(const std::filesystem::path& state_dir, const std::string& session_id);
inline void agent_claim_clear(const std::filesystem::path& state_dir, const std::string& session_id) {
    claim_remove(state_dir, session_id);
}

// `ps -o lstart= -p <pid>` in UTC and the C locale, trimmed; nothing when it cannot run, fails or
// prints only blanks.
asio::awaitable<std::optional<std::string>> process_start_time(uint32_t pid);
// The same, asked from a thread that may block (an offline command).
std::optional<std::string> process_start_time_blocking(uint32_t pid);
// The start time to hold against a claim's `recorded` one: as above, or, where that differs, as
// this process's own time zone prints it when that form is the one recorded (a claim written
// before the start time was asked in UTC).
asio::awaitable<std::optional<std::string>> process_start_time_as_recorded(uint32_t pid, std::string recorded);
std::optional<std::string> process_start_time_as_recorded_blocking(uint32_t pid, const std::string& recorded);
// The file name of the process's executable (a replaced file's " (deleted)" mark removed).
std::optional<std::string> process_exe_name(int64_t pid);
// `ps -o ppid= -p <pid>`; 0 when it fails or prints no number.
asio::awaitable<uint32_t> parent_pid(uint32_t pid);

// Records the started agent: clears `agentExitedAt` in the state document, puts the pid in the
// manager's pid table and writes the claim file. Every failure is logged, never returned.
asio::awaitable<void> agent_claim_write(ManagerHandle m, std::string session_id, std::string directory,
                                        std::optional<uint32_t> pid);

}  // namespace tarn::session
