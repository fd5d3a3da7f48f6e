// The two advisory files that keep closes of one project from doubling their work: the verify
// slot (one heavy verify command per repository) and the close lock (one close per issue), plus
// the texts a close prints about a verify command's cost and the refusals for a box under
// pressure (those take the pressure reading as its level name and one-line summary; nothing here
// reads the machine).
//
// Taking a file is atomic: the content is written to a private temporary and link()ed into place,
// so of two takers exactly one wins and no reader sees the file empty. A holder that is gone (its
// process does not exist, or the pid now names a process started after the file was written) is
// taken over by moving its file aside, checking that the moved file is still the one judged dead,
// and taking the name again; a file that turns out to be a live holder's is put back. Releasing
// removes the file only while it still holds this process's content.
// Blocking (file system only); thread-safe apart from two threads of one process taking the same
// file, which both read as the same holder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/proctable.hpp"

namespace tarn::issue {

std::filesystem::path verify_slot_path(const std::filesystem::path& root);
std::filesystem::path close_lock_path(const std::filesystem::path& root, std::string_view id);

// A taken lock: its path and the exact content this process wrote. `took_over` holds the pid of a
// gone holder whose file was replaced (the caller prints the taking-over line).
struct HeldLock {
    std::filesystem::path path;
    std::string content;
    std::optional<int64_t> took_over;
};
// Either the lock, or the refusal text.
using LockOutcome = std::variant<HeldLock, std::string>;

// Whether the process that wrote a lock at `written_unix_s` can still be holding it: it exists,
// and it did not start after the file was written (a reused pid). 0 or below is never alive.
bool lock_holder_alive(int64_t pid, std::optional<int64_t> written_unix_s);

LockOutcome issue_close_lock(const std::filesystem::path& root, std::string_view id);
LockOutcome verify_run_lock(const std::filesystem::path& root, std::string_view id, std::string_view command);
// Removes the file only when it still holds `lock.content`.
void lock_release(const HeldLock& lock);
// Adds to the verify slot the leader of the suite now running (its pid and start time), so a
// close that takes over the slot of a killed one first ends that suite's whole group.
void verify_slot_record_suite(HeldLock& slot, const plat::ProcessIdentity& leader);

// The lines printed when a gone holder's file was taken over.
std::string close_lock_takeover_line(std::string_view id, int64_t pid);
std::string verify_slot_takeover_line(std::string_view id, int64_t pid);

// The first program a command names, by the last path component of its word, that is not a shell
// word or a read-only tool; nothing when every program it runs is one of those (provably cheap).
// Programs are the first word of each simple command (after `;`, `&`, `|`, `(` and the shell's
// own `if`/`then`/`do`/… words), `NAME=value` assignments skipped.
std::optional<std::string> verify_cmd_program(std::string_view command);

std::string verify_cost_note(const std::optional<std::string>& program);
std::string verify_run_announce(std::string_view id, const std::optional<std::string>& program,
                                std::string_view command, bool evidence_given);
// `level`: the pressure level's name ("UNKNOWN", "CLEAR", "TIGHT", "SATURATED").
std::optional<std::string> pressure_refusal(std::string_view id, std::string_view command,
                                            const std::optional<std::string>& program, std::string_view level,
                                            std::string_view summary, const std::optional<std::string>& revision);
std::optional<std::string> pressure_unread_warning(std::string_view id, const std::optional<std::string>& program,
                                                   std::string_view summary);
std::optional<std::string> cold_relocation_refusal(std::string_view id, const std::optional<std::string>& program,
                                                   std::string_view level, bool tree_cold,
                                                   std::string_view tree_cost_note,
                                                   const std::filesystem::path& tree);

}  // namespace tarn::issue
