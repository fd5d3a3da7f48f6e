#include "machine/inbox.hpp"

#include "base/text.hpp"

namespace tarn::machine {

void SessionManagerSlot::set(std::shared_ptr<InboxSender> manager) {
    std::lock_guard lock(mu_);
    manager_ = std::move(manager);
}

void SessionManagerSlot::clear() { set(nullptr); }

std::shared_ptr<InboxSender> SessionManagerSlot::get() const {
    std::lock_guard lock(mu_);
    return manager_;
}

asio::awaitable<Result<Json>> daemon_deliver_inbox(const SessionManagerSlot& slot, std::string session_id,
                                                   Json letter) {
    auto manager = slot.get();
    if (!manager) co_return fail("no session manager registered for inbox delivery");
    Json boxed = Json::object();
    boxed["message"] = std::move(letter);
    co_return co_await manager->inbox_send_boxed(std::move(session_id), std::move(boxed));
}

std::string clip_text(std::string_view text, size_t n) { return std::string(utf8_prefix(trim_unicode(text), n)); }

}  // namespace tarn::machine
