/*
 * Decides whether a session should be told about its waiting mail and sends one notice turn when
 * it should. The claim on the session, its liveness, an errored last turn and a hold are checked
 * before the mailbox is read from disk. A notice that got through marks the letters as announced
 * and clears the failure count; a failed one leaves them unmarked and raises the count, so a later
 * call tries again until the limit is reached.
 */
#include "session/mail/deliver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/life/holds.hpp"
#include "session/mail/mailbox.hpp"
#include "session/send/path.hpp"

namespace tarn::session {

namespace {

// Holds the session's place in `inbox_delivering` until it goes out of scope.
class DeliveringGuard {
public:
    // The insert reports whether the id was new, so of two overlapping guards for one session only
    // the first owns the place.
    DeliveringGuard(IdleTables& t, std::string id) : t_(t), id_(std::move(id)) {
        std::lock_guard lk(t_.delivering_mu);
        owned_ = t_.inbox_delivering.insert(id_).second;
    }
    ~DeliveringGuard() {
        // A guard that lost the claim must not erase the id, or it would free the place while the
        // owner is still sending.
        if (!owned_) return;
        std::lock_guard lk(t_.delivering_mu);
        t_.inbox_delivering.erase(id_);
    }
    DeliveringGuard(const DeliveringGuard&) = delete;
    DeliveringGuard& operator=(const DeliveringGuard&) = delete;
    bool owned() const { return owned_; }

private:
    IdleTables& t_;
    std::string id_;
    bool owned_ = false;
};

}  // namespace

asio::awaitable<bool> inbox_deliver_when_idle(ManagerHandle m, std::string session_id, std::string reason) {
    // The guard lives in the coroutine's frame, so the claim spans the awaits below and ends on
    // whichever co_return is taken.
    DeliveringGuard guard(m->idle, session_id);
    if (!guard.owned()) co_return false;
    if (!m->live->has(session_id)) co_return false;

    if (auto error = m->tables.turn_errors.get(session_id)) {
        co_await session_hold_publish(m, session_id);
        log_line(fmt::format("[tarnkit:inbox] {}: HOLDING the mailbox ({}) — this session's last turn ended in an "
                             "error, so pushing an inbox turn at it now would either fail again or bury the error. "
                             "Nothing is dropped; it is still in active/ and goes out after the next clean turn. The "
                             "error was: {}",
                             session_id, reason, *error));
        co_return false;
    }
    if (auto text = session_hold_text(*m, session_id)) {
        log_line(fmt::format("[tarnkit:inbox] {}: HOLDING the mailbox ({}) — a person stopped this session and has "
                             "not sent anything since, so pushing an inbox turn at it now would restart the very work "
                             "they stopped. Nothing is dropped; it is still in active/ and goes out with their next "
                             "message. They said: {}",
                             session_id, reason, *text));
        co_return false;
    }

    const auto mailbox = session_mail_dir(*m, session_id);
    const auto letters = mail_list_active(mailbox);
    const auto notified = mail_notified_read(mailbox);
    const bool fresh = std::any_of(letters.begin(), letters.end(), [&](const InboxLetter& l) {
        return !notified.contains(letter_stored_name(l));
    });
    // One unannounced name is enough to send a notice about all the letters. An empty mailbox
    // stops here too, since any_of over nothing is false.
    if (!fresh) co_return false;
    const size_t n = letters.size();
    const std::string active = mail_active_dir(mailbox).string();

    const uint32_t failures = m->idle.inbox_failures.get(session_id).value_or(0);
    // With the limit at 3, counts of 0, 1 and 2 still send; the call that finds 3 marks the
    // letters without sending and clears the count, so newer mail starts with a full set of tries.
    if (failures >= kAnnounceFailuresBeforeGivingUp) {
        log_line(fmt::format("[tarnkit:inbox] {}: announcing this mailbox has failed {} times — GIVING UP for now. The "
                             "{} message(s) stay in {} and are visible to `tarn session inbox list`; NEW mail re-arms "
                             "the announcement.",
                             session_id, failures, n, active));
        mail_mark_announced(mailbox, letters);
        m->idle.inbox_failures.remove(session_id);
        co_return false;
    }

    log_line(fmt::format("[tarnkit:inbox] {}: announcing {} unread message(s) ({}) as a COUNT and ONE VERB — no "
                         "folder, no senders, no subjects, no ids, no bodies. The mail is in {}.",
                         session_id, n, reason, active));
    auto reply = co_await session_send_text(m, session_id, inbox_notice_render(letters));
    // A reply alone is no delivery: without an explicit true in `delivered` the attempt counts as
    // failed.
    const bool delivered = reply && json_bool(*reply, "delivered") == true;
    if (delivered) {
        // Marks the letters listed before the send; one that arrived during the await stays
        // unmarked and counts as fresh next time.
        mail_mark_announced(mailbox, letters);
        m->idle.inbox_failures.remove(session_id);
        co_return true;
    }
    std::string why = !reply ? reply.error().message
                             : json_str(*reply, "reason").value_or("the daemon did not say why");
    m->idle.inbox_failures.update(session_id, [](uint32_t& count) {
        if (count < UINT32_MAX) ++count;
    });
    log_line(fmt::format("[tarnkit:inbox] {}: announcing {} queued message(s) FAILED — {}. They stay in active/ and "
                         "will be retried at the next idle.",
                         session_id, n, why));
    co_return false;
}

}  // namespace tarn::session
