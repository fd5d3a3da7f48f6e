/*
 * Works out who a message is from and turns its record into the text and the input frame an agent
 * reads. message_sender_of settles the sender from the caller and from what the record claims,
 * message_envelope passes the text bare or wraps it under that sender, and claude_user_frame puts
 * a text into the JSON frame. The unnamed-namespace helpers do the decoding, lower-casing and
 * escaping these rest on. The login user id is shared state, kept in the manager under
 * login_user_mu, and the live session table is consulted to check agent claims.
 */
#include "session/send/message.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSenderNameChars = 120;
constexpr size_t kSenderIdChars = 200;

// One UTF-8 sequence at `at`: its code point and length; a byte that starts no valid sequence is
// answered as itself with length 1 and no code point.
struct Utf8Step {
    // Empty when the byte could not be decoded; len then stays 1, so a loop over the text still
    // moves on.
    std::optional<char32_t> cp;
    size_t len = 1;
};

Utf8Step msg_utf8_step(std::string_view s, size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) return {b, 1};
    size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (len == 0 || at + len > s.size()) return {};
    // The lead byte gives its low bits and each following byte six more: E2 82 AC starts as 2,
    // becomes 0x82, then 0x20AC.
    char32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[at + i]);
        if ((c & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses over-long forms, surrogates and values past 0x10FFFF. E0 80 AF, for one, would
    // otherwise decode to 0x2F, a second spelling of the slash. Two-byte forms need no check here,
    // since lead bytes C0 and C1 were turned away above.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {cp, len};
}

// Appends the code point's UTF-8 bytes without checking it, so the caller must pass a valid one.
// U+00E4 takes the second branch and gives C3 A4.
void msg_utf8_put(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Lower case over the whole of Unicode (not only ASCII), so "ÄDA" and "äda" name one owner.
std::string msg_lower_unicode(std::string_view s) {
    // Made once, on first use, and kept for the life of the process; the process's own locale is
    // left alone. If it cannot be made, the handle is null and the loop keeps non-ASCII characters
    // as they are, while A to Z are still lowered.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        auto step = msg_utf8_step(s, at);
        if (!step.cp) {
            // An undecodable byte is copied raw, so texts that differ only in such bytes stay
            // different.
            out += s[at];
        } else if (*step.cp < 0x80) {
            char c = static_cast<char>(*step.cp);
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        } else {
            msg_utf8_put(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(*step.cp), utf8)) : *step.cp);
        }
        at += step.len;
    }
    return out;
}

// For comparing identities only: the sender shown in an envelope keeps its own spelling.
std::string msg_identity_key(std::string_view s) { return msg_lower_unicode(trim_unicode(s)); }

// One pass over the input, so the "&" of an entity just written is not escaped again; a second
// call on the result would do that. Bytes of multi-byte characters match no case and pass through
// whole.
std::string msg_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// An attribute value: control characters, the space and DEL become spaces, then it is escaped.
std::string msg_attribute(std::string_view s) {
    std::string clean(s);
    for (char& c : clean) {
        // The unsigned cast matters: where char is signed, bytes from 0x80 up would compare as
        // below 33 and non-ASCII names would turn into spaces.
        auto b = static_cast<unsigned char>(c);
        if (b < 33 || b == 127) c = ' ';
    }
    return msg_escape(clean);
}

// Exactly one self-closing tag named `inbox`: the announcement of queued letters.
bool msg_is_inbox_tag(std::string_view body) {
    std::string_view t = trim(body);
    if (t.size() < 3 || t.front() != '<' || !t.ends_with("/>")) return false;
    std::string_view inner = t.substr(1, t.size() - 3);
    // A bracket anywhere inside, even in a quoted value, refuses the text, so two tags in a row do
    // not pass as one.
    if (inner.find_first_of("<>") != std::string_view::npos) return false;
    if (!inner.starts_with("inbox")) return false;
    // The name must end here or be followed by a space: "<inbox/>" passes, "<inboxes/>" does not.
    return inner.size() == 5 || inner[5] == ' ';
}

// A trimmed member text cut to `chars` characters; none when nothing is left.
std::optional<std::string> msg_sender_field(const Json& obj, std::string_view key, size_t chars) {
    auto v = json_str(obj, key);
    if (!v) return std::nullopt;
    std::string_view t = utf8_prefix(trim_unicode(*v), chars);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Ignores ASCII case and surrounding blanks; an unknown word counts as user.
SenderKind msg_kind_of(std::string_view word) {
    std::string w = to_lower_ascii(trim(word));
    if (w == "agent") return SenderKind::agent;
    if (w == "channel") return SenderKind::channel;
    if (w == "system") return SenderKind::system;
    return SenderKind::user;
}

// The signed-in user of a remote caller: trimmed, non-empty and not "anonymous".
std::optional<std::string> msg_caller_user(const CallerIdentity& caller) {
    if (!caller.user) return std::nullopt;
    std::string_view u = trim_unicode(*caller.user);
    if (u.empty() || u == "anonymous") return std::nullopt;
    return std::string(u);
}

}  // namespace

