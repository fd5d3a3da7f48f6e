// Dropping a letter into an agent session's inbox from parts of the daemon that are not the
// session runtime (the local API, the channel server, the control server). They reach the running
// session manager through the slot the daemon's shared state holds; the session runtime fills it
// when it starts. Also the text clipping those callers use to bound names and texts.
// Thread-safe: the slot's lock is held only to copy the reference, never across a send.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {
struct SessionManager;
}  // namespace tarn::session

namespace tarn::session {

namespace asio = boost::asio;

// The session manager's inbox send, implemented by the session runtime.
class InboxSender {
public:
    virtual ~InboxSender() = default;
    // Sends `boxed` (an object whose one member `message` holds the letter) to the session's
    // inbox; the session manager's answer, or its error (unknown session and the like).
    virtual asio::awaitable<Result<Json>> inbox_send_boxed(std::string session_id, Json boxed) = 0;
    // The session manager behind the sender, for work beyond the inbox; none when it is gone.
    virtual std::shared_ptr<SessionManager> manager_handle() const { return nullptr; }
};

// Empty, or a shared reference to the running session manager.
class SessionManagerSlot {
public:
    void set(std::shared_ptr<InboxSender> manager);
    void clear();
    std::shared_ptr<InboxSender> get() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<InboxSender> manager_;
};

// The sender the daemon installs at start: the session manager's mailbox store and delivery.
std::shared_ptr<InboxSender> session_inbox_sender(std::shared_ptr<session::SessionManager> manager);

// Hands `letter` to the registered session manager for the session's inbox and returns its answer
// or its error unchanged; "no session manager registered for inbox delivery" while the slot is
// empty.
asio::awaitable<Result<Json>> daemon_deliver_inbox(const SessionManagerSlot& slot, std::string session_id,
                                                   Json letter);

// The text trimmed, then cut after its first `n` characters (not bytes).
std::string clip_text(std::string_view text, size_t n);

}  // namespace tarn::session
