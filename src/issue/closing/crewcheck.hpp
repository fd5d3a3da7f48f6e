// The loop pass's crew-child check of one session: a crew feature child whose work is finished
// (idle, every delegated issue closed, clean, landed, no area, gating nowhere) or whose worktree is
// gone is archived, with a log line saying why; every doubt keeps it. A child whose worktree exists
// is examined at most once per 300 s. Runs on the daemon's pass; the reads go to the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "session/manager.hpp"

namespace tarn::issue {

// What the child's backlog says: never delegated, open issues (a count), all closed, or an error.
struct BacklogStanding {
    enum class Kind : uint8_t { NeverDelegated, Open, AllClosed, Error };
    Kind kind = Kind::Error;
    uint64_t open = 0;
    std::string error;
};
// The crew issues ever delegated to `child` in the root's backlog (archived ones included).
BacklogStanding crew_backlog_issues(const std::filesystem::path& root, std::string_view child);

struct CrewCheckDeps {
    std::function<uint64_t()> now_ms;
    // Archives the session here; whether it was known.
    std::function<asio::awaitable<bool>(session::ManagerHandle, std::string)> archive;
};
asio::awaitable<void> crew_child_check(session::ManagerHandle m, std::string session_id, CrewCheckDeps deps);

}  // namespace tarn::issue
