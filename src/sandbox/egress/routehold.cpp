#include "sandbox/egress/routehold.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "foundation/config.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// How often a waiter tries again: a sweep holds one session's file for a few engine calls.
constexpr auto kRouteHoldRetry = std::chrono::milliseconds(25);
constexpr auto kRouteHoldWait = std::chrono::minutes(2);
constexpr auto kSidecarLockWait = std::chrono::minutes(10);

// A name that is one plain file name in the routes folder, never one that climbs out or hides.
bool routehold_plain(std::string_view name) {
    return !name.empty() && name.size() <= 200 && !name.starts_with('.') &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

using LockTry = Result<std::optional<plat::SharedFileLock>>;

// One try at the lock of `file`, its folder made first.
LockTry routehold_try(const fs::path& file, plat::LockKind kind) {
    if (auto made = plat::create_missing_dirs(file.parent_path()); !made) return fail(made.error());
    return plat::try_lock_removable_file(file, kind);
}

// Tries until the lock is had or `within` has passed; nothing then.
asio::awaitable<LockTry> routehold_wait(fs::path file, plat::LockKind kind, std::chrono::steady_clock::duration within) {
    const auto until = std::chrono::steady_clock::now() + within;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto attempt = [&file, kind] { return routehold_try(file, kind); };
        LockTry got = co_await run_blocking(attempt);
        if (!got || *got || std::chrono::steady_clock::now() >= until) co_return got;
        pause.expires_after(kRouteHoldRetry);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

fs::path sandbox_routes_dir() { return home_dir() / "sandbox-routes"; }

asio::awaitable<Result<SandboxRouteHold>> SandboxRouteHold::take(std::string session_id) {
    if (!routehold_plain(session_id))
        co_return failf("`{}` is not a session id a sandbox route can be held for", session_id);
    fs::path file = sandbox_routes_dir() / (session_id + ".hold");
    LockTry got = co_await routehold_wait(file, plat::LockKind::shared, kRouteHoldWait);
    if (!got) co_return failf("could not hold the sandbox's model route: {}", got.error().message);
    if (!*got)
        co_return failf("a sweep of sandbox routes kept the lock of {} for over two minutes", file.string());
    co_return SandboxRouteHold(SandboxRoutesLock(std::move(file), std::move(**got)));
}

SandboxRoutesLock::~SandboxRoutesLock() {
    if (lock_.fd() < 0) return;
    // The file is removed when no other holder is left, off the runtime's threads. A job dropped at
    // shutdown only lets the lock go, leaving an empty file for the next sweep.
    auto lock = std::make_shared<plat::SharedFileLock>(std::move(lock_));
    std::function<void()> release = [lock, path = path_] { plat::release_removing_if_last(std::move(*lock), path); };
    if (runtime_is_set()) runtime().blocking().submit(std::move(release));
    else release();
}

asio::awaitable<void> SandboxRoutesLock::release() {
    if (lock_.fd() < 0) co_return;
    auto let_go = [this] { plat::release_removing_if_last(std::move(lock_), path_); };
    co_await run_blocking(let_go);
}

asio::awaitable<void> SandboxRouteClaim::release() {
    if (lock_.fd() < 0) co_return;
    auto remove = [this] {
        plat::remove_locked_file(lock_, path_);
        lock_ = plat::SharedFileLock();
    };
    co_await run_blocking(remove);
}

asio::awaitable<std::optional<SandboxRouteClaim>> sandbox_route_claim(std::string session_id) {
    // No start can hold such a name: nothing stands behind its relay.
    if (!routehold_plain(session_id)) co_return SandboxRouteClaim();
    fs::path file = sandbox_routes_dir() / (session_id + ".hold");
    auto attempt = [&file] { return routehold_try(file, plat::LockKind::exclusive); };
    LockTry got = co_await run_blocking(attempt);
    if (!got || !*got) co_return std::nullopt;
    co_return SandboxRouteClaim(std::move(file), std::move(**got));
}

asio::awaitable<Result<SandboxRoutesLock>> sandbox_sidecar_lock(std::string sidecar) {
    if (!routehold_plain(sidecar)) co_return failf("`{}` is not a sidecar name a lock can be taken for", sidecar);
    fs::path file = sandbox_routes_dir() / (sidecar + ".lock");
    LockTry got = co_await routehold_wait(file, plat::LockKind::exclusive, kSidecarLockWait);
    if (!got) co_return failf("could not lock the model-proxy sidecar {}: {}", sidecar, got.error().message);
    if (!*got)
        co_return failf("another tarn process has been setting up or retiring the model-proxy sidecar {} for over ten "
                        "minutes (its lock is {})",
                        sidecar, file.string());
    co_return SandboxRoutesLock(std::move(file), std::move(**got));
}

asio::awaitable<std::optional<SandboxRoutesLock>> sandbox_sidecar_try_lock(std::string sidecar) {
    if (!routehold_plain(sidecar)) co_return std::nullopt;
    fs::path file = sandbox_routes_dir() / (sidecar + ".lock");
    auto attempt = [&file] { return routehold_try(file, plat::LockKind::exclusive); };
    LockTry got = co_await run_blocking(attempt);
    if (!got || !*got) co_return std::nullopt;
    co_return SandboxRoutesLock(std::move(file), std::move(**got));
}

asio::awaitable<void> sandbox_routes_files_sweep() {
    auto sweep = [] {
        const fs::path dir = sandbox_routes_dir();
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (routehold_plain(name) && (name.ends_with(".hold") || name.ends_with(".lock"))) files.push_back(it->path());
        }
        // Each is taken exclusive without waiting, as a sweep's claim is: a file someone holds, or
        // one that is not a plain file of its own, stays.
        for (const fs::path& file : files) {
            auto got = plat::try_lock_removable_file(file, plat::LockKind::exclusive);
            if (got && *got) plat::remove_locked_file(**got, file);
        }
    };
    co_await run_blocking(sweep);
}

}  // namespace tarn::hosting
