// The `tarn session` verbs that change or watch one session's lifecycle: `archive <id>`, `resume`,
// `restart`, `hibernate`, `abort`, `unlock`, `wait` and `delete`. Each finds the machine hosting the
// session (by its full id) and asks it through `sessionRPC`, or `sessionsActivity` for `wait`; a
// machine that refuses is the verb's error and nothing is reported as done. `delete` unlists a
// registry entry only when every machine answered and none hosts the session, so a live session
// on a machine that is merely silent is never unlisted. Thread-safe: no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/sessionlist.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::client {

// The polling of `wait_until_idle`; tests shorten it.
struct IdlePoll {
    std::chrono::milliseconds first{400};
    std::chrono::milliseconds cap{2000};
};

// Polls the machine's `sessionsActivity` until the session is idle or `limit_s` whole seconds have
// passed: "idle", or the last activity word seen. An error when a poll fails or the machine does
// not host the session.
boost::asio::awaitable<Result<std::string>> wait_until_idle(Credentials creds, std::string workspace,
                                                            std::string machine, std::string session_id,
                                                            uint64_t limit_s, IdlePoll poll = {});

// The shared body of `archive <id>`, `resume`, `restart` and `hibernate`: `verb` is the canonical
// word the messages use, `method` the session method asked.
boost::asio::awaitable<Result<void>> session_lifecycle_call(const SessionWords& w, std::string_view verb,
                                                            std::string_view method);

// `archive`: the bulk forms (`--all`, `--orphaned`) go to the sweeps, the single form is here.
boost::asio::awaitable<Result<void>> session_archive_verb(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_resume(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_restart(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_hibernate(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_abort(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_unlock(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_wait(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_delete(const SessionWords& w);

}  // namespace tarn::client
