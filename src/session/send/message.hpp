// The three forms of a message on its way to an agent: the record a caller meant (stored in the
// chat log inside a chat entry), the fed text the agent reads (the owner's words as they are,
// anyone else's inside a sender envelope that names the sender and whether that is verified), and
// the one-line user frame written on the agent's standard input. Pure functions except the login
// look-up, which remembers its answer in the session manager. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "session/caller.hpp"
#include "session/manager.hpp"

namespace tarn::session {

enum class SenderKind { user, agent, channel, system };
// "user", "agent", "channel", "system".
std::string_view sender_kind_word(SenderKind kind);

// How the envelope of a channel call opens; such a text from the daemon's own channel sender is fed as
// it is.
inline constexpr std::string_view kChannelEnvelopeOpen = "<tarnkit-message kind=\"channel\"";

struct MessageSender {
    std::string from;
    std::string name;
    SenderKind kind = SenderKind::user;
    bool verified = false;
    // The text came from a remote caller: whatever kind it claims, markup in it is never trusted.
    bool remote = false;

    bool operator==(const MessageSender&) const = default;
};

// The daemon's own sends.
struct InternalCaller {};
// Who hands a message to the send path: an inbound call's caller, the daemon itself, or a sender
// the caller vouches for (used unchanged).
using SendCaller = std::variant<CallerIdentity, InternalCaller, MessageSender>;

// A new entry id: 10 characters of [a-zA-Z0-9] from the secure random generator.
std::string random_id10();

// The record of a `content` value: a text becomes {"role":"user","content":{"type":"text",
// "text":…}}; an object is the record unchanged; anything else is none.
std::optional<Json> message_record(const Json& content);

// The chat entry: id, localId (null when none), createdAt, content (the record), in that order.
Json chat_entry_build(std::string id, std::optional<std::string> local_id, uint64_t created_at, Json record);

// The plain text of a message value: a text is itself; an object is the text of its `content`, or
// its `text` member without one; an array is its elements' texts joined with nothing between;
// anything else is empty.
std::string message_text(const Json& value);

// A by-the-way message: the record's meta.btw is present and neither null nor false.
bool message_is_btw(const Json& record);

// The text two user messages are compared by: none unless the record's role is "user" and it is
// not by the way; then `content` when it is text, `content.text` when that is text, else none.
std::optional<std::string> user_message_content(const Json& record);

// Who a record is from. `login_user` is this machine's login user id: a remote caller's
// "agent:<id>" claim is verified only when that session is live here and the caller is that user
// (this machine's agents send through this program under its login). A remote caller's claim of
// the system or channel kind is never verified.
MessageSender message_sender(const Json& record, const SendCaller& caller, const LiveSessions& live,
                             const std::optional<std::string>& login_user);

// message_sender with the manager's live table and remembered login user id.
asio::awaitable<MessageSender> message_sender_of(ManagerHandle m, Json record, SendCaller caller);

// How many characters of a message a sender envelope carries.
inline constexpr size_t kEnvelopeBodyChars = 16384;
// The text the agent reads: the owner's verified words unchanged; anything else inside
// <tarnkit-message …>, cut to 16384 characters and escaped (an internal system sender's single
// self-closing <inbox …/> tag excepted).
std::string message_envelope(const MessageSender& sender, std::string_view text,
                             const std::optional<std::string>& owner);

// The user frame: {"type":"user","message":{"role":"user","content":<text>}} on one line.
std::string claude_user_frame(std::string_view text);

// The user id of this machine's login for the manager's workspace: the `sub` claim of its
// credential's token when non-empty and not "anonymous". Looked up once per manager; a look-up
// that finds none is remembered as none.
asio::awaitable<std::optional<std::string>> session_login_user(ManagerHandle m);

// The session's owner: its metadata's ownerUserId when that is text, else the login user id.
asio::awaitable<std::optional<std::string>> owner_identity(ManagerHandle m, std::string session_id);

// Text made safe inside markup and its attribute values: "&", "<", ">", the double quote and the
// apostrophe become entities ("&" first, so nothing is escaped twice).
std::string html_escape(std::string_view s);
// An attribute value: control characters, the space and DEL become spaces, then html_escape.
std::string html_attribute(std::string_view s);

}  // namespace tarn::session
