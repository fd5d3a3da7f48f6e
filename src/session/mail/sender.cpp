/*
 * Lets daemon code outside the session runtime deliver letters to a session's inbox. The slot
 * holds a sender, the sender holds the session manager weakly, and a delivery passes through both
 * before it reaches the session mailbox. Either link may be gone by then, and both cases give the
 * same error text.
 */
#include "session/mail/sender.hpp"

#include "base/text.hpp"
#include "session/mail/mailbox.hpp"

namespace tarn::session {

void SessionManagerSlot::set(std::shared_ptr<InboxSender> manager) {
    std::lock_guard lock(mu_);
    manager_ = std::move(manager);
}

void SessionManagerSlot::clear() { set(nullptr); }

std::shared_ptr<InboxSender> SessionManagerSlot::get() const {
    std::lock_guard lock(mu_);
    return manager_;
}

namespace {

// Holds the manager weakly: the daemon's slot outlives a workspace's serving loop, and must not
// keep that loop's manager alive after it ends.
class ManagerInboxSender final : public InboxSender {
public:
    explicit ManagerInboxSender(std::shared_ptr<session::SessionManager> m) : m_(std::move(m)) {}
    asio::awaitable<Result<Json>> inbox_send_boxed(std::string session_id, Json boxed) override {
        // The strong reference is taken for this one send and moved into it, so a manager that is
        // going away is either held for the call or refused here.
        auto m = m_.lock();
        if (!m) co_return fail("no session manager registered for inbox delivery");
        co_return co_await session::inbox_send(std::move(m), std::move(session_id), std::move(boxed));
    }
    std::shared_ptr<session::SessionManager> manager_handle() const override { return m_.lock(); }

private:
    std::weak_ptr<session::SessionManager> m_;
};

}  // namespace

std::shared_ptr<InboxSender> session_inbox_sender(std::shared_ptr<session::SessionManager> manager) {
    return std::make_shared<ManagerInboxSender>(std::move(manager));
}

// The slot is taken by reference and read when the coroutine first runs, so it must live until
// then.
asio::awaitable<Result<Json>> daemon_deliver_inbox(const SessionManagerSlot& slot, std::string session_id,
                                                   Json letter) {
    // This copy keeps the sender alive across the await even if the slot is cleared or refilled
    // meanwhile.
    auto manager = slot.get();
    if (!manager) co_return fail("no session manager registered for inbox delivery");
    Json boxed = Json::object();
    boxed["message"] = std::move(letter);
    co_return co_await manager->inbox_send_boxed(std::move(session_id), std::move(boxed));
}

// Trimming comes first, so leading blanks use up none of the `n` characters: "  abc " with n = 2
// gives "ab".
std::string clip_text(std::string_view text, size_t n) { return std::string(utf8_prefix(trim_unicode(text), n)); }

}  // namespace tarn::session