std::string_view sender_kind_word(SenderKind kind) {
    switch (kind) {
    case SenderKind::user: return "user";
    case SenderKind::agent: return "agent";
    case SenderKind::channel: return "channel";
    case SenderKind::system: return "system";
    }
    return "user";
}

std::string random_id10() {
    std::string out;
    // Usually one draw of 16 bytes is enough; the loop draws again when too many were skipped.
    while (out.size() < 10) {
        for (uint8_t b : random_bytes(16)) {
            // 248 is 4 times 62, so the bytes kept fall evenly on the alphabet; taking 248 to 255
            // as well would favour its first eight letters. Byte 100 gives index 38, an "M".
            if (b >= 248) continue;
            out += kIdAlphabet[b % kIdAlphabet.size()];
            if (out.size() == 10) break;
        }
    }
    return out;
}

std::optional<Json> message_record(const Json& content) {
    // The object's members are not checked, so a stored record may lack a role or content.
    if (content.is_object()) return content;
    if (!content.is_string()) return std::nullopt;
    Json part = Json::object();
    part["type"] = "text";
    part["text"] = content;
    Json record = Json::object();
    record["role"] = "user";
    record["content"] = std::move(part);
    return record;
}

Json chat_entry_build(std::string id, std::optional<std::string> local_id, uint64_t created_at, Json record) {
    Json entry = Json::object();
    entry["id"] = std::move(id);
    entry["localId"] = local_id ? Json(std::move(*local_id)) : Json(nullptr);
    entry["createdAt"] = created_at;
    entry["content"] = std::move(record);
    return entry;
}

std::string message_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        // A `content` member wins even when it is null, and `text` is then not looked at. Content
        // made of two text parts "a" and "b" gives "ab".
        if (auto it = value.find("content"); it != value.end()) return message_text(*it);
        return json_str(value, "text").value_or("");
    }
    if (value.is_array()) {
        std::string out;
        for (const auto& part : value) out += message_text(part);
        return out;
    }
    return {};
}

bool message_is_btw(const Json& record) {
    const Json* meta = json_obj(record, "meta");
    if (!meta) return false;
    auto it = meta->find("btw");
    return it != meta->end() && !it->is_null() && *it != Json(false);
}

