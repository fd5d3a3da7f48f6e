// Who stands behind a sandbox's model route, as every process of one tarn home sees it: the daemon's
// starts, `tarn sandbox doctor`, and the sweeps of the daemon and of `tarn sandbox reap`.
//
// A start (or the doctor) holds its session's route from before its relay is touched until its
// agent is gone: a shared flock on `<state>/sandbox-routes/<session>.hold`. A sweep judges and
// removes a relay only under the exclusive lock of the same file, taken without waiting, so it
// never removes the relay of a start in flight, however long that start's clone takes, and a start
// that comes while a sweep decides waits for it and then makes its relay afresh. The kernel drops
// a lock with its holder, so a holder killed with -9 holds nothing. The file goes with its last
// user (a hold that finds itself alone, or a sweep once it decided); an opener that raced that
// removal is turned away by the file's name and takes the new one.
//
// A sidecar is set up and retired under an exclusive flock of `<state>/sandbox-routes/<sidecar>.lock`
// as well, so a retirement in another process cannot remove the sidecar a start has just kept for
// the relay it is about to start; that file goes with its holder too, and a sweep removes any file
// of the folder that no one holds.
//
// Thread-safe; the file work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// A removable lock of the routes folder (a hold's shared one, a sidecar's exclusive one), let go
// off the runtime's threads: its file is removed when no other holder is left, so none piles up.
class SandboxRoutesLock {
public:
    SandboxRoutesLock(std::filesystem::path path, plat::SharedFileLock lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    SandboxRoutesLock(SandboxRoutesLock&&) noexcept = default;
    SandboxRoutesLock& operator=(SandboxRoutesLock&&) = delete;
    SandboxRoutesLock(const SandboxRoutesLock&) = delete;
    ~SandboxRoutesLock();
    // Lets the lock go at once, as the destructor does later: for a holder whose next taker may
    // come straight after it (one of its own process, which waits for nothing).
    asio::awaitable<void> release();

private:
    std::filesystem::path path_;
    plat::SharedFileLock lock_;
};

// A session whose start or agent is live: its relay is never swept, even before its container
// exists (the relay is started first). Held by a launch for its whole life.
class SandboxRouteHold {
public:
    // Waits while a sweep is deciding on the session's relay (two minutes at most). The error when
    // the hold's file cannot be made, or the sweep kept it past that.
    static asio::awaitable<Result<SandboxRouteHold>> take(std::string session_id);

private:
    explicit SandboxRouteHold(SandboxRoutesLock lock) : lock_(std::move(lock)) {}
    SandboxRoutesLock lock_;
};

// A sweep's claim on a session's relay, held while the sweep judges and removes it.
class SandboxRouteClaim {
public:
    SandboxRouteClaim() = default;
    SandboxRouteClaim(std::filesystem::path path, plat::SharedFileLock lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    // Lets the claim go, removing the hold's file: no start held it while the claim was had, and
    // one that opened it meanwhile takes a new one. A claim dropped without this keeps the file.
    asio::awaitable<void> release();

private:
    std::filesystem::path path_;
    plat::SharedFileLock lock_;
};

// The claim, or nothing when a start or agent of any process holds the session's route, or its
// hold cannot be read (nothing is judged on what cannot be seen). A name no start can hold (not one
// plain file name) is claimed without a file.
asio::awaitable<std::optional<SandboxRouteClaim>> sandbox_route_claim(std::string session_id);

// The exclusive lock of a sidecar's set-up across processes, waited for (ten minutes at most: a
// set-up may be pulling the sidecar's image). Taken inside the process's own lock of it.
asio::awaitable<Result<SandboxRoutesLock>> sandbox_sidecar_lock(std::string sidecar);
// The same lock for a retirement, taken without waiting: a sidecar another process is setting up
// or retiring is in use or going, and stays for the next sweep. Nothing when it is not had.
asio::awaitable<std::optional<SandboxRoutesLock>> sandbox_sidecar_try_lock(std::string sidecar);

// Removes every hold and sidecar lock file of the routes folder that no one holds: those a holder
// killed with -9 or stopped at shutdown left, whose relay or sidecar may have gone some other way.
asio::awaitable<void> sandbox_routes_files_sweep();

// `<state>/sandbox-routes`.
std::filesystem::path sandbox_routes_dir();

}  // namespace tarn::hosting
