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
// the relay it is about to start.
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

// A session whose start or agent is live: its relay is never swept, even before its container
// exists (the relay is started first). Held by a launch for its whole life.
class SandboxRouteHold {
public:
    // Waits while a sweep is deciding on the session's relay (two minutes at most). The error when
    // the hold's file cannot be made, or the sweep kept it past that.
    static asio::awaitable<Result<SandboxRouteHold>> take(std::string session_id);

    SandboxRouteHold(SandboxRouteHold&&) noexcept = default;
    SandboxRouteHold& operator=(SandboxRouteHold&&) = delete;
    SandboxRouteHold(const SandboxRouteHold&) = delete;
    ~SandboxRouteHold();

private:
    SandboxRouteHold(std::filesystem::path path, plat::SharedFileLock lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    plat::SharedFileLock lock_;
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

// The exclusive lock of a sidecar's set-up or retirement across processes, waited for (ten minutes
// at most: a set-up may be pulling the sidecar's image). Taken inside the process's own lock of it.
asio::awaitable<Result<plat::SharedFileLock>> sandbox_sidecar_lock(std::string sidecar);

// `<state>/sandbox-routes`.
std::filesystem::path sandbox_routes_dir();

}  // namespace tarn::hosting