std::optional<std::string> user_message_content(const Json& record) {
    // A missing role is an empty optional, which is unequal to "user", so such a record gives
    // none.
    if (json_str(record, "role") != "user" || message_is_btw(record)) return std::nullopt;
    auto it = record.find("content");
    if (it == record.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return json_str(*it, "text");
}

MessageSender message_sender(const Json& record, const SendCaller& caller, const LiveSessions& live,
                             const std::optional<std::string>& login_user) {
    // A sender handed in ready-made skips the record's claims and the checks below.
    if (const auto* given = std::get_if<MessageSender>(&caller)) return *given;
    const auto* remote = std::get_if<CallerIdentity>(&caller);
    std::optional<std::string> id, name;
    std::optional<SenderKind> kind;
    if (const Json* meta = json_obj(record, "meta")) {
        if (auto it = meta->find("sender"); it != meta->end()) {
            if (it->is_string()) {
                std::string_view t = utf8_prefix(trim_unicode(it->get_ref<const std::string&>()), kSenderNameChars);
                if (!t.empty()) name = std::string(t);
            } else if (it->is_object()) {
                id = msg_sender_field(*it, "id", kSenderIdChars);
                if (auto k = json_str(*it, "kind")) kind = msg_kind_of(*k);
                name = msg_sender_field(*it, "name", kSenderNameChars);
            }
        }
    }
    const auto caller_user = remote ? msg_caller_user(*remote) : std::nullopt;
    MessageSender out;
    out.remote = remote != nullptr;
    // The branch order decides who wins: an agent claim first, then the signed-in caller, then the
    // unproven claims. A bare "agent:" names no session and falls through to the later branches.
    if (id && id->starts_with("agent:") && id->size() > 6) {
        std::string rest = id->substr(6);
        bool verified = live.has(rest);
        // A remote caller vouches for an agent only as this machine's own login, under which the
        // machine's agents send.
        if (remote) verified = verified && caller_user && login_user && *caller_user == *login_user;
        out.from = *id;
        out.name = name.value_or(rest);
        out.kind = SenderKind::agent;
        out.verified = verified;
    } else if (caller_user) {
        // The signed-in user replaces a claimed id, while the claimed name and kind stay: caller
        // "u1" claiming id "u2" and name "Bo" becomes from "u1", name "Bo".
        out.from = *caller_user;
        out.name = name.value_or(*caller_user);
        out.kind = kind.value_or(SenderKind::user);
        out.verified = out.kind != SenderKind::system && out.kind != SenderKind::channel;
    } else if (!id && !name) {
        out.from = "system";
        out.name = "system";
        out.kind = kind.value_or(SenderKind::system);
        out.verified = false;
    } else {
        // With no signed-in user the claim stands on its own word, so it is passed on but marked
        // unverified.
        out.from = id ? *id : *name;
        out.name = name ? *name : out.from;
        out.kind = kind.value_or(SenderKind::user);
        out.verified = false;
    }
    return out;
}

asio::awaitable<MessageSender> message_sender_of(ManagerHandle m, Json record, SendCaller caller) {
    std::optional<std::string> login;
    // Only a remote caller's agent claim is compared with the login, so other callers are spared
    // the look-up.
    if (std::holds_alternative<CallerIdentity>(caller)) login = co_await session_login_user(m);
    co_return message_sender(record, caller, *m->live, login);
}

std::string message_envelope(const MessageSender& sender, std::string_view text,
                             const std::optional<std::string>& owner) {
    // Agents are left out because a signed-in caller may claim the agent kind while `from` is the
    // owner's own id; that text must still arrive in an envelope.
    if (owner && sender.kind != SenderKind::agent && sender.verified) {
        std::string key = msg_identity_key(*owner);
        // An empty owner key matches nobody, so a blank owner id cannot let a text through bare.
        if (!key.empty() && msg_identity_key(sender.from) == key) return std::string(text);
    }
    // A channel call arrives already enveloped, its caller's values escaped by the channel service,
    // which only the daemon itself hands in; wrapping it again would hide its attributes.
    if (sender.kind == SenderKind::channel && !sender.remote && text.starts_with(kChannelEnvelopeOpen))
        return std::string(text);
    std::string out = "<tarnkit-message from=\"" + msg_attribute(sender.from) + "\" kind=\"" +
                      std::string(sender_kind_word(sender.kind)) + "\"";
    if (sender.name != sender.from) out += " name=\"" + msg_attribute(sender.name) + "\"";
    if (!sender.verified) out += " verified=\"false\"";
    out += ">\n";
    // Cut before escaping, so no entity is split; the escaped body can therefore be longer than
    // the limit, as each "<" grows to four characters.
    std::string_view body = utf8_prefix(text, kEnvelopeBodyChars);
    if (sender.kind == SenderKind::system && !sender.remote && msg_is_inbox_tag(body))
        out += body;
    else
        out += msg_escape(body);
    out += "\n</tarnkit-message>";
    return out;
}

std::string claude_user_frame(std::string_view text) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::string(text);
    Json frame = Json::object();
    frame["type"] = "user";
    frame["message"] = std::move(message);
    return json_compact(frame);
}

// The outer optional in the manager says whether a look-up was made, the inner one whether it
// found a user.
asio::awaitable<std::optional<std::string>> session_login_user(ManagerHandle m) {
    {
        // The lock ends with this block because a mutex must not be held across the co_await
        // below.
        std::lock_guard lk(m->login_user_mu);
        if (m->login_user) co_return *m->login_user;
    }
    std::optional<std::string> found;
    auto creds = co_await session_manager_credentials(*m);
    if (creds) {
        if (auto claims = jwt_claims(creds->token)) {
            auto sub = json_str(*claims, "sub");
            if (sub && !sub->empty() && *sub != "anonymous") found = std::move(sub);
        }
    }
    std::lock_guard lk(m->login_user_mu);
    // Two first calls may both look up; the first to store wins and both return its value.
    if (!m->login_user) m->login_user = found;
    co_return *m->login_user;
}

asio::awaitable<std::optional<std::string>> owner_identity(ManagerHandle m, std::string session_id) {
    // An empty ownerUserId is still text and is returned as it is, without falling back to the
    // login; message_envelope then matches no sender with it.
    if (auto owner = session_meta_value(*m->live, session_id, "ownerUserId"); owner && owner->is_string())
        co_return owner->get<std::string>();
    co_return co_await session_login_user(std::move(m));
}

// Shares the envelope's own escaping, so a change to msg_escape or msg_attribute reaches the
// callers of these two as well.
std::string html_escape(std::string_view s) { return msg_escape(s); }
std::string html_attribute(std::string_view s) { return msg_attribute(s); }

}  // namespace tarn::session
