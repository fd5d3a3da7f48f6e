#include "session/life/holds.hpp"

#include <cerrno>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kNoReason = "no reason was recorded";

constexpr size_t kMarkerMaxBytes = 64 * 1024;

// A marker's trimmed text; none when it is missing. Every message reads the markers, so they are
// read with one open and read rather than a stream. A marker that is there but is not a plain file
// this reader takes (a link, a FIFO, a device, one too large or unreadable) reads as one with no
// reason: its name alone holds the session, and a FIFO at it neither hangs the send nor lets it by.
std::optional<std::string> hold_marker_read(const std::filesystem::path& path) {
    auto text = plat::read_untrusted_file(path, kMarkerMaxBytes);
    // A mailbox path that runs through a file holds no marker.
    if (!text) return text.error().os_code == ENOTDIR ? std::nullopt : std::optional<std::string>(std::string());
    if (!*text) return std::nullopt;
    return std::string(trim_unicode(**text));
}

std::string hold_reason_or(std::string_view reason, std::string_view fallback) {
    std::string_view t = trim_unicode(reason);
    return std::string(t.empty() ? fallback : t);
}

}  // namespace

std::string_view hold_code_word(HoldCode code) {
    switch (code) {
    case HoldCode::emergency_stop_latched: return "emergency_stop_latched";
    case HoldCode::user_stopped: return "user_stopped";
    case HoldCode::turn_errored: return "turn_errored";
    }
    return "turn_errored";
}

std::string session_hold_words(const SessionHold& hold) {
    switch (hold.code) {
    case HoldCode::emergency_stop_latched:
        return fmt::format("EMERGENCY STOP is latched on this session: {}. It will not run until the latch is "
                           "released — this one does NOT clear by itself.",
                           hold.reason);
    case HoldCode::user_stopped: return fmt::format("{} It will run again on your next message.", hold.reason);
    case HoldCode::turn_errored:
        return fmt::format("The last turn ended in an error, so nothing is pushed at it until a clean turn goes "
                           "through: {}",
                           hold.reason);
    }
    return hold.reason;
}

std::filesystem::path session_mail_dir(const SessionManager& m, std::string_view session_id) {
    return mailbox_path(path_below(m.state_dir, {"sessions"}), session_id);
}

std::optional<std::string> emergency_latch_read(const std::filesystem::path& mailbox) {
    auto text = hold_marker_read(path_below(mailbox, {".locked"}));
    if (!text) return std::nullopt;
    return text->empty() ? "emergency stop" : *text;
}

std::optional<std::string> stopped_marker_read(const std::filesystem::path& mailbox) {
    return hold_marker_read(path_below(mailbox, {".stopped"}));
}

std::optional<SessionHold> session_hold(const SessionManager& m, const std::string& session_id) {
    const auto mailbox = session_mail_dir(m, session_id);
    return session_hold_of(m, session_id, emergency_latch_read(mailbox), stopped_marker_read(mailbox));
}

std::optional<SessionHold> session_hold_of(const SessionManager& m, const std::string& session_id,
                                           const std::optional<std::string>& latch,
                                           const std::optional<std::string>& stopped) {
    auto user_stop = m.tables.user_stops.get(session_id);
    auto turn_error = m.tables.turn_errors.get(session_id);
    if (latch) return SessionHold{HoldCode::emergency_stop_latched, *latch};
    if (user_stop) return SessionHold{HoldCode::user_stopped, hold_reason_or(*user_stop, kNoReason)};
    if (stopped) return SessionHold{HoldCode::user_stopped, hold_reason_or(*stopped, "stopped by the user")};
    if (turn_error) return SessionHold{HoldCode::turn_errored, hold_reason_or(*turn_error, kNoReason)};
    return std::nullopt;
}

std::optional<std::string> session_hold_text(const SessionManager& m, const std::string& session_id) {
    auto hold = session_hold(m, session_id);
    if (!hold || hold->code == HoldCode::turn_errored) return std::nullopt;
    return session_hold_words(*hold);
}

Json session_hold_member(const std::optional<SessionHold>& hold) {
    if (!hold) return nullptr;
    Json out = Json::object();
    out["code"] = hold_code_word(hold->code);
    out["why"] = session_hold_words(*hold);
    return out;
}

asio::awaitable<void> session_hold_publish(ManagerHandle m, std::string session_id) {
    auto hold = session_hold(*m, session_id);
    co_await session_hold_publish_of(std::move(m), std::move(session_id), std::move(hold));
}

asio::awaitable<void> session_hold_publish_of(ManagerHandle m, std::string session_id,
                                              std::optional<SessionHold> hold) {
    Json patch = Json::object();
    patch["hold"] = session_hold_member(hold);
    co_await session_touch_activity(std::move(m), std::move(session_id), std::move(patch));
}

}  // namespace tarn::session
