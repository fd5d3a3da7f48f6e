/*
 * Holds the process-wide sandbox runtime and lets an archive or delete tell sandboxed starts of
 * the same session to give up. SandboxStartWatch and SandboxStartsEnded each enter themselves in
 * one table and look into the other under the same mutex, so the start learns the reason whichever
 * of the two comes first. Without a runtime that can launch, sandboxed starts are refused.
 */
#include "session/sandboxhook/slot.hpp"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/slot.hpp"
#include "session/agent/exitreport.hpp"

namespace tarn::session {

namespace {
Slot<std::shared_ptr<SandboxRuntime>> g_runtime;
// The marks of the starts in flight and the archives and deletes under way, by session; held only
// for one insert, removal or marking.
std::mutex g_starts_mu;
std::unordered_multimap<std::string, std::shared_ptr<SandboxStartWatch::Mark>> g_starts;
std::unordered_multimap<std::string, std::string> g_ending;

// Removes one entry of `key` holding `value`; the caller holds g_starts_mu.
template <class Map, class Value>
void starts_erase_one(Map& map, const std::string& key, const Value& value) {
    // Only one entry goes: two deletes of a session with the same reason hold two equal entries,
    // and the first to finish must leave the other's.
    auto [from, to] = map.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (it->second == value) {
            map.erase(it);
            return;
        }
}
}  // namespace

// Shared by the table and the watch. Its own mutex lets ended() be polled without taking the
// global one.
struct SandboxStartWatch::Mark {
    std::mutex mu;
    std::optional<std::string> why;
};

SandboxStartWatch::SandboxStartWatch(std::string session_id)
    : session_id_(std::move(session_id)), mark_(std::make_shared<Mark>()) {
    std::lock_guard lock(g_starts_mu);
    // An archive or delete already under way ends this start at birth. The mark is not in the
    // table yet, so its mutex is not needed.
    if (auto ending = g_ending.find(session_id_); ending != g_ending.end()) mark_->why = ending->second;
    g_starts.emplace(session_id_, mark_);
}

SandboxStartWatch::~SandboxStartWatch() {
    std::lock_guard lock(g_starts_mu);
    starts_erase_one(g_starts, session_id_, mark_);
}

// The session's own reason is given before the general one of the daemon stopping.
std::optional<std::string> SandboxStartWatch::ended() const {
    {
        std::lock_guard lock(mark_->mu);
        if (mark_->why) return mark_->why;
    }
    if (agent_runtime_stopping()) return std::string("the daemon is stopping");
    return std::nullopt;
}

SandboxStartsEnded::SandboxStartsEnded(std::string session_id, std::string why)
    : session_id_(std::move(session_id)), why_(std::move(why)) {
    std::lock_guard lock(g_starts_mu);
    g_ending.emplace(session_id_, why_);
    auto [from, to] = g_starts.equal_range(session_id_);
    for (auto it = from; it != to; ++it) {
        // Lock order is g_starts_mu, then a mark's mutex; ended() releases the mark's before it
        // goes on. The first reason set is kept.
        std::lock_guard one(it->second->mu);
        if (!it->second->why) it->second->why = why_;
    }
}

// Marks already set stay set, so a start that was told to end does not revive; only later starts
// are unaffected.
SandboxStartsEnded::~SandboxStartsEnded() {
    std::lock_guard lock(g_starts_mu);
    starts_erase_one(g_ending, session_id_, why_);
}

std::string sandbox_launch_missing(const std::string& session_id) {
    return fmt::format(
        "session {}: sandbox unavailable: this process has no container runtime wired in. The session was NOT "
        "started: a session configured to run sandboxed is never started unsandboxed.",
        session_id);
}

std::optional<std::string> SandboxRuntime::memory_cap(const std::optional<Json>&) { return std::nullopt; }

// A runtime without the launch (a test's) refuses every sandboxed start: a session configured to
// run sandboxed is never started unsandboxed.
asio::awaitable<Result<void>> SandboxRuntime::image_ready(std::string session_id, std::optional<Json>, bool) {
    co_return fail(sandbox_launch_missing(session_id));
}

asio::awaitable<Result<std::shared_ptr<SandboxLaunch>>> SandboxRuntime::launch(std::string session_id, std::string,
                                                                               std::filesystem::path,
                                                                               std::optional<Json>, bool) {
    co_return fail(sandbox_launch_missing(session_id));
}

void sandbox_runtime_set(std::shared_ptr<SandboxRuntime> runtime) { g_runtime.set(std::move(runtime)); }

std::shared_ptr<SandboxRuntime> sandbox_runtime() { return g_runtime.get(); }

asio::awaitable<bool> sandbox_container_remove_if_sandboxed(std::string session_id,
                                                            std::optional<Json> sandbox_value) {
    // The local copy keeps the runtime alive across the co_await even if another is set meanwhile.
    auto rt = sandbox_runtime();
    if (!rt || !rt->names_sandbox(sandbox_value)) co_return false;
    co_return co_await rt->remove_container(std::move(session_id));
}

}  // namespace tarn::session
